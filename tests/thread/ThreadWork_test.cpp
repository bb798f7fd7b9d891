// Work units, the worker base, the single-session and semi-pooling managers,
// and the thread-count rules.
#include "ThreadWork.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "EpollLoop.h"
#include "HxException.h"
#include "ThreadTestSupport.h"

namespace hx {
namespace {

using namespace hx::test;

// A worker that runs one function on its own thread.
class FunctionThread : public THXThread {
 public:
  // The body is stored and later run as Execute on the worker's own thread. It receives the worker
  // so it can call Suspend and check Terminated.
  explicit FunctionThread(std::function<void(FunctionThread*)> body) : body_(std::move(body)) {}
  using THXThread::Suspend;

 protected:
  void Execute() override { body_(this); }

 private:
  std::function<void(FunctionThread*)> body_;
};

// ---- Units -------------------------------------------------------------------------

TEST(WorkUnit, ExecuteDiscardsExceptionsAndAlwaysReleasesDataAndOwnedObject) {
  // aliveAfter is the Tracked count after the run: 0 when the unit owned the object and deleted
  // it, 1 when the object was only borrowed.
  struct Case {
    const char* name;
    bool throws;
    bool ownsObj;
    int aliveAfter;
  };
  const Case cases[] = {
      {"runs, owns", false, true, 0},
      {"runs, borrows", false, false, 1},
      {"throws, owns", true, true, 0},
      {"throws, borrows", true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tracked::alive = 0;
    auto* object = new Tracked(7);
    bool ran = false;
    // The constructor takes the thread (none here), the data, the owns flag, the object and the
    // event.
    TWorkUnit unit(nullptr, Variant("payload"), c.ownsObj, object,
                   [&](THXThread* thread, Variant& data, const TWorkObject& obj) {
                     ran = true;
                     EXPECT_EQ(nullptr, thread);
                     EXPECT_EQ("payload", data.AsString());
                     EXPECT_EQ(7, obj.As<Tracked>()->value);
                     if (c.throws) throw std::runtime_error("event failed");
                   });
    // In the throwing cases ExecuteWorkUnit swallows the exception, yet it still empties Data and
    // deletes an owned object.
    EXPECT_NO_THROW(ExecuteWorkUnit(unit, nullptr));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(unit.Data.IsEmpty());
    EXPECT_EQ(c.aliveAfter, Tracked::alive.load());
    // A borrowed object is left to its creator, so the test deletes it itself.
    if (!c.ownsObj) delete object;
  }
}

TEST(WorkUnit, DestroyingAnUnrunUnitFreesItsOwnedObject) {
  Tracked::alive = 0;
  { TWorkUnit unit(nullptr, Variant(), true, new Tracked, nullptr); }
  EXPECT_EQ(0, Tracked::alive.load());
  // kept lives on the stack, so the non-owning unit must not delete it. alive stays 1 until kept
  // goes out of scope at the end of the test.
  Tracked kept;
  { TWorkUnit unit(nullptr, Variant(), false, &kept, nullptr); }
  EXPECT_EQ(1, Tracked::alive.load());
}

TEST(WorkUnit, AnEmptyEventOnlyReleases) {
  Tracked::alive = 0;
  // With a null event nothing runs, but the data is still cleared and the owned object still
  // freed.
  TWorkUnit unit(nullptr, Variant(int32_t{1}), true, new Tracked, nullptr);
  ExecuteWorkUnit(unit, nullptr);
  EXPECT_TRUE(unit.Data.IsEmpty());
  EXPECT_EQ(0, Tracked::alive.load());
}

TEST(WorkUnit, RunAndFreeUsesTheUnitsOwnFieldsAndFreesEvenWhenTheEventRaises) {
  Tracked::alive = 0;
  // Starts as a non-null marker, so the later check proves the event really received the unit's
  // null Thread.
  THXThread* seenThread = reinterpret_cast<THXThread*>(1);
  auto unit = std::make_unique<TWorkUnit>(nullptr, Variant(int32_t{5}), true, new Tracked(3),
                                          [&](THXThread* thread, Variant& data, const TWorkObject& obj) {
                                            seenThread = thread;
                                            EXPECT_EQ(5, data.AsInteger());
                                            EXPECT_EQ(3, obj.As<Tracked>()->value);
                                          });
  // RunAndFree takes the unit by unique_ptr. It calls the event with the unit's own Thread, Data
  // and object, then destroys the unit together with its owned object.
  TWorkUnit::RunAndFree(std::move(unit));
  EXPECT_EQ(nullptr, seenThread);
  EXPECT_EQ(0, Tracked::alive.load());

  auto failing = std::make_unique<TWorkUnit>(nullptr, Variant(), true, new Tracked,
                                             [](THXThread*, Variant&, const TWorkObject&) {
                                               throw std::runtime_error("log-in failed");
                                             });
  // Unlike ExecuteWorkUnit, RunAndFree lets the event's exception out, but the owned Tracked is
  // still deleted first.
  EXPECT_THROW(TWorkUnit::RunAndFree(std::move(failing)), std::runtime_error);
  EXPECT_EQ(0, Tracked::alive.load());
}

TEST(WorkUnit, ObjectAsAnotherTypeGivesNull) {
  Tracked t;
  TWorkObject obj(&t);
  EXPECT_EQ(&t, obj.As<Tracked>());
  // As<T> checks the stored type: asking for another type, or asking an empty TWorkObject, gives
  // nullptr.
  EXPECT_EQ(nullptr, obj.As<int>());
  EXPECT_EQ(nullptr, TWorkObject().As<Tracked>());
}

// ---- The worker base --------------------------------------------------------------------

TEST(HXThread, CreatedSuspendedStartsOnResumeAndParksUntilResumed) {
  std::atomic<int> rounds{0};
  // The worker is created suspended and not started. The first Resume starts Execute, and later
  // ones release a Suspend.
  auto thread = MakeThread<FunctionThread>([&](FunctionThread* self) {
    self->Suspend();
    ++rounds;
    self->Suspend();
    ++rounds;
  });
  EXPECT_TRUE(thread->Suspended());
  EXPECT_FALSE(thread->Started());
  thread->Resume();
  // Resume returns before the worker reaches Suspend, so Parked is polled rather than checked
  // once.
  ASSERT_TRUE(Eventually([&] { return thread->Parked(); }));
  EXPECT_EQ(0, rounds.load());
  thread->Resume();
  ASSERT_TRUE(Eventually([&] { return rounds == 1 && thread->Parked(); }));
  // The third Resume releases the second Suspend, and the body ends after the second increment.
  thread->Resume();
  thread->WaitFor();
  EXPECT_EQ(2, rounds.load());
  EXPECT_TRUE(thread->Finished());
  // A finished worker no longer reports Suspended.
  EXPECT_FALSE(thread->Suspended());
}

TEST(HXThread, AResumeBeforeTheSuspendIsNotLost) {
  // The gate holds the worker before its Suspend, which lets the second Resume arrive first.
  Gate gate;
  auto thread = MakeThread<FunctionThread>([&](FunctionThread* self) {
    gate.Pass();
    self->Suspend();  // the Resume came already: returns at once
  });
  thread->Resume();
  // With the worker held at Pass, the Resume that follows is certain to come before Suspend is
  // called.
  ASSERT_TRUE(gate.WaitForWaiting(1));
  thread->Resume();
  gate.Open();
  bool ended = Eventually([&] { return thread->Finished(); });
  // If that early Resume had been lost, the worker would stay parked forever. Terminate wakes it
  // so WaitFor cannot hang, and the failure is reported after the join.
  if (!ended) thread->Terminate();
  thread->WaitFor();
  EXPECT_TRUE(ended);
}

TEST(HXThread, TerminateWakesAParkedWorker) {
  // The loop parks again after every wake-up, so only Terminate can end this worker.
  auto thread = MakeThread<FunctionThread>([](FunctionThread* self) {
    while (!self->Terminated()) self->Suspend();
  });
  thread->Resume();
  ASSERT_TRUE(Eventually([&] { return thread->Parked(); }));
  thread->Terminate();
  thread->WaitFor();
  EXPECT_TRUE(thread->Finished());
}

TEST(HXThread, WaitForOnTheMainThreadLetsTheWorkerFinishItsMainThreadCall) {
  EpollLoop loop;
  std::atomic<bool> ranOnMain{false};
  auto thread = MakeThread<FunctionThread>([&](FunctionThread* self) {
    // SyncCall blocks the worker until the main thread has run the event, and the event receives
    // the calling worker as its thread.
    self->SyncCall(Variant(), nullptr, [&](THXThread* t, Variant&, const TWorkObject&) {
      ranOnMain = loop.IsMainThread() && t == self;
    });
  });
  thread->Resume();
  // Blocking here without processing messages would never end.
  thread->WaitFor();
  EXPECT_TRUE(ranOnMain);
}

TEST(HXThread, SyncCallShowsItsUnitAndFreesTheOwnedObject) {
  EpollLoop loop;
  Tracked::alive = 0;
  std::atomic<bool> sawUnit{false};
  auto thread = MakeThread<FunctionThread>([&](FunctionThread* self) {
    self->SyncCall(Variant("x"), new Tracked(9), [&](THXThread*, Variant& data, const TWorkObject& obj) {
      // During a SyncCall, SyncUnit returns the unit being run: its Thread is the worker and its
      // Data is the very object passed to the event. Once SyncCall returns it is null again.
      TWorkUnit* unit = self->SyncUnit();
      sawUnit = unit && unit->Thread == self && &unit->Data == &data && obj.As<Tracked>()->value == 9;
    });
    EXPECT_EQ(nullptr, self->SyncUnit());
  });
  thread->Resume();
  thread->WaitFor();
  EXPECT_TRUE(sawUnit);
  // The Tracked handed to SyncCall is owned by it and deleted after the call.
  EXPECT_EQ(0, Tracked::alive.load());
}

TEST(HXThread, SyncCallOnTheMainThreadRunsAtOnce) {
  EpollLoop loop;
  auto thread = MakeThread<FunctionThread>([](FunctionThread*) {});
  bool ran = false;
  // Called from the main thread itself, SyncCall runs the event directly before returning; the
  // worker is never started.
  thread->SyncCall(Variant(), nullptr, [&](THXThread*, Variant&, const TWorkObject&) { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(HXThread, AWorkerThatOutlivesItsOwnerFreesItselfWhenItEnds) {
  Tracked::alive = 0;
  Gate gate;
  std::weak_ptr<FunctionThread> weak;
  {
    // The body waits at the gate, so the worker is still running when its only shared_ptr goes out
    // of scope at the closing brace.
    auto thread = MakeThread<FunctionThread>([&](FunctionThread*) { gate.Pass(); });
    weak = thread;
    thread->Resume();
  }
  // The running worker holds a reference to itself until Execute ends.
  EXPECT_FALSE(weak.expired());  // still running
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

// ---- The abstract manager --------------------------------------------------------------

TEST(ThreadedWork, RunWorkIsRefusedByModelsWithoutADedicatedWorkerAndFreesTheObject) {
  Tracked::alive = 0;
  TSingleSession session;
  bool ran = false;
  // TSingleSession has no worker of its own, so RunWork refuses with HxException. The event never
  // runs, but the owned Tracked is still freed.
  EXPECT_THROW(session.RunWork(nullptr, Variant(), true, new Tracked,
                               [&](THXThread*, Variant&, const TWorkObject&) { ran = true; }),
               HxException);
  EXPECT_FALSE(ran);
  EXPECT_EQ(0, Tracked::alive.load());
}

TEST(ThreadedWork, SyncWorkWithoutAThreadRunsOnTheCallerAndKeepsTheObject) {
  TSingleSession session;
  Tracked kept(1);
  std::thread::id ranOn;
  // With no thread given, SyncWork runs the event on the calling thread. It takes no owns flag and
  // leaves the object to its creator.
  session.SyncWork(nullptr, Variant(), &kept, [&](THXThread*, Variant&, const TWorkObject&) {
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(std::this_thread::get_id(), ranOn);
  EXPECT_EQ(1, kept.value);
}

// ---- TSingleSession ---------------------------------------------------------------------

TEST(SingleSession, UnitsFromTwoThreadsNeverOverlap) {
  TSingleSession session;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::atomic<int> done{0};
  // The event counts how many units are inside at once and keeps the highest count in maxInside.
  auto event = [&](THXThread* thread, Variant&, const TWorkObject&) {
    EXPECT_EQ(nullptr, thread);
    int now = ++inside;
    int seen = maxInside.load();
    // On failure, compare_exchange_weak reloads seen, so the loop ends once maxInside is at least
    // now, even while the other thread raises it too.
    while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
    }
    // The 1ms pause widens the window in which an overlap would show.
    std::this_thread::sleep_for(1ms);
    --inside;
    ++done;
  };
  auto submit = [&] {
    for (int i = 0; i < 20; ++i) session.ThrowWork(nullptr, Variant(), false, nullptr, event);
  };
  // Two threads submit 20 units each at the same time.
  std::thread a(submit), b(submit);
  a.join();
  b.join();
  EXPECT_EQ(40, done.load());
  // A maximum of 1 means units from both threads ran strictly one at a time.
  EXPECT_EQ(1, maxInside.load());
}

TEST(SingleSession, RunsOnTheCallingThreadInSubmissionOrder) {
  TSingleSession session;
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    // ThrowWork runs the unit on the caller before returning, so order is complete when the loop
    // ends and no waiting is needed.
    session.ThrowWork(nullptr, Variant(int32_t{i}), false, nullptr,
                      [&](THXThread*, Variant& data, const TWorkObject&) { order.push_back(data.AsInteger()); });
  }
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
}

TEST(SingleSession, FailuresAreDiscardedAndTheObjectStillFreed) {
  struct Case {
    const char* name;
    bool emptyEvent;
    bool sync;
  };
  const Case cases[] = {
      {"unassigned event", true, false},
      {"unassigned event, synchronized", true, true},
      {"event raises", false, false},
      {"event raises, synchronized", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tracked::alive = 0;
    TSingleSession session;
    // A default TWorkEvent is empty; it is filled only in the cases where the event should throw.
    TWorkEvent event;
    if (!c.emptyEvent) event = [](THXThread*, Variant&, const TWorkObject&) { throw std::runtime_error("x"); };
    if (c.sync) {
      // Both the plain and the synchronized path swallow both kinds of failure and free the owned
      // Tracked.
      EXPECT_NO_THROW(session.ThrowSyncWork(nullptr, Variant("d"), true, new Tracked, event));
    } else {
      EXPECT_NO_THROW(session.ThrowWork(nullptr, Variant("d"), true, new Tracked, event));
    }
    EXPECT_EQ(0, Tracked::alive.load());
  }
}

TEST(SingleSession, AnEventMayRunFurtherUnitsOfTheSameManager) {
  // A handler that waits on the main thread processes messages, and a
  // packet read meanwhile is thrown to the same manager on the same thread.
  TSingleSession session;
  std::vector<std::string> seen;
  // The inner ThrowWork runs at once on the same thread, inside the outer event, so the order
  // comes out outer then inner. One-at-a-time running therefore must not block a call made again
  // from the thread already running a unit.
  session.ThrowWork(nullptr, Variant(), false, nullptr, [&](THXThread*, Variant&, const TWorkObject&) {
    seen.push_back("outer");
    session.ThrowWork(nullptr, Variant(), false, nullptr,
                      [&](THXThread*, Variant&, const TWorkObject&) { seen.push_back("inner"); });
  });
  EXPECT_EQ((std::vector<std::string>{"outer", "inner"}), seen);
}

// ---- TItemedThread ----------------------------------------------------------------------

TEST(ItemedThread, KeepsAtMostMaxCountThreadsAndBurstsGetTemporaries) {
  Gate gate;
  Log log;
  std::set<std::thread::id> threads;
  std::mutex threadsLock;
  {
    // At most two threads are kept; units beyond what the kept threads can take at once get
    // temporary threads.
    TItemedThread manager(2);
    for (int i = 0; i < 4; ++i) {
      manager.ThrowWork(nullptr, Variant(), false, nullptr, [&](THXThread* thread, Variant&, const TWorkObject&) {
        EXPECT_NE(nullptr, thread);
        {
          std::lock_guard lock(threadsLock);
          threads.insert(std::this_thread::get_id());
        }
        // Each unit blocks at the gate, so all four are running together: two on kept items and
        // two on temporaries.
        gate.Pass();
        log.Add("done");
      });
    }
    ASSERT_TRUE(gate.WaitForWaiting(4));
    EXPECT_EQ(2u, manager.ItemCount());
    EXPECT_EQ(2u, manager.TemporaryCount());
    gate.Open();
    ASSERT_TRUE(log.WaitForSize(4));
    // The temporaries end after their unit; the kept items stay.
    EXPECT_TRUE(Eventually([&] { return manager.TemporaryCount() == 0; }));
    EXPECT_EQ(2u, manager.ItemCount());
    // An idle kept item is reused: no new thread.
    EXPECT_TRUE(Eventually([&] {
      manager.ThrowWork(nullptr, Variant(), false, nullptr, [&](THXThread*, Variant&, const TWorkObject&) {
        std::lock_guard lock(threadsLock);
        threads.insert(std::this_thread::get_id());
        log.Add("reused");
      });
      return log.WaitForSize(5) && manager.TemporaryCount() == 0;
    }));
  }
  // Four distinct threads in all: two kept and two temporary. Reused units run on a kept thread
  // and add none.
  EXPECT_EQ(4u, threads.size());
}

TEST(ItemedThread, DestroyingWaitsForRunningUnitsAndFreesOwnedObjects) {
  Tracked::alive = 0;
  Gate gate;
  std::atomic<bool> finished{false};
  std::thread opener;
  {
    // The manager is destroyed at the closing brace while its only unit is still held at the gate.
    TItemedThread manager(1);
    manager.ThrowWork(nullptr, Variant(), true, new Tracked, [&](THXThread*, Variant&, const TWorkObject&) {
      gate.Pass();
      finished = true;
    });
    ASSERT_TRUE(gate.WaitForWaiting(1));
    // The gate is opened 50ms later from another thread, so the destructor has to wait for the
    // running unit instead of returning at once.
    opener = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      gate.Open();
    });
  }
  // finished being true after the scope proves the destructor waited for the unit. alive being 0
  // shows its owned object was freed.
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(0, Tracked::alive.load());
  opener.join();
}

TEST(ItemedThread, SynchronizedUnitsRunOnTheMainThread) {
  EpollLoop loop;
  TItemedThread manager(1);
  std::atomic<bool> onMain{false};
  THXThread* worker = nullptr;
  // A synchronized unit is still handed to a worker, so thread is not null, but its event runs on
  // the main thread.
  manager.ThrowSyncWork(nullptr, Variant(), false, nullptr, [&](THXThread* thread, Variant&, const TWorkObject&) {
    worker = thread;
    onMain = loop.IsMainThread();
  });
  EXPECT_TRUE(Eventually([&] { return onMain.load(); }));
  EXPECT_NE(nullptr, worker);
}

// ---- Thread-count rules -------------------------------------------------------------------

TEST(ThreadCount, RequestAndServerRules) {
  // Every refusal, for request and server counts alike, carries this same text.
  const std::string text = "Halvex: ThreadCount in ThreadPool have to be more than 1 (SetThreadCount)";
  struct Case {
    bool server;
    ThxThreadModel model;
    int count;
    bool refused;
  };
  // Request counts below 1 are refused. On a server, only thread pooling with 0 threads is
  // refused, while single-thread and semi-pooling accept 0.
  const Case cases[] = {
      {false, tmSingleSession, 0, true},  {false, tmSingleSession, -1, true}, {false, tmThreadPooling, 1, false},
      {false, tmSemiPooling, 3, false},   {true, tmThreadPooling, 0, true},   {true, tmSingleThread, 0, false},
      {true, tmSemiPooling, 0, false},    {true, tmThreadPooling, 1, false},  {true, tmThreadPooling, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server ? "server" : "request") + " model " + std::to_string(c.model) + " count " +
                 std::to_string(c.count));
    try {
      if (c.server) {
        CheckServerThreadCount(c.model, c.count);
      } else {
        CheckRequestThreadCount(c.count);
      }
      // Reached only when the check did not throw.
      EXPECT_FALSE(c.refused);
    } catch (const HxException& e) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(text, e.what());
    }
  }
}

}  // namespace
}  // namespace hx
