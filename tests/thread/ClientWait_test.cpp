// The reply waiter and the delay routine.
#include "ClientWait.h"

#include <gtest/gtest.h>

#include "EpollLoop.h"
#include "ThreadTestSupport.h"
#include "WaitTimer.h"

namespace hx {
namespace {

using namespace hx::test;

// A signal delivered between Prepare and Wait is kept, so Wait returns completed without using its
// 5000 ms limit. Afterwards both Waiting and Armed read false, so each wait needs a fresh Prepare.
TEST(WaitThread, SignalBeforeTheWaitReturnsCompletedAtOnce) {
  TWaitThread waiter;
  ASSERT_TRUE(waiter.Prepare());
  EXPECT_TRUE(waiter.Armed());
  waiter.Signal("early", 1);
  auto started = Clock::now();
  EXPECT_EQ(wrCompleted, waiter.Wait(5000));
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_FALSE(waiter.Waiting());
  EXPECT_FALSE(waiter.Armed());
}

// The replier sleeps 50 ms so the signal arrives while this thread is already inside Wait. The
// text and code given to Signal are read back once the wait has completed.
TEST(WaitThread, SignalFromAnotherThreadCompletesTheWait) {
  TWaitThread waiter;
  waiter.Prepare();
  std::thread replier([&] {
    std::this_thread::sleep_for(50ms);
    waiter.Signal("reply", 7);
  });
  EXPECT_EQ(wrCompleted, waiter.Wait(10000));
  replier.join();
  EXPECT_EQ("reply", waiter.Text());
  EXPECT_EQ(7, waiter.Code());
}

// Abort stores its text the same way Signal does. The abort flag is expected to read false once
// Wait has returned.
TEST(WaitThread, AbortDuringTheWaitReturnsAborted) {
  TWaitThread waiter;
  waiter.Prepare();
  std::thread aborter([&] {
    std::this_thread::sleep_for(50ms);
    waiter.Abort("gone", 3);
  });
  EXPECT_EQ(wrAborted, waiter.Wait(0));  // no limit: only the abort ends it
  aborter.join();
  EXPECT_EQ("gone", waiter.Text());
  EXPECT_FALSE(waiter.Aborted());  // cleared after the wait
}

// Reset on a waiter that was never prepared must leave it usable: the empty signal after Prepare
// still completes the wait.
TEST(WaitThread, ResetBeforePrepareDoesNotAffectTheNextWait) {
  TWaitThread waiter;
  waiter.Reset();
  waiter.Prepare();
  waiter.Signal("", 0);
  EXPECT_EQ(wrCompleted, waiter.Wait(1000));
}

// Each case pairs a limit with the least time the time-out may take. The upper bound adds 5 s of
// slack for a loaded machine.
TEST(WaitThread, TimesOutAfterTheLimitInFiftyMillisecondSlices) {
  struct Case {
    int limit;
    std::chrono::milliseconds least;
  };
  // For 300, six slices of 50 ms make 300 ms, checked against 280 ms, which leaves 20 ms of slack.
  const Case cases[] = {{300, 280ms}, {120, 90ms}};  // 120 counts two whole slices: 100 ms
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    TWaitThread waiter;
    waiter.Prepare();
    auto started = Clock::now();
    EXPECT_EQ(wrTimedOut, waiter.Wait(c.limit));
    auto took = Clock::now() - started;
    EXPECT_GE(took, c.least);
    EXPECT_LT(took, c.least + 5s);
    // TimeLimit reports the limit the last wait was given.
    EXPECT_EQ(c.limit, waiter.TimeLimit());
  }
}

// The first wait records 100 ms. The second passes 0, which reuses that 100 ms instead of waiting
// without a limit, so it still ends in a time-out well under 5 s.
TEST(WaitThread, ALimitOfZeroKeepsThePreviousOne) {
  TWaitThread waiter;
  waiter.Prepare();
  EXPECT_EQ(wrTimedOut, waiter.Wait(100));
  waiter.Prepare();
  auto started = Clock::now();
  EXPECT_EQ(wrTimedOut, waiter.Wait(0));
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(100, waiter.TimeLimit());
}

// The 10 ms timer must fire at least twice during the roughly 100 ms before the reply, which needs
// Wait to keep processing loop messages. The reply is itself posted to the main thread, so a Wait
// that blocked the loop would never see it.
TEST(WaitThread, OnTheMainThreadMessagesKeepFlowingAndTheReplyIsReadDuringTheWait) {
  EpollLoop loop;
  TWaitThread waiter;
  std::atomic<int> handled{0};
  TimerId tick = loop.StartTimer(10ms, [&] { ++handled; });
  waiter.Prepare();
  std::thread reader([&] {
    std::this_thread::sleep_for(100ms);
    // The reply is delivered on the main thread, as the socket events are.
    PostToMainThread([&] { waiter.Signal("reply", 0); });
  });
  EXPECT_EQ(wrCompleted, waiter.Wait(10000));
  reader.join();
  loop.StopTimer(tick);
  EXPECT_GE(handled.load(), 2);
}

// While the first wait is armed, a second Prepare from another thread blocks. After 100 ms
// secondArmed is still false, and it turns true only after the main thread's wait has completed.
TEST(WaitThread, ASecondPrepareWaitsUntilTheFirstWaitHasEnded) {
  TWaitThread waiter;
  waiter.Prepare();
  std::atomic<bool> secondArmed{false};
  std::thread second([&] {
    waiter.Prepare();
    secondArmed = true;
    waiter.Signal("", 0);
    EXPECT_EQ(wrCompleted, waiter.Wait(1000));
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(secondArmed.load());
  waiter.Signal("", 0);
  EXPECT_EQ(wrCompleted, waiter.Wait(1000));
  second.join();
  EXPECT_TRUE(secondArmed.load());
}

// BeginBlockingWait sets the waiting state without a limit. A later Signal or Abort clears Waiting
// and sets the outcome, which is read through StateResult and Aborted rather than a Wait return
// value.
TEST(WaitThread, BlockingWaitIsEndedBySignalOrAbort) {
  TWaitThread waiter;
  waiter.Prepare();
  EXPECT_EQ(wrTimedOut, waiter.Wait(50));  // a time-out leaves the state pending
  EXPECT_EQ(wrPending, waiter.StateResult());
  waiter.BeginBlockingWait();
  EXPECT_TRUE(waiter.Waiting());
  waiter.Signal("", 0);
  EXPECT_FALSE(waiter.Waiting());
  EXPECT_EQ(wrCompleted, waiter.StateResult());
  waiter.BeginBlockingWait();
  waiter.Abort("", 0);
  EXPECT_FALSE(waiter.Waiting());
  EXPECT_TRUE(waiter.Aborted());
}

TEST(WaitThread, DestroyingAbortsAWaitInProgress) {
  auto waiter = std::make_unique<TWaitThread>();
  waiter->Prepare();
  std::atomic<int> result{-1};
  // Wait(0) has no limit, so only the destruction can end this wait. Eventually makes sure the
  // thread is inside Wait before the reset.
  std::thread waiting([&] { result = waiter->Wait(0); });
  ASSERT_TRUE(Eventually([&] { return waiter->Waiting(); }));
  waiter.reset();  // returns only after the waiting thread has left Wait
  waiting.join();
  EXPECT_EQ(wrAborted, result.load());
}

// Delay returns false when its full 100 ms pass, with 95 ms allowing for timer slack. It returns
// true as soon as the test callback holds, here about 30 ms into a 10000 ms limit.
TEST(Delay, WaitsTheTimeOrUntilTheTestHolds) {
  auto started = Clock::now();
  EXPECT_FALSE(Delay(100));
  EXPECT_GE(Clock::now() - started, 95ms);

  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    flag = true;
  });
  started = Clock::now();
  EXPECT_TRUE(Delay(10000, [&] { return flag.load(); }));
  EXPECT_LT(Clock::now() - started, 5s);
  setter.join();
}

// The message is posted before Delay starts. ran being true afterwards shows that Delay processed
// main-loop messages while still taking its full time.
TEST(Delay, OnTheMainThreadProcessesMessagesMeanwhile) {
  EpollLoop loop;
  std::atomic<bool> ran{false};
  std::thread poster([&] { PostToMainThread([&] { ran = true; }); });
  poster.join();
  auto started = Clock::now();
  EXPECT_FALSE(Delay(100));
  EXPECT_TRUE(ran);
  EXPECT_GE(Clock::now() - started, 95ms);
}

}  // namespace
}  // namespace hx
