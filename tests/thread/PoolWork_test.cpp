// The thread pool: submission order, cancelling by key, stopping and
// restarting.
#include "PoolWork.h"

#include <gtest/gtest.h>

#include "EpollLoop.h"
#include "ThreadTestSupport.h"

namespace hx {
namespace {

using namespace hx::test;

// Builds a unit that only records text. The log is captured by reference, so it must outlive every
// unit that may still run.
TWorkEvent Append(Log& log, std::string text) {
  return [&log, text](THXThread*, Variant&, const TWorkObject&) { log.Add(text); };
}

// Builds a unit that records its text and then blocks at the gate until Open. This keeps a worker
// busy for as long as a test needs.
TWorkEvent Hold(Gate& gate, Log& log, std::string text) {
  return [&gate, &log, text](THXThread*, Variant&, const TWorkObject&) {
    log.Add(text);
    gate.Pass();
  };
}

// Two workers, both busy; the next three units wait in the queue and run in
// submission order as soon as one worker is free.
TEST(PooledWork, WithBothWorkersBusyTheQueuedUnitsRunInSubmissionOrder) {
  TPooledWork pool(2);
  pool.Start();
  Gate first, second;
  Log log;
  pool.ThrowWork(nullptr, Variant(), false, nullptr, Hold(first, log, "1"));
  pool.ThrowWork(nullptr, Variant(), false, nullptr, Hold(second, log, "2"));
  // Both workers are held before the next three units are thrown, so a QueueCount of 3 shows that
  // none of those units was started.
  ASSERT_TRUE(first.WaitForWaiting(1));
  ASSERT_TRUE(second.WaitForWaiting(1));
  for (const char* name : {"3", "4", "5"}) pool.ThrowWork(nullptr, Variant(), false, nullptr, Append(log, name));
  EXPECT_EQ(3u, pool.QueueCount());
  first.Open();  // one worker is free; the other stays busy
  ASSERT_TRUE(log.WaitForSize(5));
  auto entries = log.Entries();
  // The first two entries are "1" and "2", logged before their gates. With one worker freed, the
  // last three entries must be 3, 4 and 5 in that order.
  EXPECT_EQ((std::vector<std::string>{"3", "4", "5"}), std::vector<std::string>(entries.begin() + 2, entries.end()));
  // Opening the second gate lets the other worker finish before the pool is destroyed.
  second.Open();
}

TEST(PooledWork, UnitsRunOnPoolWorkersNotOnTheCaller) {
  TPooledWork pool(3);
  pool.Start();
  Log log;
  std::atomic<int> onCaller{0};
  std::atomic<int> noWorker{0};
  auto caller = std::this_thread::get_id();
  for (int i = 0; i < 100; ++i) {
    // Each of the 100 units checks that it runs off the caller's thread and is given a non-null
    // worker thread.
    pool.ThrowWork(nullptr, Variant(), false, nullptr, [&](THXThread* thread, Variant&, const TWorkObject&) {
      if (std::this_thread::get_id() == caller) ++onCaller;
      if (!thread) ++noWorker;
      log.Add("x");
    });
  }
  ASSERT_TRUE(log.WaitForSize(100));
  EXPECT_EQ(0, onCaller.load());
  EXPECT_EQ(0, noWorker.load());
  EXPECT_EQ(3u, pool.WorkerCount());
}

TEST(PooledWork, CancelWorkRemovesOnlyQueuedUnitsOfThatKey) {
  Tracked::alive = 0;
  TPooledWork pool(1);
  pool.Start();
  Gate gate;
  Log log;
  int a = 0, b = 0;
  pool.ThrowWork(&a, Variant(), false, nullptr, Hold(gate, log, "a running"));
  ASSERT_TRUE(gate.WaitForWaiting(1));
  // The true flag hands the new Tracked to the pool, which frees it when the unit has run or is
  // dropped.
  pool.ThrowWork(&a, Variant(), true, new Tracked, Append(log, "a1"));
  pool.ThrowWork(&b, Variant(), true, new Tracked, Append(log, "b1"));
  pool.ThrowWork(&a, Variant(), true, new Tracked, Append(log, "a2"));
  pool.ThrowWork(&b, Variant(), true, new Tracked, Append(log, "b2"));
  // Only a1 and a2 leave the queue. The unit of &a that is already running stays blocked at the
  // gate.
  pool.CancelWork(&a);
  EXPECT_EQ(2u, pool.QueueCount());
  EXPECT_EQ(2, Tracked::alive.load());  // the cancelled units' objects are freed
  gate.Open();
  ASSERT_TRUE(log.WaitForSize(3));
  EXPECT_EQ((std::vector<std::string>{"a running", "b1", "b2"}), log.Entries());
  // The b units' objects are freed after those units run, so the count eventually falls to 0.
  EXPECT_TRUE(Eventually([] { return Tracked::alive == 0; }));
}

TEST(PooledWork, WorkIsDroppedWhileInactiveAndTheObjectFreed) {
  Tracked::alive = 0;
  TPooledWork pool(2);
  Log log;
  // Units thrown before Start or after StopWork are neither queued nor run. Their owned objects
  // are still freed at once, so alive stays 0 and the log stays empty.
  pool.ThrowWork(nullptr, Variant(), true, new Tracked, Append(log, "before start"));
  pool.Start();
  pool.StopWork();
  pool.ThrowWork(nullptr, Variant(), true, new Tracked, Append(log, "after stop"));
  pool.ThrowSyncWork(nullptr, Variant(), true, new Tracked, Append(log, "sync after stop"));
  EXPECT_EQ(0, Tracked::alive.load());
  EXPECT_EQ(0u, log.Size());
}

TEST(PooledWork, StopWorkFreesTheQueueAndTheRunningUnitFinishes) {
  Tracked::alive = 0;
  Gate gate;
  Log log;
  {
    TPooledWork pool(1);
    pool.Start();
    pool.ThrowWork(nullptr, Variant(), false, nullptr, Hold(gate, log, "running"));
    ASSERT_TRUE(gate.WaitForWaiting(1));
    pool.ThrowWork(nullptr, Variant(), true, new Tracked, Append(log, "queued"));
    // StopWork returns while the held unit is still blocked, so it does not wait for running
    // units. It empties the queue and frees the queued unit's object.
    pool.StopWork();
    EXPECT_FALSE(pool.Active());
    EXPECT_EQ(0u, pool.QueueCount());
    EXPECT_EQ(0, Tracked::alive.load());
    gate.Open();
  }
  // The pool is destroyed after gate.Open, and only the unit that was running ever logs.
  EXPECT_EQ((std::vector<std::string>{"running"}), log.Entries());
}

TEST(PooledWork, CanBeStartedAgainAndKeepsItsSizeWhileActive) {
  TPooledWork pool(2);
  pool.Start();
  pool.SetPoolSize(5);  // ignored while active
  EXPECT_EQ(2, pool.PoolSize());
  pool.StopWork();
  pool.SetPoolSize(3);
  pool.Start();
  // The size set while stopped takes effect on the restart: three workers.
  EXPECT_EQ(3u, pool.WorkerCount());
  Log log;
  pool.ThrowWork(nullptr, Variant(), false, nullptr, Append(log, "again"));
  EXPECT_TRUE(log.WaitForSize(1));
}

TEST(PooledWork, SynchronizedUnitsRunOnTheMainThread) {
  EpollLoop loop;
  TPooledWork pool(2);
  pool.Start();
  std::atomic<int> onMain{0};
  for (int i = 0; i < 5; ++i) {
    // Each synchronised unit must find itself on the loop's main thread and still be given a
    // non-null thread. Eventually pumps the loop so the posted units can run.
    pool.ThrowSyncWork(nullptr, Variant(), false, nullptr, [&](THXThread* thread, Variant&, const TWorkObject&) {
      if (loop.IsMainThread() && thread) ++onMain;
    });
  }
  EXPECT_TRUE(Eventually([&] { return onMain == 5; }));
}

TEST(PooledWork, ManySubmittersNoUnitIsLost) {
  TPooledWork pool(3);
  pool.Start();
  std::atomic<int> ran{0};
  auto submit = [&] {
    for (int i = 0; i < 500; ++i)
      pool.ThrowWork(nullptr, Variant(), false, nullptr, [&](THXThread*, Variant&, const TWorkObject&) { ++ran; });
  };
  // Two threads each throw 500 units at once, and the counter must reach 2 × 500 = 1000.
  std::thread a(submit), b(submit);
  a.join();
  b.join();
  EXPECT_TRUE(Eventually([&] { return ran == 1000; }));
}

}  // namespace
}  // namespace hx
