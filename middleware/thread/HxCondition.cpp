#include "HxCondition.h"

#include "MainLoop.h"

namespace hx {

void THxCondition::NotifyAll() {
  FChanged.notify_all();
  // A waiter on the main thread sleeps in the loop, not on FChanged.
  WakeMainThread();
}

bool THxCondition::WaitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                             std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const bool limited = limit.count() >= 0;
  const Clock::time_point end = Clock::now() + (limited ? limit : std::chrono::milliseconds(0));
  while (!done()) {
    if (limited && Clock::now() >= end) return false;
    // Asked each round: the loop may go away while the main thread waits.
    if (IsMainThread()) {
      std::chrono::milliseconds sleep = kNoLimit;
      if (limited) sleep = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
      // A NotifyAll after done() was asked wakes the loop's sleep: the wake
      // stays pending until the loop takes it.
      lock.unlock();
      ProcessMainThreadMessages(sleep);
      lock.lock();
    } else if (limited) {
      FChanged.wait_until(lock, end);
    } else {
      FChanged.wait(lock);
    }
  }
  return true;
}

}  // namespace hx
