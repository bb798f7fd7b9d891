/*
 * Carries work units from submitters to the threads that run them. A TWorkUnit holds a call
 * together with the TWorkObject it may own. A unit ends in ExecuteWorkUnit or DropWork, and both
 * release its data and free an owned object. THXThread runs a subclass's Execute on a std::thread
 * that keeps the object alive through its own shared_ptr; Resume, Suspend and Terminate meet under
 * mutex_. TSingleSession runs units inline under a lock, and TItemedThread hands each unit to a
 * parked or new TThreadItem.
 */
#include "ThreadWork.h"

#include <algorithm>

#include "HxException.h"
#include "MainLoop.h"

namespace hx {

// ---- Units ------------------------------------------------------------------------

TWorkUnit::TWorkUnit(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event, bool synchronize)
    : Data(std::move(data)),
      Obj(obj),
      Synchronize(synchronize),
      OwnsObj(ownsObj),
      Event(std::move(event)),
      Key(key) {}

TWorkUnit::~TWorkUnit() {
  if (OwnsObj && Obj) Obj.Free();
}

// Free comes first because Forget only drops the pointer. The other fields are reset so that a
// reused unit carries no captures, key or thread from its last job.
void TWorkUnit::Clear() {
  if (OwnsObj && Obj) Obj.Free();
  Obj.Forget();
  Thread = nullptr;
  Data = Variant();
  Synchronize = false;
  OwnsObj = false;
  Event = nullptr;
  Key = nullptr;
}

void TWorkUnit::Assign(TWorkKey key, Variant&& data, bool ownsObj, TWorkObject obj, TWorkEvent&& event,
                       bool synchronize) {
  Key = key;
  Data = std::move(data);
  OwnsObj = ownsObj;
  Obj = obj;
  Event = std::move(event);
  Synchronize = synchronize;
}

// The parameter owns the unit, so the unit is destroyed when this returns or throws, and its
// destructor frees an owned object.
void TWorkUnit::RunAndFree(std::unique_ptr<TWorkUnit> unit) {
  if (unit && unit->Event) unit->Event(unit->Thread, unit->Data, unit->Obj);
}

void ExecuteWorkUnit(TWorkUnit& unit, THXThread* thread) {
  try {
    if (unit.Event) {
      // Synchronize counts only for a worker; with a null thread the event runs on the caller's
      // thread. Thread is recorded only on the main-thread path.
      if (thread && unit.Synchronize) {
        unit.Thread = thread;
        RunOnMainThread([&] { unit.Event(thread, unit.Data, unit.Obj); });
      } else {
        unit.Event(thread, unit.Data, unit.Obj);
      }
    }
  } catch (...) {
    // A work event's failure never leaves the worker or the manager.
  }
  // Released here so that the unit the caller frees afterwards holds neither. Free also forgets
  // the object, so the destructor does not free it a second time.
  unit.Data = Variant();
  if (unit.OwnsObj && unit.Obj) unit.Obj.Free();
}

void DropWork(Variant& data, bool ownsObj, TWorkObject& obj) {
  data = Variant();
  if (ownsObj && obj) obj.Free();
}

// ---- THXThread ----------------------------------------------------------------------

namespace {
thread_local THXThread* t_current_worker = nullptr;
}

THXThread* THXThread::Current() { return t_current_worker; }

THXThread::~THXThread() {
  if (thread_.joinable()) {
    // The last reference went away on the worker's own thread, as its run
    // loop ended: nothing is left to wait for.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

// self is a shared_ptr copy, so the worker outlives its owner's release for the whole run loop.
// Dropping it when this returns may run the destructor on this very thread.
void THXThread::ThreadMain(std::shared_ptr<THXThread> self) {
  t_current_worker = self.get();
  try {
    self->Execute();
  } catch (...) {
    // An exception that leaves a run loop ends the thread without a report.
  }
  t_current_worker = nullptr;
  {
    std::lock_guard lock(self->mutex_);
    self->parked_ = false;
    self->finished_ = true;
  }
  self->finished_cv_.notify_all();
  // A WaitFor on the main thread sleeps in the loop: wake it.
  WakeMainThread();
}

void THXThread::Resume() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    if (!started_) {
      parked_ = false;
      started_ = true;
      // shared_from_this throws std::bad_weak_ptr unless a shared_ptr already owns the object,
      // which is why workers are made through MakeThread.
      thread_ = std::thread(&THXThread::ThreadMain, shared_from_this());
      return;
    }
    // wake_ stays set until Suspend consumes it, so two Resumes before one Suspend give a single
    // wake.
    wake_ = true;
    parked_ = false;
  }
  // Notified after the lock is left, so that the woken thread does not
  // block on it at once. Only the worker itself waits on wake_cv_.
  wake_cv_.notify_one();
}

// The run state is written under mutex_ in an order (parked_ before
// started_, finished_ last) that keeps these lock-free reads consistent.
bool THXThread::Suspended() const { return !finished_ && (!started_ || parked_); }

bool THXThread::Parked() const { return started_ && !finished_ && parked_; }

bool THXThread::Started() const { return started_; }

bool THXThread::Finished() const { return finished_; }

void THXThread::Terminate() {
  {
    std::lock_guard lock(mutex_);
    terminated_ = true;
  }
  wake_cv_.notify_all();
}

void THXThread::Suspend() {
  std::unique_lock lock(mutex_);
  // A pending token skips the wait. Terminate also ends the wait. Either way the token is consumed
  // and parked_ cleared before returning.
  if (!wake_) {
    parked_ = true;
    wake_cv_.wait(lock, [&] { return wake_ || terminated_.load(); });
  }
  wake_ = false;
  parked_ = false;
}

void THXThread::MarkSuspended() {
  std::lock_guard lock(mutex_);
  // A pending token means a Resume already arrived, so the worker is not marked parked.
  if (!wake_) parked_ = true;
}

bool THXThread::SleepFor(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  // Only terminated_ is tested, so a notify from Resume does not cut the sleep short. The result
  // is true after a full sleep and false when terminated.
  return !wake_cv_.wait_for(lock, time, [&] { return terminated_.load(); });
}

void THXThread::WaitFor() {
  std::unique_lock lock(mutex_);
  if (!started_ || IsCurrent()) return;
  if (IsMainThread()) {
    // Keep the main thread's messages flowing: the worker may be waiting
    // for a main-thread call before it can end.
    while (!finished_) {
      lock.unlock();
      ProcessMainThreadMessages(std::chrono::milliseconds(50));
      lock.lock();
    }
  } else {
    finished_cv_.wait(lock, [&] { return finished_.load(); });
  }
  // The std::thread is moved out under the lock so that only one waiter joins it, and the join
  // runs unlocked. A later WaitFor or the destructor finds nothing joinable.
  if (thread_.joinable()) {
    std::thread ended = std::move(thread_);
    lock.unlock();
    ended.join();
  }
}

void THXThread::SyncCall(Variant data, TWorkObject obj, TWorkEvent event, bool ownsObj) {
  auto unit = std::make_unique<TWorkUnit>(nullptr, std::move(data), ownsObj, obj, std::move(event));
  unit->Thread = this;
  // exchange keeps the outer unit when SyncCall nests, and Restore puts it back even when the
  // event throws, so SyncUnit shows the innermost call in progress.
  TWorkUnit* previous = sync_unit_.exchange(unit.get());
  struct Restore {
    std::atomic<TWorkUnit*>& field;
    TWorkUnit* previous;
    ~Restore() { field = previous; }
  } restore{sync_unit_, previous};
  TWorkUnit& u = *unit;
  RunOnMainThread([&] {
    if (u.Event) u.Event(this, u.Data, u.Obj);
  });
}

// ---- The abstract manager ---------------------------------------------------------------

void TThreadedWork::SyncWork(THXThread* thread, Variant data, TWorkObject obj, TWorkEvent event) {
  if (thread) {
    thread->SyncCall(std::move(data), obj, std::move(event), false);
  } else if (event) {
    event(nullptr, data, obj);
  }
}

void TThreadedWork::RunWork(TWorkKey, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent) {
  // The work is dropped before the throw, so an owned object is freed although the caller sees
  // only the exception.
  DropWork(data, ownsObj, obj);
  throw HxException::Format("This thread model cannot hand work straight to a worker", "RunWork");
}

// ---- TSingleSession ------------------------------------------------------------------------

void TSingleSession::Run(Variant& data, bool ownsObj, TWorkObject& obj, const TWorkEvent& event, bool checkEvent) {
  std::lock_guard lock(lock_);
  try {
    // Caught just below, so a missing event never reaches the submitter. ThrowSyncWork skips this
    // check, and an empty event is simply dropped.
    if (checkEvent && !event) throw Exception(kInvalidEventText);
    if (event) event(nullptr, data, obj);
  } catch (...) {
    // Reported internally and discarded, like any failure of the event.
  }
  // Runs after the catch, so data and an owned object are released whether the event succeeded,
  // threw or was missing.
  DropWork(data, ownsObj, obj);
}

void TSingleSession::ThrowWork(TWorkKey, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) {
  Run(data, ownsObj, obj, event, true);
}

void TSingleSession::ThrowSyncWork(TWorkKey, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) {
  Run(data, ownsObj, obj, event, false);
}

// ---- TItemedThread -------------------------------------------------------------------------

void TThreadItem::Stop() {
  stop_ = true;
  Terminate();
}

// Stop sets stop_ before Terminate, so a woken item leaves without running a unit still in unit_.
// The reset after the loop then frees that unit and any object it owns.
void TThreadItem::Execute() {
  while (!stop_ && !Terminated()) {
    if (unit_) {
      ExecuteWorkUnit(*unit_, this);
      unit_.reset();
    }
    if (!kept_) break;  // a temporary item ends after its unit
    if (!stop_) Suspend();
  }
  unit_.reset();
}

TItemedThread::TItemedThread(int maxCount) : max_count_(maxCount) {}

TItemedThread::~TItemedThread() {
  std::vector<std::shared_ptr<TThreadItem>> all;
  {
    std::lock_guard lock(lock_);
    // Set under the lock, so a Give that comes later, even from a running event, drops its work.
    // The joins happen after the lock is left, because a running unit may call back into the
    // manager.
    destroying_ = true;
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) (*it)->Stop();
    for (auto& item : temporaries_) item->Stop();
    all = std::move(items_);
    all.insert(all.end(), temporaries_.begin(), temporaries_.end());
    items_.clear();
    temporaries_.clear();
  }
  // A unit still running finishes before the manager is gone.
  for (auto& item : all) item->WaitFor();
}

