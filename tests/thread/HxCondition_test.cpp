// The condition the main thread may wait on: a waiter wakes when the state
// it waits for changes, a limit ends a wait that is not satisfied, and a wait
// on the main thread keeps the loop's messages flowing, so a thread that needs
// a main-thread call before it can change the state is not deadlocked.
#include <gtest/gtest.h>

#include <thread>

#include "EpollLoop.h"
#include "HxCondition.h"
#include "MainLoop.h"
#include "ThreadTestSupport.h"

namespace hx {
namespace {

using namespace hx::test;

// A count that threads lower; the waiters wait for 0.
struct Count {
  std::mutex lock;
  int value = 0;
  THxCondition changed;
  void Lower() {
    {
      std::lock_guard guard(lock);
      --value;
    }
    changed.NotifyAll();
  }
  bool WaitZero(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock);
    return changed.WaitUntil(guard, [&] { return value == 0; }, limit);
  }
};

TEST(Condition, AWaiterWakesWhenTheStateHoldsAndNotBefore) {
  for (const bool withLoop : {false, true}) {
    // With a loop the waiting thread is its main thread.
    std::unique_ptr<EpollLoop> loop = withLoop ? std::make_unique<EpollLoop>() : nullptr;
    Count count;
    count.value = 3;
    std::atomic<int> lowered{0};
    std::thread lowerer([&] {
      for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(20ms);
        ++lowered;
        count.Lower();
      }
    });
    EXPECT_TRUE(count.WaitZero(std::chrono::duration_cast<std::chrono::milliseconds>(kSoon))) << withLoop;
    EXPECT_EQ(lowered.load(), 3) << withLoop;
    lowerer.join();
  }
}

TEST(Condition, ALimitEndsAWaitThatIsNotSatisfied) {
  for (const bool withLoop : {false, true}) {
    std::unique_ptr<EpollLoop> loop = withLoop ? std::make_unique<EpollLoop>() : nullptr;
    Count count;
    count.value = 1;
    EXPECT_FALSE(count.WaitZero(30ms)) << withLoop;
    // A state that already holds needs no notification.
    count.value = 0;
    EXPECT_TRUE(count.WaitZero(0ms)) << withLoop;
  }
}

TEST(Condition, OnTheMainThreadMessagesKeepFlowingWhileItWaits) {
  EpollLoop loop;
  Count count;
  count.value = 1;
  std::atomic<bool> ranOnMain{false};
  // The other thread can only lower the count after a call on the main thread.
  std::thread worker([&] {
    RunOnMainThread([&] { ranOnMain = IsMainThread(); });
    count.Lower();
  });
  EXPECT_TRUE(count.WaitZero(THxCondition::kNoLimit));
  EXPECT_TRUE(ranOnMain.load());
  worker.join();
}

}  // namespace
}  // namespace hx
