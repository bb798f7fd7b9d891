// TLoopTimer: the platform's timer component on the process's message loop:
// while enabled, OnTimer runs on the main thread every Interval milliseconds.
#pragma once

#include <chrono>
#include <functional>

#include "MainLoop.h"

namespace hx {

/// Main thread only: create, enable, disable and destroy it on the thread of
/// the message loop, which must outlive it.
class TLoopTimer {
 public:
  TLoopTimer() = default;
  TLoopTimer(const TLoopTimer&) = delete;
  TLoopTimer& operator=(const TLoopTimer&) = delete;
  ~TLoopTimer() { SetEnabled(false); }

  std::chrono::milliseconds Interval() const { return FInterval; }
  /// Restarts a running timer with the new interval.
  void SetInterval(std::chrono::milliseconds value);
  bool Enabled() const { return FEnabled; }
  /// Starts or stops the timer. Without a message loop it stays disabled.
  void SetEnabled(bool value);

  std::function<void(TLoopTimer* Sender)> OnTimer;

 private:
  void Fire();
  std::chrono::milliseconds FInterval{1000};
  bool FEnabled = false;
  TimerId FTimer = 0;
};

}  // namespace hx