size_t TItemedThread::ItemCount() const {
  std::lock_guard lock(lock_);
  return items_.size();
}

size_t TItemedThread::TemporaryCount() const {
  std::lock_guard lock(lock_);
  size_t alive = 0;
  for (auto& item : temporaries_) alive += item->Finished() ? 0 : 1;
  return alive;
}

void TItemedThread::Give(TWorkKey key, Variant& data, bool ownsObj, TWorkObject& obj, TWorkEvent& event,
                         bool synchronize) {
  std::vector<std::shared_ptr<TThreadItem>> ended;
  {
    std::lock_guard lock(lock_);
    if (destroying_) {
      DropWork(data, ownsObj, obj);
      return;
    }
    // Temporary items that have ended are joined here, outside the lock.
    auto firstEnded = std::stable_partition(temporaries_.begin(), temporaries_.end(),
                                            [](const auto& item) { return !item->Finished(); });
    ended.assign(firstEnded, temporaries_.end());
    temporaries_.erase(firstEnded, temporaries_.end());

    std::shared_ptr<TThreadItem> item;
    for (auto& candidate : items_) {
      // Suspended covers both a kept item that is parked and one that was never started. A
      // finished item is not Suspended.
      if (candidate->Suspended()) {
        item = candidate;
        break;
      }
    }
    if (!item) {
      // With MaxCount 2 and both kept items busy, a third unit gets a temporary thread. A negative
      // MaxCount counts as 0, so every item is then temporary.
      bool keep = items_.size() < static_cast<size_t>(std::max(max_count_, 0));
      item = MakeThread<TThreadItem>(keep);
      (keep ? items_ : temporaries_).push_back(item);
    }
    item->unit_ = std::make_unique<TWorkUnit>(key, std::move(data), ownsObj, obj, std::move(event), synchronize);
    // The unit now holds the object; the caller's copy is forgotten so that it does not point at
    // what the worker frees.
    obj.Forget();
    // Resume clears the Suspended state before the lock is left, so the next Give cannot pick this
    // item again.
    item->Resume();
  }
  for (auto& item : ended) item->WaitFor();
}

void TItemedThread::ThrowWork(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) {
  Give(key, data, ownsObj, obj, event, false);
}

void TItemedThread::ThrowSyncWork(TWorkKey key, Variant data, bool ownsObj, TWorkObject obj, TWorkEvent event) {
  Give(key, data, ownsObj, obj, event, true);
}

std::unique_ptr<TWorkUnit> TSpareUnits::Make(TWorkKey key, Variant&& data, bool ownsObj, TWorkObject obj,
                                             TWorkEvent&& event, bool synchronize) {
  if (units_.empty()) {
    return std::make_unique<TWorkUnit>(key, std::move(data), ownsObj, obj, std::move(event), synchronize);
  }
  std::unique_ptr<TWorkUnit> unit = std::move(units_.back());
  units_.pop_back();
  // Assign sets every field except Thread, which relies on the kept unit having gone through
  // Clear.
  unit->Assign(key, std::move(data), ownsObj, obj, std::move(event), synchronize);
  return unit;
}

void TSpareUnits::Keep(std::unique_ptr<TWorkUnit> finished) {
  // A null unit is ignored. Units beyond limit_ are freed by the unique_ptr when Keep returns.
  if (finished && units_.size() < limit_) units_.push_back(std::move(finished));
}

}  // namespace hx
