// Whole-second time-out timers: firing once, repeating, held off by Reset,
// run on the main thread, and their owned object.
#include "ThreadTimeOut.h"

#include <gtest/gtest.h>

#include "EpollLoop.h"
#include "ThreadTestSupport.h"

namespace hx {
namespace {

using namespace hx::test;

// Records the times at which a timer fired.
struct Firings {
  std::mutex mutex;
  std::vector<Clock::duration> at;
  // start is taken when Firings is built, just before the timer starts, so each entry is the time
  // since then. A check like At(0) >= 950ms therefore bounds the first delay from below.
  Clock::time_point start = Clock::now();
  // Add runs on the timer's thread while the test thread reads through Count and At, so every
  // access takes the mutex.
  void Add() {
    std::lock_guard lock(mutex);
    at.push_back(Clock::now() - start);
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return at.size();
  }
  // at() rather than [] makes an index past the recorded firings throw std::out_of_range instead
  // of reading past the end.
  Clock::duration At(size_t i) {
    std::lock_guard lock(mutex);
    return at.at(i);
  }
};

// Stops a timer that would otherwise go on repeating or waiting, and joins its thread. The events
// capture the test's locals by reference, so this must happen before those locals go out of scope.
void Finish(const std::shared_ptr<TTimeOutThread>& timer) {
  timer->Terminate();
  timer->WaitFor();
}

TEST(TimeOutTimer, FiresOnceAfterItsSecondsWhenTheEventLeavesDoneSet) {
  Tracked::alive = 0;
  Firings firings;
  // The manager's whole seconds become the timer's TimeOut in milliseconds: 1 gives 1000.
  TTimeOutManager manager(1);
  // The arguments are the data, the new Tracked, the owns flag (true, so the timer deletes the
  // object) and the event. done reaches the event already true, so a single firing ends the timer.
  auto timer = manager.StartTimer(Variant("data"), new Tracked, true,
                                  [&](TTimeOutThread* t, Variant& data, const TWorkObject& obj, bool& done) {
                                    EXPECT_TRUE(done);
                                    EXPECT_TRUE(t->IsCurrent());  // on the timer's own thread
                                    EXPECT_EQ("data", data.AsString());
                                    EXPECT_NE(nullptr, obj.As<Tracked>());
                                    firings.Add();
                                  });
  EXPECT_EQ(1000, timer->TimeOut());
  // StartTimer, unlike StartSyncTimer, runs the event on the timer's own thread, so Synchronize
  // reports false.
  EXPECT_FALSE(timer->Synchronize());
  ASSERT_TRUE(Eventually([&] { return timer->Finished(); }));
  ASSERT_EQ(1u, firings.Count());
  // 950ms rather than 1000ms leaves slack for clock granularity.
  EXPECT_GE(firings.At(0), 950ms);
  EXPECT_TRUE(timer->Done());
  // The owned Tracked is gone as soon as the timer has finished, before WaitFor and before the
  // timer object is released.
  EXPECT_EQ(0, Tracked::alive.load());  // freed when done
  timer->WaitFor();
}

TEST(TimeOutTimer, RepeatsWhileTheEventClearsDone) {
  Firings firings;
  // The static overload takes its seconds first, then the data, the owns flag, the object and the
  // event, which is a different order from the manager's StartTimer.
  auto timer = TTimeOutManager::StartTimer(1, Variant(), false, nullptr,
                                           [&](TTimeOutThread*, Variant&, const TWorkObject&, bool& done) {
                                             firings.Add();
                                             // done is set from the count after each firing: 1
                                             // gives false, 2 gives false, 3 gives true. So the
                                             // timer fires exactly three times.
                                             done = firings.Count() >= 3;
                                           });
  ASSERT_TRUE(Eventually([&] { return timer->Finished(); }));
  ASSERT_EQ(3u, firings.Count());
  // Each firing one whole second after the previous one.
  EXPECT_GE(firings.At(0), 950ms);
  EXPECT_GE(firings.At(1) - firings.At(0), 950ms);
  EXPECT_GE(firings.At(2) - firings.At(1), 950ms);
  timer->WaitFor();
}

TEST(TimeOutTimer, ResetEverySecondKeepsItFromFiring) {
  Firings firings;
  // This is a two-second timer whose event never sets done, so left alone it would keep firing
  // every two seconds.
  TTimeOutManager manager(2);
  auto timer = manager.StartTimer(Variant(), nullptr, false,
                                  [&](TTimeOutThread*, Variant&, const TWorkObject&, bool&) { firings.Add(); });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(500ms);
    // Five resets 500ms apart cover 2.5s, longer than the two-second time-out, so no firing shows
    // that each Reset restarts the wait.
    timer->Reset();
  }
  EXPECT_EQ(0u, firings.Count());
  // Left alone, it fires after its two seconds.
  EXPECT_TRUE(Eventually([&] { return firings.Count() == 1; }));
  // Needed because done stays false: without Terminate the timer keeps repeating and its event
  // keeps touching firings.
  Finish(timer);
}

TEST(TimeOutTimer, TerminateEndsItWithoutFiringAndFreesTheObject) {
  Tracked::alive = 0;
  Firings firings;
  // A one-minute wait, so only Terminate can end the timer within the test's bound.
  TTimeOutManager manager(60);
  auto timer = manager.StartTimer(Variant(), new Tracked, true,
                                  [&](TTimeOutThread*, Variant&, const TWorkObject&, bool&) { firings.Add(); });
  // Gives the timer thread time to start and enter its wait before it is terminated.
  std::this_thread::sleep_for(20ms);
  auto started = Clock::now();
  Finish(timer);
  // Terminate must cut the wait short; 5s is far below the 60s time-out.
  EXPECT_LT(Clock::now() - started, 5s);  // not the full minute
  EXPECT_EQ(0u, firings.Count());
  EXPECT_EQ(0, Tracked::alive.load());
}

TEST(TimeOutTimer, SyncTimerRunsItsEventOnTheMainThread) {
  EpollLoop loop;
  std::atomic<bool> onMain{false};
  TTimeOutManager manager(1);
  auto timer = manager.StartSyncTimer(Variant(), nullptr, false,
                                      [&](TTimeOutThread* t, Variant&, const TWorkObject&, bool&) {
                                        onMain = loop.IsMainThread();
                                        // The ping time-out raises its event through CallSynchronized.
                                        bool nested = false;
                                        // Asked from an event that is already on the main thread,
                                        // CallSynchronized runs its function before returning,
                                        // which is why nested can be checked on the very next
                                        // line.
                                        t->CallSynchronized([&] { nested = loop.IsMainThread(); });
                                        EXPECT_TRUE(nested);
                                      });
  EXPECT_TRUE(timer->Synchronize());
  EXPECT_TRUE(Eventually([&] { return timer->Finished(); }));
  EXPECT_TRUE(onMain);
  timer->WaitFor();
}

TEST(TimeOutTimer, AnExceptionOfTheEventEndsTheTimerQuietly) {
  Tracked::alive = 0;
  std::atomic<int> calls{0};
  auto timer = TTimeOutManager::StartTimer(1, Variant(), true, new Tracked,
                                           [&](TTimeOutThread*, Variant&, const TWorkObject&, bool& done) {
                                             ++calls;
                                             // Clearing done would normally ask for another
                                             // firing. The throw ends the timer instead, so calls
                                             // stays at 1.
                                             done = false;  // would repeat...
                                             throw std::runtime_error("event failed");
                                           });
  ASSERT_TRUE(Eventually([&] { return timer->Finished(); }));
  EXPECT_EQ(1, calls.load());
  timer->WaitFor();
  // Dropping the last reference after WaitFor means the owned Tracked must be gone, whether it was
  // freed when the timer finished or when the timer was destroyed.
  timer.reset();
  EXPECT_EQ(0, Tracked::alive.load());
}

TEST(TimeOutTimer, AnUnreferencedTimerFreesItselfWhenDone) {
  std::weak_ptr<TTimeOutThread> weak;
  std::atomic<bool> fired{false};
  // Only a weak_ptr is kept: the returned shared_ptr is dropped at once.
  weak = TTimeOutManager::StartTimer(1, Variant(), false, nullptr,
                                     [&](TTimeOutThread*, Variant&, const TWorkObject&, bool&) { fired = true; });
  // expired becoming true shows the timer kept itself alive while running and let go of itself
  // after its single firing.
  EXPECT_TRUE(Eventually([&] { return fired && weak.expired(); }));
}

}  // namespace
}  // namespace hx
