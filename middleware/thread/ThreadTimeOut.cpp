/*
 * Runs second-based time-outs, each on a thread of its own. TTimeOutManager turns its Interval
 * from seconds into milliseconds, builds a TTimeOutThread and starts it. The thread's Execute loop
 * checks the count, then sleeps one step, and calls the event once the count reaches the time-out.
 * The event's Done flag decides what happens next: the count restarts, or the thread ends and
 * frees an owned object. Reset and Elapsed share elapsed_ with the loop under count_lock_.
 */
#include "ThreadTimeOut.h"

namespace hx {

namespace {
constexpr int kStepMs = 1000;  // the timer counts in whole seconds
}

TTimeOutThread::TTimeOutThread(int timeOutMs, Variant data, TWorkObject obj, bool ownsObj, TTimeOutEvent event,
                               bool synchronize)
    : time_out_ms_(timeOutMs),
      synchronize_(synchronize),
      owns_obj_(ownsObj),
      data_(std::move(data)),
      obj_(obj),
      event_(std::move(event)) {}

TTimeOutThread::~TTimeOutThread() {
  // A timer that never ran still owns its object.
  FreeObject();
}

void TTimeOutThread::FreeObject() {
  if (owns_obj_ && obj_) obj_.Free();
}

void TTimeOutThread::Reset() {
  std::lock_guard lock(count_lock_);
  elapsed_ = 0;
}

int TTimeOutThread::Elapsed() const {
  std::lock_guard lock(count_lock_);
  return elapsed_;
}

void TTimeOutThread::CallSynchronized(const LoopCall& method) { RunOnMainThread(method); }

void TTimeOutThread::Execute() {
  Reset();
  try {
    while (!Terminated()) {
      // With a 3-second time-out (3000 ms) the checks see 0, 1000, 2000 and 3000, so the event
      // fires after three sleeps. A time-out of zero or less fires on the first pass. With an
      // empty event the loop only counts until it is terminated.
      if (Elapsed() >= time_out_ms_ && event_ && !done_) {
        std::lock_guard fire(fire_lock_);
        // Checked again under fire_lock_, because Terminate or an earlier firing may have happened
        // between the unlocked test and taking the lock.
        if (!Terminated() && !done_) {
          // Set before the call so that Done() reads true while the event runs; the event's own
          // verdict replaces it afterwards.
          done_ = true;
          bool done = true;
          if (synchronize_) {
            RunOnMainThread([&] { event_(this, data_, obj_, done); });
          } else {
            event_(this, data_, obj_, done);
          }
          done_ = done;
          if (!done) {
            Reset();
          } else {
            FreeObject();
          }
        }
      }
      if (done_ || Terminated()) break;
      SleepFor(std::chrono::milliseconds(kStepMs));
      std::lock_guard lock(count_lock_);
      elapsed_ += kStepMs;
    }
  } catch (...) {
    // Ends the timer without a report; the object is freed below when the
    // event had Done set.
    if (!done_) return;
  }
  FreeObject();
}

// ---- TTimeOutManager ---------------------------------------------------------------

int TTimeOutManager::Interval() const {
  std::lock_guard lock(lock_);
  return interval_;
}

void TTimeOutManager::SetInterval(int seconds) {
  std::lock_guard lock(lock_);
  interval_ = seconds;
}

std::shared_ptr<TTimeOutThread> TTimeOutManager::Start(Variant& data, TWorkObject obj, bool ownsObj,
                                                       TTimeOutEvent& event, bool synchronize) {
  std::lock_guard lock(lock_);
  auto timer = MakeThread<TTimeOutThread>(interval_ * kStepMs, std::move(data), obj, ownsObj, std::move(event),
                                          synchronize);
  timer->Resume();
  return timer;
}

std::shared_ptr<TTimeOutThread> TTimeOutManager::StartTimer(Variant data, TWorkObject obj, bool ownsObj,
                                                            TTimeOutEvent event) {
  return Start(data, obj, ownsObj, event, false);
}

std::shared_ptr<TTimeOutThread> TTimeOutManager::StartSyncTimer(Variant data, TWorkObject obj, bool ownsObj,
                                                                TTimeOutEvent event) {
  return Start(data, obj, ownsObj, event, true);
}

std::shared_ptr<TTimeOutThread> TTimeOutManager::StartTimer(int seconds, Variant data, bool ownsObj,
                                                            TWorkObject obj, TTimeOutEvent event) {
  auto timer = MakeThread<TTimeOutThread>(seconds * kStepMs, std::move(data), obj, ownsObj, std::move(event), false);
  timer->Resume();
  return timer;
}

}  // namespace hx
