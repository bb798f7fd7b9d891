// The message loop on Qt's event loop: queued and main-thread calls from other
// threads, descriptor watches with the read and write parts switched off and on,
// hang-ups, timers and bounded waits.
#include "QtLoop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>

#include <atomic>
#include <thread>

namespace hx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test gets a fresh QCoreApplication, a QtLoop on it and a connected pair of non-blocking
// sockets; the loop watches fds_[0] and the test writes to or closes fds_[1] as the peer.
class QtLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_));
  }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }

  // Processes messages in 20 ms slices until done() holds, so a check runs at least every 20 ms;
  // false when the limit passes first.
  template <typename Pred>
  bool PumpUntil(Pred done, std::chrono::milliseconds limit = 5000ms) {
    auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= end) return false;
      loop_.ProcessMessages(20ms);
    }
    return true;
  }

  // argc_ and argv_ come before app_ because members are built in declaration order and
  // QCoreApplication keeps references to them for its whole life.
  int argc_ = 1;
  char name_[8] = "qtloop";
  char* argv_[2] = {name_, nullptr};
  QCoreApplication app_{argc_, argv_};
  // Declared after app_, so the loop is destroyed before the application it runs on.
  QtLoop loop_;
  // A side closed by a test is set to -1 so TearDown does not close it twice.
  int fds_[2] = {-1, -1};
};

TEST_F(QtLoopTest, CallsFromOtherThreadsRunOnTheGuiThreadInOrder) {
  std::vector<int> order;
  std::atomic<bool> invoked{false};
  std::thread worker([&] {
    // Both posts are queued before the worker blocks in RunOnMainThread, so the main thread runs 1
    // and 2 before 3.
    PostToMainThread([&] { order.push_back(1); });
    PostToMainThread([&] { order.push_back(2); });
    EXPECT_TRUE(RunOnMainThread([&] {
      EXPECT_TRUE(IsMainThread());
      order.push_back(3);
    }));
    invoked = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return invoked.load(); }));
  worker.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(QtLoopTest, ReadWatchCanBeSwitchedOffAndOn) {
  int reads = 0;
  unsigned last = 0;
  WatchId id = loop_.Watch(fds_[0], weRead, [&](int fd, unsigned events) {
    last = events;
    char buffer[64];
    if (events & weRead) {
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
      ++reads;
    }
  });
  ASSERT_EQ(1, write(fds_[1], "x", 1));
  EXPECT_TRUE(PumpUntil([&] { return reads == 1; }));

  loop_.EnableRead(id, false);
  ASSERT_EQ(1, write(fds_[1], "y", 1));
  // The 200 ms wait gives a read event time to arrive if the switch-off did not hold.
  loop_.ProcessMessages(200ms);
  EXPECT_EQ(reads, 1) << "no read event while the read watch is off";

  loop_.EnableRead(id, true);
  EXPECT_TRUE(PumpUntil([&] { return reads == 2; }));

  // Closing the peer must reach the handler as weHangUp once reading is on again.
  close(fds_[1]);
  fds_[1] = -1;
  EXPECT_TRUE(PumpUntil([&] { return (last & weHangUp) != 0; }));
  loop_.Unwatch(id);
}

TEST_F(QtLoopTest, WriteWatchReportsRoomOnlyWhileSwitchedOn) {
  int writes = 0, reads = 0;
  auto drain = [](int fd) {
    char buffer[65536];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
  };
  WatchId id = loop_.Watch(fds_[0], weRead, [&](int fd, unsigned events) {
    if (events & weWrite) ++writes;
    if (events & weRead) {
      ++reads;
      drain(fd);
    }
  });
  char chunk[4096] = {};
  // The socket is non-blocking, so writing stops when its buffer is full rather than blocking.
  while (write(fds_[0], chunk, sizeof chunk) > 0) {
  }
  // Switched on from another thread, as a worker would do on the send path.
  std::thread([&] { loop_.EnableWrite(id, true); }).join();
  loop_.ProcessMessages(100ms);
  EXPECT_EQ(writes, 0) << "no room yet";
  drain(fds_[1]);
  EXPECT_TRUE(PumpUntil([&] { return writes > 0; }));
  loop_.EnableWrite(id, false);
  const int seen = writes;
  loop_.ProcessMessages(100ms);
  EXPECT_EQ(writes, seen);
  ASSERT_EQ(1, write(fds_[1], "x", 1));
  EXPECT_TRUE(PumpUntil([&] { return reads == 1; }));
  loop_.Unwatch(id);
}

TEST_F(QtLoopTest, TimersRepeatUntilStopped) {
  int fired = 0;
  TimerId id = loop_.StartTimer(10ms, [&] { ++fired; });
  EXPECT_TRUE(PumpUntil([&] { return fired >= 3; }));
  loop_.StopTimer(id);
  int seen = fired;
  loop_.ProcessMessages(100ms);
  EXPECT_EQ(fired, seen);
}

TEST_F(QtLoopTest, ProcessMessagesWaitsAtMostTheLimitAndWakesEarly) {
  auto start = Clock::now();
  EXPECT_FALSE(loop_.ProcessMessages(100ms));
  EXPECT_GE(Clock::now() - start, 90ms);

  std::thread poster([] {
    std::this_thread::sleep_for(50ms);
    PostToMainThread([] {});
  });
  start = Clock::now();
  bool any = false;
  while (!any && Clock::now() - start < 10s) any = loop_.ProcessMessages(10s);
  poster.join();
  EXPECT_TRUE(any);
  EXPECT_LT(Clock::now() - start, 5s) << "a posted call wakes the wait";
}

TEST_F(QtLoopTest, RunEndsWithStopFromAnotherThread) {
  std::thread stopper([this] {
    std::this_thread::sleep_for(50ms);
    loop_.Stop();
  });
  // Blocks until the stopper thread calls Stop about 50 ms later; the test passes by returning.
  loop_.Run();
  stopper.join();
}

}  // namespace
}  // namespace hx
