/*
 * Builds the set of SIGINT and SIGTERM each time it is needed, blocks it in the calling thread,
 * and turns each delivery into a read on a non-blocking signalfd watched by the main loop. The
 * watch hands every signal number it reads to the callback, and the destructor unwatches the
 * descriptor before closing it.
 */
#include "Signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace lumora {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TStopSignalWatch::TStopSignalWatch(hx::MainLoop& loop, std::function<void(int)> onSignal)
    : FLoop(loop), FOnSignal(std::move(onSignal)) {
  sigset_t set = StopSignals();
  FFd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (FFd < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  FWatch = FLoop.Watch(FFd, hx::weRead, [this](int, unsigned) {
    signalfd_siginfo info{};
    // The descriptor is non-blocking, so the loop stops once a read returns less than a whole
    // record; every record read on one wake-up gives its own call.
    while (::read(FFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (FOnSignal) FOnSignal(static_cast<int>(info.ssi_signo));
    }
  });
}

TStopSignalWatch::~TStopSignalWatch() {
  FLoop.Unwatch(FWatch);
  ::close(FFd);
}

}  // namespace lumora
