// The single-thread manager and the server's hand-out of it with its pool.
#include "SingleThread.h"

#include <gtest/gtest.h>

#include <set>

#include "EpollLoop.h"
#include "ThreadTestSupport.h"

namespace hx {
namespace {

using namespace hx::test;

// Builds a unit that only records text into a log, which must outlive the unit.
TWorkEvent Append(Log& log, std::string text) {
  return [&log, text](THXThread*, Variant&, const TWorkObject&) { log.Add(text); };
}

// Builds a unit that records text and then blocks at the gate until it is opened.
TWorkEvent Hold(Gate& gate, Log& log, std::string text) {
  return [&gate, &log, text](THXThread*, Variant&, const TWorkObject&) {
    log.Add(text);
    gate.Pass();
  };
}

// Restores the process-wide pool settings after a test that changes them.
struct PoolSettings {
  // The current settings are captured at construction and written back by the destructor. Declared
  // before the manager in each test, it is destroyed after that manager.
  bool pooling = SingleWorkPooling.load();
  int max = SingleWorkPoolMax.load();
  ~PoolSettings() {
    SingleWorkPooling = pooling;
    SingleWorkPoolMax = max;
  }
};

// ---- TSingleWork --------------------------------------------------------------------------

TEST(SingleWork, RunsUnitsOnItsOwnWorkerInSubmissionOrder) {
  TSingleWork work;
  work.Start();
  Log log;
  std::atomic<THXThread*> seen{nullptr};
  std::atomic<bool> sameThread{true};
  for (int i = 0; i < 50; ++i) {
    // Each unit carries its index in the Variant, so the log order reveals the run order.
    work.ThrowWork(nullptr, Variant(int32_t{i}), false, nullptr, [&](THXThread* thread, Variant& data, const TWorkObject&) {
      THXThread* first = nullptr;
      // When seen is already set, compare_exchange_strong fails and loads the stored thread into
      // first. So each later unit is compared with the first thread that ran.
      if (!seen.compare_exchange_strong(first, thread) && first != thread) sameThread = false;
      log.Add(std::to_string(data.AsInteger()));
    });
  }
  ASSERT_TRUE(log.WaitForSize(50));
  auto entries = log.Entries();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(std::to_string(i), entries[i]);
  EXPECT_TRUE(sameThread);
  // That single thread must be the one Worker() hands out.
  EXPECT_EQ(work.Worker().get(), seen.load());
}

TEST(SingleWork, UnitsThrownBeforeStartWaitForIt) {
  TSingleWork work;
  Log log;
  work.ThrowWork(nullptr, Variant(), false, nullptr, Append(log, "a"));
  // The 20 ms sleep would let a running worker pick the unit up. A QueueCount of 1 shows the unit
  // is held until Start.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(0u, log.Size());
  EXPECT_EQ(1u, work.QueueCount());
  work.Start();
  EXPECT_TRUE(log.WaitForSize(1));
}

TEST(SingleWork, AnIdleWorkerIsWokenByTheNextUnit) {
  TSingleWork work;
  work.Start();
  Log log;
  for (int round = 0; round < 20; ++round) {
    // Each round first waits for the worker to park, so every one of the twenty ThrowWork calls
    // has to wake a sleeping worker.
    ASSERT_TRUE(Eventually([&] { return work.Worker()->Parked(); }));
    work.ThrowWork(nullptr, Variant(), false, nullptr, Append(log, "x"));
    ASSERT_TRUE(log.WaitForSize(round + 1));
  }
}

TEST(SingleWork, StopWorkLetsTheRunningUnitFinishAndDropsTheRest) {
  Tracked::alive = 0;
  Gate gate;
  Log log;
  {
    TSingleWork work;
    work.Start();
    work.ThrowWork(nullptr, Variant(), false, nullptr, Hold(gate, log, "running"));
    ASSERT_TRUE(gate.WaitForWaiting(1));
    work.ThrowWork(nullptr, Variant(), true, new Tracked, Append(log, "queued"));
    // StopWork returns while the running unit is still blocked at the gate. It drops the queued
    // unit and clears Worker.
    work.StopWork();
    EXPECT_TRUE(work.Stopped());
    EXPECT_TRUE(work.IsStopped());
    EXPECT_EQ(nullptr, work.Worker());
    // Refused after the stop; the owned object is freed at once.
    work.ThrowWork(nullptr, Variant(), true, new Tracked, Append(log, "late"));
    work.ThrowSyncWork(nullptr, Variant(), true, new Tracked, Append(log, "late sync"));
    EXPECT_EQ(1, Tracked::alive.load());
    gate.Open();
  }
  EXPECT_EQ((std::vector<std::string>{"running"}), log.Entries());
  // By the end of the scope every owned object is freed, and the log holds only the unit that was
  // running at the stop.
  EXPECT_EQ(0, Tracked::alive.load());
}

TEST(SingleWork, CancelWorkFreesEveryQueuedUnitWhateverItsKey) {
  Tracked::alive = 0;
  Gate gate;
  Log log;
  TSingleWork work;
  work.Start();
  int keyA = 0, keyB = 0;
  work.ThrowWork(&keyA, Variant(), false, nullptr, Hold(gate, log, "running"));
  ASSERT_TRUE(gate.WaitForWaiting(1));
  work.ThrowWork(&keyA, Variant(), true, new Tracked, Append(log, "a"));
  work.ThrowWork(&keyB, Variant(), true, new Tracked, Append(log, "b"));
  // Cancelling with keyA still empties the whole queue, keyB's unit included, as a QueueCount of 0
  // and alive of 0 show. The running unit is not touched.
  work.CancelWork(&keyA);
  EXPECT_EQ(0u, work.QueueCount());
  EXPECT_EQ(0, Tracked::alive.load());
  // The work still accepts and runs units after a cancel.
  work.ThrowWork(&keyB, Variant(), false, nullptr, Append(log, "after"));
  gate.Open();
  ASSERT_TRUE(log.WaitForSize(2));
  EXPECT_EQ((std::vector<std::string>{"running", "after"}), log.Entries());
}

TEST(SingleWork, RunWorkIsTheVeryNextUnit) {
  Gate gate;
  Log log;
  TSingleWork work;
  work.Start();
  work.ThrowWork(nullptr, Variant(), false, nullptr, Hold(gate, log, "running"));
  ASSERT_TRUE(gate.WaitForWaiting(1));
  work.ThrowWork(nullptr, Variant(), false, nullptr, Append(log, "queued"));
  // RunWork places its unit ahead of the queued one. After the gate opens, the order is running,
  // straight, queued.
  work.RunWork(nullptr, Variant(), false, nullptr, Append(log, "straight"));
  gate.Open();
  ASSERT_TRUE(log.WaitForSize(3));
  EXPECT_EQ((std::vector<std::string>{"running", "straight", "queued"}), log.Entries());
  // To an idle worker it goes at once.
  ASSERT_TRUE(Eventually([&] { return work.Worker()->Parked(); }));
  work.RunWork(nullptr, Variant(), false, nullptr, Append(log, "idle"));
  EXPECT_TRUE(log.WaitForSize(4));
}

TEST(SingleWork, SynchronizedWorkRunsOnTheMainThreadWhileTheCallerWaits) {
  EpollLoop loop;
  Tracked::alive = 0;
  TSingleWork work;
  work.Start();
  std::atomic<bool> onMain{false};
  std::atomic<bool> returned{false};
  THXThread* worker = work.Worker().get();
  std::thread caller([&] {
    // The caller thread blocks in ThrowSyncWork until the unit has run on the main thread.
    // Meanwhile Eventually, on the main thread, pumps the loop so that call can complete.
    work.ThrowSyncWork(nullptr, Variant(), true, new Tracked, [&](THXThread* thread, Variant&, const TWorkObject&) {
      // The unit runs on the main thread yet must be handed the work's own worker as its thread.
      onMain = loop.IsMainThread() && thread == worker;
    });
    returned = true;
  });
  EXPECT_TRUE(Eventually([&] { return returned.load(); }));
  caller.join();
  EXPECT_TRUE(onMain);
  EXPECT_EQ(0, Tracked::alive.load());  // freed once

  Tracked kept;
  bool ran = false;
  // Called from the main thread itself, ThrowSyncWork has run the unit before returning, so ran is
  // set without pumping the loop. With the owned flag false, kept is not freed.
  work.ThrowSyncWork(nullptr, Variant(), false, &kept, [&](THXThread*, Variant&, const TWorkObject&) { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(1, Tracked::alive.load());  // not owned: not freed
}

TEST(SingleWork, DestroyedFromItsOwnUnit) {
  Log log;
  auto* work = new TSingleWork;
  work->Start();
  std::weak_ptr<TSingleThread> worker = work->Worker();
  // The unit deletes the very work that is running it and then keeps going to log. The worker must
  // still end, which shows as the weak_ptr expiring.
  work->ThrowWork(nullptr, Variant(), false, nullptr, [&](THXThread*, Variant&, const TWorkObject&) {
    delete work;
    log.Add("deleted");
  });
  ASSERT_TRUE(log.WaitForSize(1));
  EXPECT_TRUE(Eventually([&] { return worker.expired(); }));
}

// ---- TSingleWorkMgr -------------------------------------------------------------------------

TEST(SingleWorkMgr, ReleasedIdleWorksAreReusedWithAnEmptyQueue) {
  PoolSettings restore;
  SingleWorkPooling = true;
  SingleWorkPoolMax = 20;
  TSingleWorkMgr manager;
  EXPECT_TRUE(manager.Pooling());
  EXPECT_EQ(20, manager.PoolMax());
  // With pooling on, AcquireWork hands out a work marked Pooled.
  auto work = manager.AcquireWork();
  EXPECT_TRUE(work->Pooled());
  TSingleWork* first = work.get();
  Log log;
  work->ThrowWork(nullptr, Variant(), false, nullptr, Append(log, "one"));
  ASSERT_TRUE(log.WaitForSize(1));
  // The worker is parked before the release, so the work goes straight into the pool and PoolCount
  // becomes 1.
  ASSERT_TRUE(Eventually([&] { return work->Worker()->Parked(); }));
  manager.ReleaseWork(std::move(work));
  EXPECT_EQ(1u, manager.PoolCount());

  auto again = manager.AcquireWork();
  // The next AcquireWork returns that same object, takes it out of the pool and clears Released.
  EXPECT_EQ(first, again.get());
  EXPECT_FALSE(again->Released());
  EXPECT_EQ(0u, manager.PoolCount());
  again->ThrowWork(nullptr, Variant(), false, nullptr, Append(log, "two"));
  EXPECT_TRUE(log.WaitForSize(2));
  manager.ReleaseWork(std::move(again));
}

// A work released while its worker runs a unit goes back to the pool only
// after that unit; the units queued behind it never run, and are freed when
// the work is handed out again.
TEST(SingleWorkMgr, ABusyWorkGoesBackAfterItsUnitAndItsQueueNeverRuns) {
  PoolSettings restore;
  SingleWorkPooling = true;
  SingleWorkPoolMax = 20;
  Tracked::alive = 0;
  Gate gate;
  Log log;
  TSingleWorkMgr manager;
  auto work = manager.AcquireWork();
  TSingleWork* raw = work.get();
  work->ThrowWork(nullptr, Variant(), false, nullptr, Hold(gate, log, "running"));
  ASSERT_TRUE(gate.WaitForWaiting(1));
  work->ThrowWork(nullptr, Variant(), true, new Tracked, Append(log, "queued 1"));
  work->ThrowWork(nullptr, Variant(), true, new Tracked, Append(log, "queued 2"));
  // The work is released while its worker is held. It is marked Released but stays out of the
  // pool, with PoolCount 0, until its unit ends.
  manager.ReleaseWork(std::move(work));
  EXPECT_TRUE(raw->Released());
  EXPECT_EQ(0u, manager.PoolCount());
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return manager.PoolCount() == 1; }));
  std::this_thread::sleep_for(20ms);
  // Once the gate opens, the work reaches the pool. A further 20 ms later, the two queued units
  // still have not run and both their objects are alive.
  EXPECT_EQ((std::vector<std::string>{"running"}), log.Entries());
  EXPECT_EQ(2, Tracked::alive.load());

