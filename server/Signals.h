// Stopping the server with SIGINT or SIGTERM: the signals are blocked in every
// thread and read from a signalfd on the message loop, so the stop runs on the
// main thread like any other event.
#pragma once

#include <functional>

#include "MainLoop.h"

namespace lumora {

/// Blocks SIGINT and SIGTERM in the calling thread; threads started later
/// inherit the mask. Call first in main, before any thread exists.
void BlockStopSignals();

/// Watches for SIGINT and SIGTERM on the loop and calls onSignal (main
/// thread) with the signal number. Construct and destroy on the main thread.
class TStopSignalWatch {
 public:
  TStopSignalWatch(hx::MainLoop& loop, std::function<void(int signo)> onSignal);
  ~TStopSignalWatch();
  TStopSignalWatch(const TStopSignalWatch&) = delete;
  TStopSignalWatch& operator=(const TStopSignalWatch&) = delete;

 private:
  hx::MainLoop& FLoop;
  int FFd = -1;
  hx::WatchId FWatch = 0;
  std::function<void(int)> FOnSignal;
};

}  // namespace lumora
