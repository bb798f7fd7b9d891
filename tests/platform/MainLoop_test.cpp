// The application message loop: queued calls, the main-thread call, re-entrant
// processing, descriptor watches and timers, on the built-in epoll backend.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EpollLoop.h"

namespace hx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Processes messages until done() holds or the limit passes; true when done.
template <typename Pred>
bool PumpUntil(MainLoop& loop, Pred done, std::chrono::milliseconds limit = 5000ms) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    loop.ProcessMessages(20ms);
  }
  return true;
}

// A connected pair of non-blocking stream sockets, closed at the end.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() {
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd));
  }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void CloseSide(int i) {
    close(fd[i]);
    fd[i] = -1;
  }
};

void Send(int fd, const std::string& text) { ASSERT_EQ(ssize_t(text.size()), write(fd, text.data(), text.size())); }

std::string Drain(int fd) {
  std::string all;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, size_t(n));
  return all;
}

// ---- Queued calls and the main-thread call ------------------------------------

TEST(MainLoopCalls, PostedCallsRunOnTheMainThreadInOrderUntilStop) {
  EpollLoop loop;
  std::vector<int> order;
  std::vector<bool> onMain;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i)
      loop.Post([&, i] {
        order.push_back(i);
        onMain.push_back(loop.IsMainThread());
      });
    loop.Post([&] { loop.Stop(); });
  });
  loop.Run();
  poster.join();
  ASSERT_EQ(100u, order.size());
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(i, order[i]);
    EXPECT_TRUE(onMain[i]);
  }
}

TEST(MainLoopCalls, StopBeforeRunEndsTheNextRunAtOnce) {
  EpollLoop loop;
  loop.Stop();
  auto started = Clock::now();
  loop.Run();
  EXPECT_LT(Clock::now() - started, 2s);
}

TEST(MainLoopCalls, InvokeWaitsForTheMainThreadAndReturnsItsException) {
  EpollLoop loop;
  std::atomic<bool> ranOnMain{false};
  std::promise<std::string> caught;
  std::thread worker([&] {
    EXPECT_TRUE(RunOnMainThread([&] { ranOnMain = IsMainThread(); }));
    // The call has run when RunOnMainThread returns.
    EXPECT_TRUE(ranOnMain.load());
    try {
      RunOnMainThread([] { throw std::runtime_error("boom"); });
      caught.set_value("nothing");
    } catch (const std::runtime_error& e) {
      caught.set_value(e.what());
    }
    PostToMainThread([&] { loop.Stop(); });
  });
  loop.Run();
  worker.join();
  EXPECT_EQ("boom", caught.get_future().get());
}

TEST(MainLoopCalls, InvokeOnTheMainThreadRunsAtOnce) {
  EpollLoop loop;
  int value = 0;
  EXPECT_TRUE(loop.Invoke([&] { value = 1; }));
  EXPECT_EQ(1, value);
  EXPECT_TRUE(RunOnMainThread([&] { value = 2; }));
  EXPECT_EQ(2, value);
}