  auto reused = manager.AcquireWork();
  EXPECT_EQ(raw, reused.get());
  // Handing the work out again frees the two objects left from its old queue.
  EXPECT_EQ(0, Tracked::alive.load());
  reused->ThrowWork(nullptr, Variant(), false, nullptr, Append(log, "next user"));
  ASSERT_TRUE(log.WaitForSize(2));
  EXPECT_EQ((std::vector<std::string>{"running", "next user"}), log.Entries());
  manager.ReleaseWork(std::move(reused));
}

// A busy work given back while its worker finishes the unit in the middle of
// the release: the release pauses between its two steps until the worker has
// parked (or a while has passed). Whatever the worker saw there, the work
// must reach the pool; a worker that sees the work released before it is
// recorded as draining cannot find it, and the work would stay stranded with
// its thread parked.
TEST(SingleWorkMgr, AWorkReleasedAsItsUnitEndsStillReachesThePool) {
  PoolSettings restore;
  SingleWorkPooling = true;
  // A maximum of 0 means no limit, so pool size never turns a release away in this test.
  SingleWorkPoolMax = 0;
  TSingleWorkMgr manager;
  std::atomic<TSingleWork*> releasing{nullptr};
  // The hook runs inside ReleaseWork between its two steps. It spins until the released work's
  // worker has parked or 100 ms pass, so the unit's end falls inside the release.
  manager.SetReleasePauseForTest([&] {
    TSingleWork* work = releasing.load();
    auto end = Clock::now() + 100ms;
    while (Clock::now() < end && !(work && work->Worker() && work->Worker()->Parked())) std::this_thread::yield();
  });
  for (int round = 0; round < 5; ++round) {
    auto work = manager.AcquireWork();
    TSingleWork* raw = work.get();
    releasing = raw;
    std::atomic<bool> started{false};
    // The unit spins until it sees its work Released or kSoon passes, so it finishes while
    // ReleaseWork is paused.
    work->ThrowWork(nullptr, Variant(), false, nullptr, [&started, raw](THXThread*, Variant&, const TWorkObject&) {
      started = true;
      auto end = Clock::now() + kSoon;
      while (!raw->Released() && Clock::now() < end) std::this_thread::yield();
    });
    while (!started) std::this_thread::yield();
    manager.ReleaseWork(std::move(work));
    // Each of the five rounds must end with the work in the pool and none left draining.
    ASSERT_TRUE(Eventually([&] { return manager.PoolCount() == 1 && manager.DrainingCount() == 0; }, 3s))
        << "round " << round << ": " << manager.DrainingCount() << " work(s) stranded while draining";
  }
}

TEST(SingleWorkMgr, ThePoolKeepsAtMostPoolMaxWorks) {
  struct Case {
    bool pooling;
    int max;
    int released;
    size_t pooled;
  };
  const Case cases[] = {
      {true, 2, 4, 2},   // the limit
      {true, 0, 4, 4},   // 0: no limit
      {false, 20, 3, 0}, // pooling off: every work is stopped and freed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pooling " + std::to_string(c.pooling) + " max " + std::to_string(c.max));
    PoolSettings restore;
    SingleWorkPooling = c.pooling;
    SingleWorkPoolMax = c.max;
    TSingleWorkMgr manager;
    // Changing the process-wide settings later does not change this manager.
    SingleWorkPoolMax = 1;
    std::vector<std::unique_ptr<TSingleWork>> works;
    for (int i = 0; i < c.released; ++i) works.push_back(manager.AcquireWork());
    for (auto& work : works) {
      EXPECT_EQ(c.pooling, work->Pooled());
      // Waiting for the worker to park means each release finds the work idle rather than busy.
      ASSERT_TRUE(Eventually([&] { return work->Worker()->Parked(); }));
      manager.ReleaseWork(std::move(work));
    }
    // For example, with a maximum of 2, four releases leave 2 works pooled.
    EXPECT_EQ(c.pooled, manager.PoolCount());
  }
}

TEST(SingleWorkMgr, DestroyingTheManagerWaitsForWorksStillFinishing) {
  PoolSettings restore;
  SingleWorkPooling = true;
  Gate gate;
  Log log;
  // The opener is declared outside the scope so it can be joined after the manager is gone.
  std::thread opener;
  {
    TSingleWorkMgr manager;
    auto idle = manager.AcquireWork();
    auto busy = manager.AcquireWork();
    // The unit blocks at the gate before logging. The gate opens 50 ms after the manager's scope
    // starts closing, so "finished" in the log afterwards shows the manager's destructor waited
    // for that unit.
    busy->ThrowWork(nullptr, Variant(), false, nullptr, [&](THXThread*, Variant&, const TWorkObject&) {
      gate.Pass();
      log.Add("finished");
    });
    ASSERT_TRUE(gate.WaitForWaiting(1));
    ASSERT_TRUE(Eventually([&] { return idle->Worker()->Parked(); }));
    manager.ReleaseWork(std::move(idle));
    manager.ReleaseWork(std::move(busy));
    opener = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      gate.Open();
    });
  }
  EXPECT_EQ((std::vector<std::string>{"finished"}), log.Entries());
  opener.join();
}

