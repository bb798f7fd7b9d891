// THxCondition: a condition variable that the main thread may wait on too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace hx {

/// A thread waits until a state that other threads change holds (a count
/// dropping to zero, a flag clearing); whoever changes the state calls
/// NotifyAll afterwards. The state is guarded by a mutex of the caller's: it
/// is held while the state changes and while the wait evaluates done().
///
/// A wait on the main thread does not block the thread: it processes the
/// loop's messages, sleeping in the loop until NotifyAll wakes it, because
/// the thread it waits for may need a main-thread call before it can change
/// the state. On any other thread, or without a loop, it is an ordinary wait.
class THxCondition {
 public:
  static constexpr std::chrono::milliseconds kNoLimit{-1};

  /// Wakes every waiter. Any thread, with or without the state's mutex.
  void NotifyAll();
  /// Waits until done() holds. lock holds the state's mutex on entry and on
  /// return; it is left while the thread sleeps or processes messages. A
  /// limit below 0 waits without one. True when done() holds, false when the
  /// limit passed first. Any thread.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
                 std::chrono::milliseconds limit = kNoLimit);

 private:
  std::condition_variable FChanged;
};

}  // namespace hx