TEST(MainLoopCalls, DestroyingTheLoopReleasesWaitingCallers) {
  std::atomic<int> result{-1};
  std::atomic<bool> ran{false};
  std::thread worker;
  {
    EpollLoop loop;
    worker = std::thread([&] { result = RunOnMainThread([&] { ran = true; }) ? 1 : 0; });
    auto end = Clock::now() + 10s;
    while (loop.PendingCalls() == 0 && Clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(1u, loop.PendingCalls());
  }
  worker.join();
  EXPECT_EQ(0, result.load());
  EXPECT_FALSE(ran.load());
}

TEST(MainLoopCalls, WithoutALoopTheMainThreadCallRunsInPlace) {
  ASSERT_EQ(nullptr, MainLoop::Current());
  EXPECT_FALSE(HasMainLoop());
  EXPECT_FALSE(IsMainThread());
  std::thread::id ranOn;
  EXPECT_TRUE(RunOnMainThread([&] { ranOn = std::this_thread::get_id(); }));
  EXPECT_EQ(std::this_thread::get_id(), ranOn);
  EXPECT_FALSE(PostToMainThread([] { FAIL() << "posted without a loop"; }));
  EXPECT_FALSE(ProcessMainThreadMessages(10ms));
}

TEST(MainLoopCalls, OnlyOneLoopPerProcess) {
  EpollLoop loop;
  EXPECT_EQ(&loop, MainLoop::Current());
  EXPECT_THROW(EpollLoop second, std::logic_error);
  EXPECT_EQ(&loop, MainLoop::Current());
}

TEST(MainLoopCalls, ProcessMessagesIsReentrantAndKeepsTheOrder) {
  EpollLoop loop;
  std::vector<std::string> seen;
  loop.Post([&] {
    seen.push_back("outer begins");
    // A handler that waits processes the calls queued behind it.
    PumpUntil(loop, [&] { return seen.size() >= 3; });
    seen.push_back("outer ends");
  });
  loop.Post([&] { seen.push_back("second"); });
  loop.Post([&] { seen.push_back("third"); });
  PumpUntil(loop, [&] { return seen.size() >= 4; });
  EXPECT_EQ((std::vector<std::string>{"outer begins", "second", "third", "outer ends"}), seen);
}

TEST(MainLoopCalls, AnExceptionInAPostedCallDoesNotEndTheLoop) {
  EpollLoop loop;
  bool after = false;
  loop.Post([] { throw std::runtime_error("handler failed"); });
  loop.Post([&] { after = true; });
  EXPECT_TRUE(PumpUntil(loop, [&] { return after; }));
}

TEST(MainLoopCalls, ASleepEndsEarlyWhenAnotherThreadPosts) {
  EpollLoop loop;
  std::atomic<bool> ran{false};
  std::thread poster([&] {
    std::this_thread::sleep_for(50ms);
    PostToMainThread([&] { ran = true; });
  });
  auto started = Clock::now();
  // One long sleep: it must end when the call arrives, not after 20 s.
  while (!ran && Clock::now() - started < 20s) loop.ProcessMessages(20s);
  poster.join();
  EXPECT_TRUE(ran);
  EXPECT_LT(Clock::now() - started, 10s);
}

TEST(MainLoopCalls, ProcessMessagesWithNothingToDoSleepsAboutTheLimit) {
  EpollLoop loop;
  auto started = Clock::now();
  EXPECT_FALSE(loop.ProcessMessages(100ms));
  auto took = Clock::now() - started;
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 5s);
}

// ---- Descriptor watches -----------------------------------------------------------

TEST(MainLoopWatch, ReadableDescriptorCallsTheHandlerOnTheMainThread) {
  EpollLoop loop;
  SocketPair pair;
  std::string got;
  bool onMain = false;
  loop.Watch(pair.fd[0], weRead, [&](int fd, unsigned events) {
    EXPECT_TRUE(events & weRead);
    onMain = loop.IsMainThread();
    got += Drain(fd);
  });
  std::thread writer([&] { Send(pair.fd[1], "hello"); });
  writer.join();
  EXPECT_TRUE(PumpUntil(loop, [&] { return got == "hello"; }));
  EXPECT_TRUE(onMain);
}

// The server's pattern: the read watch is off while the connection's read job
// is queued, and on again after the receive, so that a busy connection gives
// The server's pattern: the read watch is off while the connection's read job
// is queued, and on again after the receive, so that a busy connection gives
// one read event per receive and not a storm.
TEST(MainLoopWatch, ReadWatchSwitchedOffGivesNoEventsUntilSwitchedOn) {
  EpollLoop loop;
  SocketPair pair;
  int calls = 0;
  WatchId id = 0;
  id = loop.Watch(pair.fd[0], weRead, [&](int, unsigned) {
    ++calls;
    loop.EnableRead(id, false);  // the read job is queued; nothing is read yet
  });
  Send(pair.fd[1], "x");
  ASSERT_TRUE(PumpUntil(loop, [&] { return calls == 1; }));
  // The bytes are still there, but the watch is off: no more events.
  for (int i = 0; i < 5; ++i) loop.ProcessMessages(10ms);
  EXPECT_EQ(1, calls);
  // Not even the peer's hang-up is reported while the watch wants nothing.
  pair.CloseSide(1);
  for (int i = 0; i < 5; ++i) loop.ProcessMessages(10ms);
  EXPECT_EQ(1, calls);
  // Switched on from another thread (the read job's worker): events resume.
  std::thread([&] { loop.EnableRead(id, true); }).join();
  EXPECT_TRUE(PumpUntil(loop, [&] { return calls == 2; }));
}