TEST(SingleWorkMgr, AWorkGivenBackAfterItsManagerIsGoneIsFreed) {
  PoolSettings restore;
  SingleWorkPooling = true;
  std::unique_ptr<TSingleWork> survivor;
  std::weak_ptr<TSingleThread> worker;
  {
    TSingleWorkMgr old;
    survivor = old.AcquireWork();
    worker = survivor->Worker();
  }
  Log log;
  // A work whose manager has been destroyed still runs its units.
  survivor->ThrowWork(nullptr, Variant(), false, nullptr, Append(log, "still works"));
  ASSERT_TRUE(log.WaitForSize(1));
  TSingleWorkMgr current;
  // Given to a different manager, the work is not pooled. Its worker ends, which shows as the
  // weak_ptr expiring.
  current.ReleaseWork(std::move(survivor));
  EXPECT_EQ(0u, current.PoolCount());
  EXPECT_TRUE(Eventually([&] { return worker.expired(); }));
}

TEST(SingleWorkMgr, ManyUsersComingAndGoingFromSeveralThreads) {
  PoolSettings restore;
  SingleWorkPooling = true;
  SingleWorkPoolMax = 3;
  TSingleWorkMgr manager;
  std::atomic<int> ran{0};
  auto user = [&] {
    for (int i = 0; i < 30; ++i) {
      auto work = manager.AcquireWork();
      for (int j = 0; j < 3; ++j)
        work->ThrowWork(nullptr, Variant(), false, nullptr, [&](THXThread*, Variant&, const TWorkObject&) { ++ran; });
      manager.ReleaseWork(std::move(work));
    }
  };
  std::thread a(user), b(user), c(user);
  a.join();
  b.join();
  c.join();
  // Three users × 30 acquisitions × 3 units gives at most 270 units.
  EXPECT_LE(manager.PoolCount(), 3u) << "the pool keeps at most its maximum, however the releases interleave";
  // Units still queued when a busy work is released never run, so only an upper bound on ran
  // holds.
  EXPECT_LE(ran.load(), 270);
}

}  // namespace
}  // namespace hx
