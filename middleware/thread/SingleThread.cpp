#include "SingleThread.h"

#include <algorithm>
#include <functional>

namespace hx {

std::atomic<bool> SingleWorkPooling{true};
std::atomic<int> SingleWorkPoolMax{20};

namespace single_work_detail {

// The manager's state, shared with the works it binds, so that a work given
// back after the manager is gone finds it marked Destroying instead of freed.
struct PoolCore {
  PoolCore(bool pooling_, int poolMax_) : pooling(pooling_), poolMax(poolMax_) {}

  // Locking contract: lock guards draining; the pool has its own lock,
  // taken after this one (ReturnToPool), never before.
  std::recursive_mutex lock;
  THxSimplePool<TSingleWork> pool;
  // Works given back while busy, until their worker moves them to the pool.
  std::vector<std::unique_ptr<TSingleWork>> draining;
  std::atomic<bool> destroying{false};
  const bool pooling;
  const int poolMax;
  // Tests only: runs inside ReleaseWork between recording a busy work as
  // draining and marking it released. Set before any release.
  std::function<void()> releasePause;

  // Takes a released work until its worker is done. Returns false when the
  // manager is going away; the work has then been freed.
  bool AddDraining(std::unique_ptr<TSingleWork> work) {
    {
      std::lock_guard guard(lock);
      if (!destroying) {
        draining.push_back(std::move(work));
        return true;
      }
    }
    work.reset();
    return false;
  }

