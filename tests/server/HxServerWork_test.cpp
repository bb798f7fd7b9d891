// The server's shared work manager of an activation: stopping it waits for
// the submissions in progress to let go (keeping the main thread's messages
// flowing meanwhile) and destroys it on the stopping thread, and a server that
// is deactivated and activated again while jobs are being submitted stops its
// old manager without waiting out a timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "HxServerWork.h"
#include "MainLoop.h"
#include "ServerHarness.h"

namespace hx {
namespace {

using namespace hx::test;
using namespace std::chrono_literals;

// A work manager that runs nothing and says on which thread it was destroyed.
class TRecordingWork : public TServerWork {
 public:
  explicit TRecordingWork(std::atomic<std::thread::id>* destroyedOn) : destroyedOn_(destroyedOn) {}
  ~TRecordingWork() override { *destroyedOn_ = std::this_thread::get_id(); }
  void ThrowWork(const void*, TServerJob) override {}
  void CancelWork(const void*) override {}
  void StopWork() override { stopped = true; }
  std::atomic<bool> stopped{false};

 private:
  std::atomic<std::thread::id>* destroyedOn_;
};

TEST(SharedServerWork, StopWaitsForAShareThatNeedsTheMainThreadAndDestroysOnTheStoppingThread) {
  LoopThread& loop = SharedLoop();
  std::atomic<std::thread::id> destroyedOn{};
  auto owned = std::make_unique<TRecordingWork>(&destroyedOn);
  TRecordingWork* work = owned.get();
  TSharedServerWork shared(std::move(owned));

  std::atomic<bool> holding{false};
  std::atomic<bool> letGo{false};
  std::atomic<bool> stopSeen{false};
  std::thread holder([&] {
    std::shared_ptr<TServerWork> share = shared.Share();
    holding = true;
    // The share is kept until the stop has begun, and a main-thread call is
    // needed before it is let go: a stop that blocked the main thread would
    // never see it go.
    while (!work->stopped) std::this_thread::yield();
    RunOnMainThread([&] { stopSeen = true; });
    letGo = true;
    share.reset();
  });
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return holding.load(); }));

  std::thread::id mainThread;
  bool letGoBeforeStopReturned = false;
  loop.Run([&] {
    mainThread = std::this_thread::get_id();
    shared.Stop();
    letGoBeforeStopReturned = letGo;
  });
  holder.join();
  EXPECT_TRUE(stopSeen.load());
  EXPECT_TRUE(letGoBeforeStopReturned);
  EXPECT_EQ(destroyedOn.load(), mainThread);
  EXPECT_EQ(shared.Share(), nullptr);
  shared.Stop();  // a second stop does nothing
}

TEST(SharedServerWork, WithNoShareOutStopDestroysAtOnce) {
  std::atomic<std::thread::id> destroyedOn{};
  TSharedServerWork shared(std::make_unique<TRecordingWork>(&destroyedOn));
  { std::shared_ptr<TServerWork> brief = shared.Share(); }
  shared.Stop();
  EXPECT_EQ(destroyedOn.load(), std::this_thread::get_id());
}

// Submitting threads keep taking the manager of the current activation and
// submitting to it while the main thread deactivates and activates the server
// again and again; every job that ran finished, and each round ends as soon
// as the submissions in progress have let go.
TEST(SharedServerWork, ReactivatingWhileJobsAreSubmitted) {
  for (ThxThreadModel model : {tmThreadPooling, tmSemiPooling, tmSingleSession}) {
    ServerHarness h(model);
    h.server->ConnectProp().SetThreadCount(2);
    h.Start();
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 2; ++t) {
      submitters.emplace_back([&, t] {
        const int key = t;
        while (!stop) {
          if (std::shared_ptr<TServerWork> work = h.server->WorkManager()) {
            work->ThrowWork(&key, [&](THXThread*) {
              ++started;
              std::this_thread::sleep_for(1ms);
              ++finished;
            });
          }
          std::this_thread::yield();
        }
      });
    }
    const auto begin = std::chrono::steady_clock::now();
    for (int round = 0; round < 10; ++round) {
      h.Stop();
      h.Start();
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    stop = true;
    for (auto& t : submitters) t.join();
    // Ten stops, each of which used to be able to sit out a five-second
    // limit; together they take nowhere near that.
    EXPECT_LT(took, 30s) << model;
    h.Stop();
    h.loop.Run([&] { h.server->SetActive(true); });
    h.Stop();
    EXPECT_EQ(started.load(), finished.load()) << model;
  }
}

}  // namespace
}  // namespace hx
