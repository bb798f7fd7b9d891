// Small helpers for the thread tests: a gate that holds units until opened, an
// object that counts its instances, a thread-safe log, and waiting with a
// generous limit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MainLoop.h"

namespace hx::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Generous limit for anything that should happen "soon" on a loaded machine.
inline constexpr auto kSoon = 10s;

/// Holds the threads that Pass() it until Open().
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  /// Waits until n threads are held at the gate.
  bool WaitForWaiting(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kSoon, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

/// Counts live instances, so that tests can see owned objects being freed.
struct Tracked {
  static inline std::atomic<int> alive{0};
  int value;
  explicit Tracked(int v = 0) : value(v) { ++alive; }
  ~Tracked() { --alive; }
};

/// A log that several threads append to.
class Log {
 public:
  void Add(const std::string& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    cv_.notify_all();
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  size_t Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  /// Waits until the log holds n entries.
  bool WaitForSize(size_t n) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kSoon, [&] { return entries_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
};

/// Waits until pred holds, processing the main loop's messages when called
/// on its main thread. True when pred held in time.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(kSoon)) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    if (!ProcessMainThreadMessages(5ms)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace hx::test