  // Moves a released work into the pool; a stopped work, or one for which
  // the pool has no room, is freed instead.
  // Called by the work's worker when its unit is done, or at once by
  // ReleaseWork when the worker is idle. A work that is not (or no longer)
  // waiting here is left alone.
  void ReturnToPool(TSingleWork* work) {
    if (destroying) return;  // the manager's destructor frees it
    std::unique_ptr<TSingleWork> doomed;
    {
      std::lock_guard guard(lock);
      if (destroying) return;
      auto it = std::find_if(draining.begin(), draining.end(), [&](const auto& w) { return w.get() == work; });
      if (it == draining.end()) return;
      std::unique_ptr<TSingleWork> owned = std::move(*it);
      draining.erase(it);
      if (owned->Stopped()) {
        doomed = std::move(owned);
      } else if (poolMax > 0 && pool.Count() >= static_cast<size_t>(poolMax)) {
        // Works released at the same moment may all have seen room; the pool
        // still keeps at most poolMax idle works, and this one is stopped.
        owned->StopWork();
        doomed = std::move(owned);
      } else {
        pool.Push(owned, 0);
      }
    }
    // Outside the lock: freeing waits for the worker (or, on the worker's
    // own thread, lets it end by itself).
    doomed.reset();
  }
};

}  // namespace single_work_detail

using single_work_detail::PoolCore;

// ---- TSingleThread --------------------------------------------------------------

void TSingleThread::Stop() {
  work_ = nullptr;
  stop_ = true;
  Terminate();
}

void TSingleThread::Execute() {
  while (!Terminated() && !stop_) {
    if (current_) {
      ExecuteWorkUnit(*current_, this);
      current_->Clear();  // the event's captures go here, outside the lock
    }
    std::unique_ptr<TWorkUnit> finished = std::move(current_);
    if (stop_) continue;
    TSingleWork* work = work_.load();
    if (!work) {
      Suspend();
      continue;
    }
    bool giveBack = false;
    bool idle = false;
    {
      std::lock_guard lock(work->queue_lock_);
      work->spare_.Keep(std::move(finished));
      if (work->released_) {
        giveBack = true;
      } else if (!work->stopped_ && !work->queue_.empty()) {
        current_ = std::move(work->queue_.front());
        work->queue_.pop_front();
      } else {
        MarkSuspended();
        idle = true;
      }
    }
    if (giveBack) {
      // Handed back while this unit ran: the units still queued are not
      // run; the work waits in the pool for its next user.
      std::shared_ptr<PoolCore> core = work->owner_;
      if (core) core->ReturnToPool(work);  // may free the work: not touched again
      Suspend();
    } else if (idle) {
      Suspend();
    }
  }
  current_.reset();
}

// ---- TSingleWork ----------------------------------------------------------------

TSingleWork::TSingleWork() : worker_(MakeThread<TSingleThread>(this)) {}

TSingleWork::~TSingleWork() {
  ClearQueue();
  std::vector<std::shared_ptr<TSingleThread>> toWait;
  {
    std::lock_guard lock(queue_lock_);
    stopped_ = true;
    if (worker_) {
      worker_->Stop();
      stopped_workers_.push_back(std::move(worker_));
    }
    toWait = std::move(stopped_workers_);
  }
  for (auto& worker : toWait) worker->WaitFor();
}

void TSingleWork::Start() {
  std::lock_guard lock(queue_lock_);
  if (worker_ && worker_->Suspended()) worker_->Resume();
}

bool TSingleWork::IsStopped() const {
  std::lock_guard lock(queue_lock_);
  return !worker_ || worker_->StopRequested();
}

std::unique_ptr<TWorkUnit> TSingleWork::Dequeue() {
  std::lock_guard lock(queue_lock_);
  if (stopped_ || queue_.empty()) return nullptr;
  std::unique_ptr<TWorkUnit> first = std::move(queue_.front());
  queue_.pop_front();
  return first;
}

void TSingleWork::ClearQueue() {
  std::deque<std::unique_ptr<TWorkUnit>> dropped;
  {
    std::lock_guard lock(queue_lock_);
    dropped.swap(queue_);
  }
  // Freed outside the lock: an owned object's destructor may do anything.
}

size_t TSingleWork::QueueCount() const {
  std::lock_guard lock(queue_lock_);
  return queue_.size();
}

std::shared_ptr<TSingleThread> TSingleWork::Worker() const {
  std::lock_guard lock(queue_lock_);
  return worker_;
}

void TSingleWork::StopWork() {
  std::lock_guard lock(queue_lock_);
  stopped_ = true;
  if (worker_) {
    worker_->Stop();
    stopped_workers_.push_back(std::move(worker_));
  }
}

void TSingleWork::SyncWork(THXThread*, Variant data, TWorkObject obj, TWorkEvent event) {
  std::shared_ptr<TSingleThread> worker = Worker();
  if (stopped_ || !worker) return;
  worker->SyncCall(std::move(data), obj, std::move(event), false);
}

void TSingleWork::RunWork(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) {
  std::lock_guard lock(queue_lock_);
  if (stopped_ || !worker_) {
    DropWork(data, ownsObj, obj);
    return;
  }
  auto unit = std::make_unique<TWorkUnit>(key, std::move(data), ownsObj, obj, std::move(event));
  if (worker_->Parked()) {
    // The worker is idle and touches current_ only after it is woken.
    worker_->current_ = std::move(unit);
    worker_->Resume();
  } else {
    // Busy (or not started): it is the very next unit.
    queue_.push_front(std::move(unit));
  }
}

void TSingleWork::ThrowWork(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) {
  std::shared_ptr<TSingleThread> wake;
  {
    std::lock_guard lock(queue_lock_);
    if (stopped_) {
      DropWork(data, ownsObj, obj);
      return;
    }
    std::unique_ptr<TWorkUnit> unit = spare_.Make(key, std::move(data), ownsObj, obj, std::move(event), false);
    queue_.push_back(std::move(unit));
    // A parked worker decided to park under this lock with an empty queue:
    // it must be woken. A busy worker finds the unit by itself.
    if (worker_ && worker_->Parked()) wake = worker_;
  }
  // Woken outside the lock, so that it can take the unit at once; a Resume
  // that comes late, or twice, only makes it look at the queue again.
  if (wake) wake->Resume();
}

void TSingleWork::ThrowSyncWork(TWorkKey, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) {
  std::shared_ptr<TSingleThread> worker = Worker();
  if (stopped_ || !worker) {
    DropWork(data, ownsObj, obj);
    return;
  }
  worker->SyncCall(std::move(data), obj, std::move(event), ownsObj);
}

void TSingleWork::CancelWork(TWorkKey) { ClearQueue(); }

// ---- TSingleWorkMgr -------------------------------------------------------------

TSingleWorkMgr::TSingleWorkMgr()
    : core_(std::make_shared<PoolCore>(SingleWorkPooling.load(), SingleWorkPoolMax.load())) {}

TSingleWorkMgr::~TSingleWorkMgr() {
  core_->destroying = true;
  std::vector<std::unique_ptr<TSingleWork>> all;
  {
    std::lock_guard guard(core_->lock);
    all = std::move(core_->draining);
    core_->draining.clear();
    for (auto& work : core_->pool.TakeAll()) all.push_back(std::move(work));
  }
  // Each work stops its worker and waits for a unit that is still running.
  all.clear();
}

std::unique_ptr<TSingleWork> TSingleWorkMgr::AcquireWork() {
  std::unique_ptr<TSingleWork> work;
  if (core_->pooling) {
    std::lock_guard guard(core_->lock);
    work = core_->pool.Pop();
  }
  if (work) {
    std::lock_guard lock(work->queue_lock_);
    work->released_ = false;
  } else {
    work = std::make_unique<TSingleWork>();
    if (core_->pooling) {
      work->owner_ = core_;
      work->pooled_ = true;
    }
  }
  // Units left from the previous user are freed, never run.
  work->ClearQueue();
  std::shared_ptr<TSingleThread> worker = work->Worker();
  if (worker) worker->Resume();
  return work;
}

void TSingleWorkMgr::ReleaseWork(std::unique_ptr<TSingleWork> work) {
  if (!work) return;
  // The work's own manager decides, which may be an earlier one.
  std::shared_ptr<PoolCore> core = work->owner_;
  bool room = core && (core->poolMax == 0 || core->pool.Count() < static_cast<size_t>(core->poolMax));
  if (work->pooled_ && core && !core->destroying && room) {
    // The work is recorded as draining before its released flag is set: a
    // worker that finishes its unit and sees the flag must find the work in
    // the draining list, or it would park with the work stranded there.
    TSingleWork* raw = work.get();
    if (!core->AddDraining(std::move(work))) return;
    if (core->releasePause) core->releasePause();
    bool idle;
    {
      std::lock_guard lock(raw->queue_lock_);
      raw->released_ = true;
      idle = !raw->worker_ || raw->worker_->Suspended();
    }
    // An idle worker goes back at once; a busy one gives the work back
    // itself when its unit is done.
    if (idle) core->ReturnToPool(raw);
    return;
  }
  work->StopWork();
  work.reset();
}

bool TSingleWorkMgr::Pooling() const { return core_->pooling; }
int TSingleWorkMgr::PoolMax() const { return core_->poolMax; }
size_t TSingleWorkMgr::PoolCount() const { return core_->pool.Count(); }
void TSingleWorkMgr::SetReleasePauseForTest(std::function<void()> pause) { core_->releasePause = std::move(pause); }
size_t TSingleWorkMgr::DrainingCount() const {
  std::lock_guard guard(core_->lock);
  return core_->draining.size();
}
bool TSingleWorkMgr::Destroying() const { return core_->destroying; }

}  // namespace hx