// The server's send path: a connection whose socket is full switches on
// write readiness, hears when the peer has made room, and switches it off
// again once its bytes are out; the read part is left as it was.
TEST(MainLoopWatch, WriteWatchReportsRoomOnlyWhileSwitchedOn) {
  EpollLoop loop;
  SocketPair pair;
  int writes = 0, reads = 0;
  WatchId id = loop.Watch(pair.fd[0], weRead, [&](int fd, unsigned events) {
    if (events & weWrite) ++writes;
    if (events & weRead) {
      ++reads;
      Drain(fd);
    }
  });
  // Fill the socket until it takes nothing more.
  std::string chunk(4096, 'z');
  while (::send(pair.fd[0], chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
  }
  std::thread([&] { loop.EnableWrite(id, true); }).join();
  for (int i = 0; i < 5; ++i) loop.ProcessMessages(10ms);
  EXPECT_EQ(0, writes) << "no room yet";
  Drain(pair.fd[1]);
  ASSERT_TRUE(PumpUntil(loop, [&] { return writes > 0; }));
  loop.EnableWrite(id, false);
  const int seen = writes;
  for (int i = 0; i < 5; ++i) loop.ProcessMessages(10ms);
  EXPECT_EQ(seen, writes);
  Send(pair.fd[1], "x");  // reading was never switched off
  EXPECT_TRUE(PumpUntil(loop, [&] { return reads == 1; }));
  loop.Unwatch(id);
}

TEST(MainLoopWatch, HangUpOfThePeerIsReported) {
  EpollLoop loop;
  SocketPair pair;
  unsigned seen = 0;
  std::string got;
  WatchId id = 0;
  id = loop.Watch(pair.fd[0], weRead, [&](int fd, unsigned events) {
    seen |= events;
    got += Drain(fd);
    if (events & weHangUp) loop.Unwatch(id);
  });
  Send(pair.fd[1], "last words");
  pair.CloseSide(1);
  EXPECT_TRUE(PumpUntil(loop, [&] { return (seen & weHangUp) != 0; }));
  EXPECT_EQ("last words", got);
}

TEST(MainLoopWatch, WriteWatchReportsWritableOnlyWhileWanted) {
  EpollLoop loop;
  SocketPair pair;
  int writable = 0;
  WatchId id = 0;
  id = loop.Watch(pair.fd[0], weWrite, [&](int, unsigned events) {
    EXPECT_TRUE(events & weWrite);
    EXPECT_FALSE(events & weRead);
    ++writable;
    loop.SetWatchEvents(id, weRead);  // written what we had; now only read
  });
  EXPECT_TRUE(PumpUntil(loop, [&] { return writable == 1; }));
  for (int i = 0; i < 5; ++i) loop.ProcessMessages(10ms);
  EXPECT_EQ(1, writable);
}

TEST(MainLoopWatch, AWatchEndedByAnEarlierHandlerOfTheSameBatchIsNotCalled) {
  EpollLoop loop;
  SocketPair a, b;
  int calls = 0;
  WatchId first = 0, second = 0;
  // Whichever handler runs first ends the other watch.
  first = loop.Watch(a.fd[0], weRead, [&](int fd, unsigned) {
    ++calls;
    Drain(fd);
    loop.Unwatch(second);
    loop.Unwatch(first);
  });
  second = loop.Watch(b.fd[0], weRead, [&](int fd, unsigned) {
    ++calls;
    Drain(fd);
    loop.Unwatch(first);
    loop.Unwatch(second);
  });
  Send(a.fd[1], "a");
  Send(b.fd[1], "b");
  for (int i = 0; i < 5; ++i) loop.ProcessMessages(20ms);
  EXPECT_EQ(1, calls);
}

TEST(MainLoopWatch, AReusedDescriptorNumberCanBeWatchedAgain) {
  EpollLoop loop;
  auto pair = std::make_unique<SocketPair>();
  loop.Watch(pair->fd[0], weRead, [](int, unsigned) { FAIL() << "old watch fired"; });
  pair.reset();  // closed without Unwatch
  SocketPair fresh;
  int got = 0;
  loop.Watch(fresh.fd[0], weRead, [&](int f, unsigned) {
    ++got;
    Drain(f);
  });
  Send(fresh.fd[1], "x");
  EXPECT_TRUE(PumpUntil(loop, [&] { return got == 1; }));
}

TEST(MainLoopWatch, AHandlerThatProcessesMessagesIsCalledAgainForNewData) {
  // A request handler that waits for a reply on the same socket must see the
  // reply arrive while it waits.
  EpollLoop loop;
  SocketPair pair;
  std::vector<std::string> got;
  bool replied = false;
  loop.Watch(pair.fd[0], weRead, [&](int fd, unsigned) {
    std::string text = Drain(fd);
    if (text.empty()) return;
    got.push_back(text);
    if (text == "request") {
      Send(pair.fd[1], "reply");
      PumpUntil(loop, [&] { return got.size() >= 2; });
      replied = got.size() >= 2;
    }
  });
  Send(pair.fd[1], "request");
  EXPECT_TRUE(PumpUntil(loop, [&] { return replied; }));
  EXPECT_EQ((std::vector<std::string>{"request", "reply"}), got);
}

// ---- Timers ---------------------------------------------------------------------------

TEST(MainLoopTimer, RepeatsUntilStopped) {
  EpollLoop loop;
  int ticks = 0;
  TimerId id = loop.StartTimer(20ms, [&] {
    EXPECT_TRUE(loop.IsMainThread());
    ++ticks;
  });
  EXPECT_TRUE(PumpUntil(loop, [&] { return ticks >= 3; }));
  loop.StopTimer(id);
  int stoppedAt = ticks;
  for (int i = 0; i < 5; ++i) loop.ProcessMessages(20ms);
  EXPECT_EQ(stoppedAt, ticks);
}

TEST(MainLoopTimer, TheFirstTickComesOneIntervalAfterTheStart) {
  EpollLoop loop;
  auto started = Clock::now();
  Clock::time_point firstTick{};
  TimerId id = loop.StartTimer(200ms, [&] {
    if (firstTick == Clock::time_point{}) firstTick = Clock::now();
  });
  EXPECT_TRUE(PumpUntil(loop, [&] { return firstTick != Clock::time_point{}; }));
  loop.StopTimer(id);
  EXPECT_GE(firstTick - started, 190ms);
}

TEST(MainLoopTimer, ATimerIsNotFiredAgainInsideItsOwnHandler) {
  EpollLoop loop;
  int depth = 0, maxDepth = 0, ticks = 0;
  TimerId id = loop.StartTimer(5ms, [&] {
    ++depth;
    ++ticks;
    maxDepth = std::max(maxDepth, depth);
    if (ticks == 1) {
      for (int i = 0; i < 5; ++i) loop.ProcessMessages(10ms);
    }
    --depth;
  });
  EXPECT_TRUE(PumpUntil(loop, [&] { return ticks >= 3; }));
  loop.StopTimer(id);
  EXPECT_EQ(1, maxDepth);
}

TEST(MainLoopTimer, StartedFromAnotherThreadWakesTheSleepingLoop) {
  EpollLoop loop;
  std::atomic<bool> fired{false};
  std::thread starter([&] {
    std::this_thread::sleep_for(30ms);
    loop.StartTimer(10ms, [&] { fired = true; });
  });
  auto started = Clock::now();
  while (!fired && Clock::now() - started < 20s) loop.ProcessMessages(20s);
  starter.join();
  EXPECT_TRUE(fired);
  EXPECT_LT(Clock::now() - started, 10s);
}

}  // namespace
}  // namespace hx
