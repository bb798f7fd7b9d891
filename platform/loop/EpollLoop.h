// The built-in message loop on Linux: epoll for descriptor watches and sleeps,
// an eventfd to wake the main thread, and a timer list whose next due time
// bounds each sleep. Used by headless programs and by the tests.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "MainLoop.h"

namespace hx {

class EpollLoop final : public MainLoop {
 public:
  /// Creates the loop on the calling thread, which becomes the main thread.
  /// Raises std::system_error when the kernel refuses epoll or eventfd, and
  /// std::logic_error when the process already has a loop.
  EpollLoop();
  ~EpollLoop() override;

  WatchId Watch(int fd, unsigned events, WatchHandler handler) override;
  void SetWatchEvents(WatchId id, unsigned events) override;
  void EnableEvents(WatchId id, unsigned events, bool enabled) override;
  void Unwatch(WatchId id) override;

  TimerId StartTimer(std::chrono::milliseconds interval, LoopCall call) override;
  void StopTimer(TimerId id) override;

 protected:
  bool DoProcess(std::chrono::milliseconds maxWait) override;
  void WakeUp() override;

 private:
  using Clock = std::chrono::steady_clock;

  struct WatchEntry {
    int fd = -1;
    unsigned wanted = 0;         // weRead | weWrite; guarded by mutex_
    bool registered = false;     // present in the epoll set; guarded by mutex_
    bool alive = true;           // guarded by mutex_
    std::shared_ptr<WatchHandler> handler;
  };
  struct TimerEntry {
    std::chrono::milliseconds interval{};
    Clock::time_point due;
    std::shared_ptr<LoopCall> call;
    bool running = false;  // its call is on the stack; guarded by mutex_
  };

  // Brings the epoll set in line with the entry's wanted events. mutex_ held.
  void ApplyLocked(WatchId id, WatchEntry& entry);
  // Runs the timers that are due and not running. Returns how many ran.
  int RunDueTimers();
  // Milliseconds until the next timer is due (0 when one is due), or -1.
  int MillisToNextTimer();
  void DrainWakeFd();

  int epoll_fd_ = -1;
  int wake_fd_ = -1;

  // Locking contract: mutex_ guards the watch and timer tables and the epoll
  // set's registrations; it is never held while a handler runs.
  std::mutex mutex_;
  std::unordered_map<WatchId, std::shared_ptr<WatchEntry>> watches_;
  std::unordered_map<int, WatchId> watch_by_fd_;
  std::map<TimerId, TimerEntry> timers_;
  WatchId next_watch_id_ = 1;  // 0 marks the wake descriptor in the epoll set
  TimerId next_timer_id_ = 1;
};

}  // namespace hx
