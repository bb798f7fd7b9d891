/*
 * Lets one thread wait for a reply that another thread signals. The order is Prepare (arm), send
 * the request, then Wait. Signal completes the wait and Abort cancels it, even if either comes
 * before Wait starts. Wait runs in kSliceMs slices: off the main thread it sleeps on the condition
 * variable, while on the main thread it processes messages instead, which is why Signal and Abort
 * also wake the main thread. The destructor aborts, then waits for every other thread to leave
 * Wait.
 */
#include "ClientWait.h"

#include <chrono>

#include "MainLoop.h"
#include "WaitTimer.h"

namespace hx {

namespace {
using Clock = std::chrono::steady_clock;
}

TWaitThread::~TWaitThread() {
  Abort("", 0);
  std::unique_lock lock(mutex_);
  // A thread still inside Wait must leave it before the waiter is freed; the
  // waiting thread itself (a handler run during its own wait) cannot.
  if (waiter_ != std::this_thread::get_id()) changed_.wait(lock, [&] { return active_waits_ == 0; });
}

bool TWaitThread::Prepare() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Arms only when no wait is running and none is armed; otherwise it polls every kSliceMs
      // with no limit.
      if (!waiting_ && !armed_) {
        aborted_ = false;
        text_.clear();
        state_ = wrPending;
        armed_ = true;
        return true;
      }
    }
    Delay(kSliceMs);
  }
}

int TWaitThread::Wait(int milliseconds) {
  int limit;
  {
    std::lock_guard lock(mutex_);
    // Zero keeps the previous limit, and a limit of zero or less never times out (steps 0).
    if (milliseconds != 0) time_limit_ = milliseconds;
    limit = time_limit_;
    waiting_ = true;
    armed_ = false;
    ++active_waits_;
    waiter_ = std::this_thread::get_id();
  }
  const bool onMain = IsMainThread();
  // Slice k ends k x 50 ms after the start, by the clock, however many
  // messages are processed in between.
  const int steps = limit > 0 ? limit / kSliceMs + 1 : 0;
  // If kSliceMs is 50, a limit of 1000 gives 21 steps: the counter reaches 21 as slice 20 ends, at
  // 1000 ms. A limit of 1020 also gives 21 steps, because the limit rounds down to whole slices.
  int counter = 1;
  bool timedOut = false;
  const auto start = Clock::now();
  auto ended = [&] { return state_ != wrPending || aborted_; };
  for (;;) {
    auto sliceEnd = start + std::chrono::milliseconds(int64_t{counter} * kSliceMs);
    {
      std::unique_lock lock(mutex_);
      if (ended()) break;
      if (!onMain) changed_.wait_until(lock, sliceEnd, ended);
      if (ended()) break;
    }
    // The main thread cannot block, so it processes messages until the slice ends.
    if (onMain) {
      auto left = sliceEnd - Clock::now();
      if (left > Clock::duration::zero()) {
        ProcessMainThreadMessages(std::chrono::ceil<std::chrono::milliseconds>(left));
        continue;  // look at the state again; the slice may not be over yet
      }
    }
    if (Clock::now() >= sliceEnd) {
      ++counter;
      if (limit > 0 && counter >= steps) {
        timedOut = true;
        break;
      }
    }
  }
  std::lock_guard lock(mutex_);
  int result;
  // A time-out wins over an abort or completion that arrives at the same moment.
  if (timedOut) {
    result = wrTimedOut;
  } else if (aborted_) {
    result = wrAborted;
  } else {
    result = (state_ >= wrCompleted && state_ <= wrAborted) ? state_ : wrPending;
  }
  waiting_ = false;
  // The abort is cleared so the next Wait starts fresh; the notify wakes a destructor waiting for
  // active_waits_ to reach zero.
  aborted_ = false;
  --active_waits_;
  if (active_waits_ == 0) waiter_ = std::thread::id();
  changed_.notify_all();
  return result;
}

void TWaitThread::Signal(const std::string& text, int code) {
  {
    std::lock_guard lock(mutex_);
    // Text and code are kept only for a running wait; an early reply marks the state completed
    // with no text.
    if (waiting_) {
      text_ = text;
      code_ = code;
      waiting_ = false;
      state_ = wrCompleted;
    } else if (armed_) {
      // The reply came before the wait began.
      state_ = wrCompleted;
      aborted_ = false;
    }
    changed_.notify_all();
  }
  // Called after the mutex is released; it wakes a main-thread Wait so it looks at the state
  // again.
  WakeMainThread();
}

void TWaitThread::Abort(const std::string& text, int code) {
  {
    std::lock_guard lock(mutex_);
    text_ = text;
    code_ = code;
    // Set even with no wait running, so a Wait begun without a new Prepare ends at once as
    // aborted.
    aborted_ = true;
    waiting_ = false;
    changed_.notify_all();
  }
  WakeMainThread();
}

void TWaitThread::BeginBlockingWait() {
  std::lock_guard lock(mutex_);
  // Marks a wait as running without arming or counting it, so Signal records text and code, and
  // Prepare keeps polling until waiting_ is cleared.
  waiting_ = true;
}

int TWaitThread::StateResult() const {
  std::lock_guard lock(mutex_);
  return (state_ >= wrCompleted && state_ <= wrPending) ? state_ : wrPending;
}

bool TWaitThread::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

bool TWaitThread::Armed() const {
  std::lock_guard lock(mutex_);
  return armed_;
}

bool TWaitThread::Aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

std::string TWaitThread::Text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

int TWaitThread::Code() const {
  std::lock_guard lock(mutex_);
  return code_;
}

int TWaitThread::TimeLimit() const {
  std::lock_guard lock(mutex_);
  return time_limit_;
}

}  // namespace hx
