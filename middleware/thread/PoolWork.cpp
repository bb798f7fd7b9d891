/*
 * Runs the tmThreadPooling model: each TWorkInPool worker runs its unit, then calls NextOrPark,
 * which under the pool's lock either takes the next queued unit or marks the worker parked. Submit
 * takes the same lock and, when nothing is queued, hands the unit straight to a parked worker and
 * resumes it; otherwise it appends to the queue. Units that have run are kept in spare_ for reuse.
 * StopWork moves workers to stopped_ without waiting; Start joins those that have ended, and the
 * destructor waits for every one.
 */
#include "PoolWork.h"

#include <algorithm>

namespace hx {

// ---- TWorkInPool ------------------------------------------------------------------

void TWorkInPool::Stop() {
  stop_ = true;
  Terminate();
}

void TWorkInPool::Execute() {
  while (!stop_ && !Terminated()) {
    if (unit_) {
      ExecuteWorkUnit(*unit_, this);
      unit_->Clear();  // the event's captures go here, outside the lock
    }
    std::unique_ptr<TWorkUnit> finished = std::move(unit_);
    // When Stop came while the unit ran, the loop ends here: the finished unit is freed rather
    // than kept, and nothing more is taken from the queue.
    if (stop_) break;
    // Decided under the pool's lock; a unit handed over meanwhile arrives in
    // unit_ before the Resume that ends the Suspend.
    std::unique_ptr<TWorkUnit> next = pool_->NextOrPark(*this, std::move(finished));
    if (next) {
      unit_ = std::move(next);
    } else {
      // Submit sets unit_ before its Resume, so the next round runs the handed-over unit.
      Suspend();
    }
  }
  unit_.reset();
}

// ---- TPooledWork ------------------------------------------------------------------

TPooledWork::~TPooledWork() {
  if (active_) StopWork();
  std::vector<std::shared_ptr<TWorkInPool>> all;
  {
    std::lock_guard lock(lock_);
    all = std::move(stopped_);
    stopped_.clear();
  }
  // Units still running finish before the pool is gone.
  for (auto& worker : all) worker->WaitFor();
}

// Ignored while active: an active pool of 4 stays at 4 after SetPoolSize(8) until StopWork and
// Start.
void TPooledWork::SetPoolSize(int size) {
  if (!active_) pool_size_ = size;
}

void TPooledWork::Start() {
  // Called before taking lock_ because it joins threads.
  ReapStopped();
  std::lock_guard lock(lock_);
  if (active_) return;
  stopping_ = false;
  for (int i = 0; i < pool_size_; ++i) workers_.push_back(MakeThread<TWorkInPool>(this));
  active_ = true;
}

size_t TPooledWork::QueueCount() const {
  std::lock_guard lock(lock_);
  return queue_.size();
}

size_t TPooledWork::WorkerCount() const {
  std::lock_guard lock(lock_);
  return workers_.size();
}

std::unique_ptr<TWorkUnit> TPooledWork::Dequeue() {
  std::lock_guard lock(lock_);
  if (queue_.empty()) return nullptr;
  std::unique_ptr<TWorkUnit> first = std::move(queue_.front());
  queue_.pop_front();
  return first;
}

std::unique_ptr<TWorkUnit> TPooledWork::NextOrPark(TWorkInPool& worker, std::unique_ptr<TWorkUnit> finished) {
  std::lock_guard lock(lock_);
  spare_.Keep(std::move(finished));
  // A worker already told to stop takes nothing more, even with units queued.
  if (!queue_.empty() && !worker.stop_) {
    std::unique_ptr<TWorkUnit> first = std::move(queue_.front());
    queue_.pop_front();
    return first;
  }
  // Marked parked under lock_, so a Submit that follows sees Suspended() and hands its unit over
  // instead of queueing it.
  worker.MarkSuspended();
  return nullptr;
}

void TPooledWork::StopWork() {
  if (!active_) return;
  // Set before the lock and cleared only by Start, so Submit drops work from this point on.
  stopping_ = true;
  std::deque<std::unique_ptr<TWorkUnit>> dropped;
  {
    std::lock_guard lock(lock_);
    for (auto& worker : workers_) worker->Stop();
    stopped_.insert(stopped_.end(), workers_.begin(), workers_.end());
    workers_.clear();
    active_ = false;
    dropped.swap(queue_);
  }
  // The queued units are freed (with their owned objects) outside the lock.
}

void TPooledWork::Submit(TWorkKey key, Variant& data, bool ownsObj, TWorkObject& obj, TWorkEvent& event,
                         bool synchronize) {
  std::lock_guard lock(lock_);
  if (!active_ || stopping_) {
    DropWork(data, ownsObj, obj);
    return;
  }
  std::unique_ptr<TWorkUnit> unit = spare_.Make(key, std::move(data), ownsObj, obj, std::move(event), synchronize);
  // With units waiting, this one goes behind them: units start in
  // submission order.
  if (queue_.empty()) {
    // Only when nothing is queued, so a handed-over unit never starts ahead of queued ones.
    for (auto& worker : workers_) {
      if (worker->Suspended()) {
        worker->unit_ = std::move(unit);
        worker->Resume();
        return;
      }
    }
  }
  queue_.push_back(std::move(unit));
}

void TPooledWork::ThrowWork(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) {
  Submit(key, data, ownsObj, obj, event, false);
}

void TPooledWork::ThrowSyncWork(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) {
  Submit(key, data, ownsObj, obj, event, true);
}

void TPooledWork::CancelWork(TWorkKey key) {
  std::vector<std::unique_ptr<TWorkUnit>> cancelled;
  {
    std::lock_guard lock(lock_);
    // Walks backwards; erase returns the element after the removed one, and the next --it steps
    // past it to the previous element.
    for (auto it = queue_.end(); it != queue_.begin();) {
      --it;
      if ((*it)->Key == key) {
        cancelled.push_back(std::move(*it));
        it = queue_.erase(it);
      }
    }
  }
  // Freed outside the lock, with their owned objects.
}

void TPooledWork::ReapStopped() {
  std::vector<std::shared_ptr<TWorkInPool>> ended;
  {
    std::lock_guard lock(lock_);
    // Workers still running stay in stopped_, in their order; only finished ones are joined below.
    auto firstEnded = std::stable_partition(stopped_.begin(), stopped_.end(),
                                            [](const auto& worker) { return !worker->Finished(); });
    ended.assign(firstEnded, stopped_.end());
    stopped_.erase(firstEnded, stopped_.end());
  }
  for (auto& worker : ended) worker->WaitFor();
}

}  // namespace hx
