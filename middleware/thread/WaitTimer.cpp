/*
 * Waits until a steady-clock deadline, processing main-thread messages or sleeping in steps
 * meanwhile, and ends early with true once the test holds.
 */
#include "WaitTimer.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "MainLoop.h"

namespace hx {

bool Delay(int milliseconds, const std::function<bool()>& test) {
  using Clock = std::chrono::steady_clock;
  // A negative or zero wait returns false on the first pass, before test is ever called.
  const auto end = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
  const bool onMain = IsMainThread();
  for (;;) {
    auto now = Clock::now();
    if (now >= end) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
    // With a callback to check, the steps are one millisecond.
    auto step = test ? std::min(left, std::chrono::milliseconds(1)) : left;
    if (onMain) {
      ProcessMainThreadMessages(step);
    } else {
      std::this_thread::sleep_for(step);
    }
    if (test && test()) return true;
  }
}

}  // namespace hx
