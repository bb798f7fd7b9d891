// lmsim: a headless class of simulated students for tests, demos and load.
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "EpollLoop.h"
#include "HxTlsIdentity.h"
#include "LoopTimer.h"
#include "LumoraVersion.h"
#include "SimArgs.h"
#include "SimClass.h"

namespace {

// Every student holds two sockets; the soft limit (often 1024) is raised to
// the hard one so that a large class fits. Returns the limit in force.
rlim_t RaiseFileLimit() {
  rlimit limit{};
  // If the limit cannot be read, this returns 0, which makes main print its warning.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    // The setrlimit result is not checked; the second getrlimit reports whichever limit actually
    // took effect.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  lmsim::TSimArgs args;
  try {
    // argv[0] is skipped, so only the real arguments are parsed.
    args = lmsim::ParseSimArgs(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& e) {
    std::cerr << "lmsim: " << e.what() << "\n" << lmsim::SimUsage();
    return 2;
  }
  if (args.help) {
    std::cout << lmsim::SimUsage();
    return 0;
  }
  if (args.version) {
    std::cout << lumora::VersionText("lmsim");
    return 0;
  }
  std::vector<lmsim::TAccount> accounts;
  if (!args.accountsFile.empty()) {
    try {
      accounts = lmsim::LoadAccounts(args.accountsFile);
    } catch (const std::exception& e) {
      std::cerr << "lmsim: " << e.what() << "\n";
      return 2;
    }
  }
  const rlim_t files = RaiseFileLimit();
  // Each student needs two sockets, plus 64 spare descriptors. For example, 1000 students need
  // 2064.
  const rlim_t needed = static_cast<rlim_t>(args.students) * 2 + 64;
  // RLIM_INFINITY means there is no limit. A short limit only warns, and the run continues.
  if (files != RLIM_INFINITY && files < needed)
    std::cerr << "lmsim: warning: " << files << " open files allowed, " << needed
              << " wanted; some students will not get in\n";

  // SIGINT and SIGTERM arrive as a readable descriptor on the loop.
  sigset_t stopSignals;
  // The stop signals must be blocked before signalfd is created, so that they queue on the
  // descriptor instead of taking their default action of ending the process.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // If signalfd fails, signalFd is negative and no watch is added.
  const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);

  int status = 0;
  {
    hx::EpollLoop loop;
    bool stopping = false;
    hx::WatchId watch = 0;
    if (signalFd >= 0)
      watch = loop.Watch(signalFd, hx::weRead, [&](int fd, unsigned) {
        signalfd_siginfo info{};
        // The descriptor is non-blocking, so this drains every pending record until a read comes
        // back short.
        while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        stopping = true;
        loop.Stop();
      });

    lmsim::TServerAddress server{args.host, args.messagePort, args.audioPort, args.plain};
    lmsim::TSimClass simClass(server, lmsim::ClassList(accounts, args.students), args.askEvery);
    simClass.StopRequested = [&] { return stopping; };
    simClass.Trust().OnFirstUse = [](const std::string& host, const std::string& fingerprint) {
      std::cout << "lmsim: trusting the class server at " << host << " on first use; its certificate's "
                << "fingerprint is " << hx::FormatFingerprint(fingerprint) << std::endl;
    };
    std::cout << "lmsim: logging in " << args.students << " students to " << args.host << " (messages "
              << args.messagePort << ", audio " << args.audioPort << ", "
              << (args.plain ? "not encrypted" : "encrypted") << ")" << std::endl;
    // An empty source for student 0 means all students share the machine's address.
    std::cout << (lmsim::StudentSource(args.host, 0).empty()
                      ? "lmsim: every student comes from this machine's address; the server admits 64 users from "
                        "one address unless it was started with a higher --max-per-address"
                      : "lmsim: each student comes from a loopback address of its own, 127.2.0.1 on")
              << std::endl;
    const auto start = std::chrono::steady_clock::now();
    const int in = simClass.LoginAll();
    std::printf("lmsim: %d of %d students logged in in %.1f s%s\n", in, args.students, SecondsSince(start),
                args.duration > 0 ? "" : "; Ctrl+C ends the class");
    if (args.live) simClass.FollowLive(args.liveStalled);
    std::fflush(stdout);

    hx::TLoopTimer end;
    if (args.duration > 0) {
      // Fractional seconds become milliseconds; for example, a duration of 2.5 gives 2500 ms.
      end.SetInterval(std::chrono::milliseconds(static_cast<int64_t>(args.duration * 1000)));
      end.OnTimer = [&](hx::TLoopTimer*) { loop.Stop(); };
      end.SetEnabled(true);
    }
    if (!stopping) loop.Run();
    // The timer is disabled in case the loop stopped for another reason while the timer was still
    // pending.
    end.SetEnabled(false);

    // Logging out happens after the loop ends, so the summary covers the whole run.
    simClass.LogoutAll();
    const lmsim::TClassSummary summary = simClass.Summary();
    std::cout << lmsim::FormatSummary(summary) << std::flush;
    status = lmsim::ExitStatus(summary);
    // The watch is removed while the loop still exists, and the descriptor is closed only after
    // the loop's scope has ended.
    if (watch != 0) loop.Unwatch(watch);
  }
  if (signalFd >= 0) ::close(signalFd);
  return status;
}
