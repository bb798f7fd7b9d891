// The end of a user's life over loopback: the idle time-out, the release and
// parking of users whose connection ended, the sweep that lets parked users
// go (its counter and threshold, its triggers, OnSweep), handing the worker
// back at the release, and the purge when the server is destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "HxServerWork.h"
#include "ServerHarness.h"

namespace hx::test {
namespace {

// A user that counts its destruction, so that tests see when the server let
// go of it.
std::atomic<int> gUsersFreed{0};

class TCountedUser : public ThxUser {
 public:
  using ThxUser::ThxUser;
  ~TCountedUser() override { ++gUsersFreed; }
};

// A server whose users are TCountedUser and remembered weakly in order of
// acceptance.
class Counted {
 public:
  explicit Counted(ThxThreadModel model = tmSingleThread) : h(model) {
    h.server->SetUserClass([this](THalvexBase* server, std::shared_ptr<THxConnection> connection) {
      auto user = std::make_shared<TCountedUser>(server, std::move(connection));
      std::lock_guard<std::mutex> lock(mutex);
      users.push_back(user);
      return user;
    });
    h.server->OnDisconnect = [this](THalvexBase*, ThxUser*) { ++disconnects; };
  }
  std::weak_ptr<ThxUser> User(size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    return index < users.size() ? users[index] : std::weak_ptr<ThxUser>();
  }
  size_t Parked() { return h.server->Released().Count() + h.server->Released().StagedCount(); }
  /// Logs a client in, lets it leave and waits until its user is parked (or,
  /// with parked false, until its disconnect was reported).
  void LoginAndLeave(const std::string& name, bool parked = true) {
    const size_t before = Parked();
    const int gone = disconnects.load();
    {
      TestClient c(h.port);
      ASSERT_TRUE(c.Login(name, ""));
    }
    if (parked) {
      ASSERT_TRUE(ServerHarness::WaitFor([&] { return Parked() > before; }));
    } else {
      ASSERT_TRUE(ServerHarness::WaitFor([&] { return disconnects.load() > gone; }));
    }
  }
  /// Waits until nothing but the parked list holds the user.
  static bool OnlyParked(const std::weak_ptr<ThxUser>& user) {
    return ServerHarness::WaitFor([&] { return user.use_count() == 1; });
  }

  ServerHarness h;
  std::atomic<int> disconnects{0};
  std::mutex mutex;
  std::vector<std::weak_ptr<ThxUser>> users;
};

// ---- Idle time-out ----------------------------------------------------------------

TEST(IdleTimeout, ASilentUserIsDisconnected) {
  ServerHarness h;
  h.server->ConnectProp().SetIdleTimeout(1);
  std::atomic<int> disconnects{0};
  h.server->OnDisconnect = [&](THalvexBase*, ThxUser*) { ++disconnects; };
  h.Start();
  TestClient c(h.port);
  ASSERT_TRUE(c.Login("ann", ""));
  // Within the timer's 1-second granularity, with room for a loaded machine.
  EXPECT_TRUE(c.WaitClosed(10000));
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return disconnects.load() == 1; }));
  EXPECT_EQ(h.server->GetUserCount(true), 0);
}

TEST(IdleTimeout, ARequestLongerThanTheTimeOutIsNotCut) {
  ServerHarness h;
  h.server->ConnectProp().SetIdleTimeout(1);
  h.server->OnClientMsg = [](THalvexBase*, ThxUser*, const std::string&, const Variant&, Variant& result,
                             bool& ok) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    result = Variant("done");
    ok = true;
  };
  h.Start();
  TestClient c(h.port);
  ASSERT_TRUE(c.Login("ann", ""));
  TmList request = Request("CLIENTMSG", 5);
  request.AddString("COMMAND", "SLOW");
  c.Send(request);
  TmList reply;
  ASSERT_TRUE(c.Read(reply, 20000)) << "the connection was cut while the request ran";
  EXPECT_EQ(reply.GetIntegerByName("ID", 0), 5);
  EXPECT_EQ(VarToStr(reply.GetVariantByName("DATA", Variant::Null())), "done");
  // Examined again afterwards: the user, silent now, goes.
  EXPECT_TRUE(c.WaitClosed(10000));
}

TEST(IdleTimeout, PingsRestartTheCountdownOnlyWhenAskedTo) {
  struct Case {
    bool resetOnPing;
    bool staysOpen;
  } cases[] = {{true, true}, {false, false}};
  for (const Case& k : cases) {
    ServerHarness h;
    h.server->ConnectProp().SetIdleTimeout(2);
    h.server->ConnectProp().SetResetIdleTimeOnPing(k.resetOnPing);
    h.Start();
    TestClient c(h.port);
    ASSERT_TRUE(c.Login("ann", ""));
    // Pings every half second for six seconds, three times the time-out.
    bool open = true;
    for (int i = 0; i < 12 && open; ++i) {
      try {
        c.SendPing();
        open = c.ReadPacket(3000) != nullptr;  // the pong
      } catch (const std::exception&) {
        open = false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(open, k.staysOpen) << "ResetIdleTimeOnPing " << k.resetOnPing;
    if (!k.staysOpen) {
      EXPECT_TRUE(c.WaitClosed(10000));
    }
  }
}

// ---- Release and parking -------------------------------------------------------------

TEST(Release, OnDisconnectComesBeforeTheReleaseAndTheUserIsParked) {
  Counted s;
  s.h.server->SetSweepOption(swoCustom);  // nothing sweeps on its own
  std::atomic<double> releaseTimeInHandler{-1};
  std::shared_ptr<ThxUser> kept;
  s.h.server->OnDisconnect = [&](THalvexBase*, ThxUser* user) {
    releaseTimeInHandler = user->ReleaseTime();
    kept = user->shared_from_this();
    ++s.disconnects;
  };
  s.h.Start();
  s.LoginAndLeave("ann");
  EXPECT_EQ(releaseTimeInHandler.load(), 0.0);
  ASSERT_TRUE(kept);
  EXPECT_GT(kept->ReleaseTime(), 0.0);
  // A released user is closed: nothing is sent to it or done for it.
  EXPECT_TRUE(kept->IsClosed());
  EXPECT_FALSE(kept->BeginUse());
  EXPECT_EQ(kept->Connection(), nullptr);
  kept.reset();
  EXPECT_TRUE(Counted::OnlyParked(s.User(0)));
}

TEST(Release, DeactivationFreesEndedConnectionsAtOnceAndKeepsParkedUsers) {
  Counted s;
  s.h.server->SetSweepOption(swoCustom);
  s.h.Start();
  s.LoginAndLeave("ann");
  TestClient bob(s.h.port);
  ASSERT_TRUE(bob.Login("bob", ""));
  std::weak_ptr<ThxUser> annUser = s.User(0), bobUser = s.User(1);
  ASSERT_TRUE(Counted::OnlyParked(annUser));

  s.h.Stop();
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return bobUser.expired(); })) << "bob was not freed at once";
  EXPECT_FALSE(annUser.expired());
  EXPECT_EQ(s.Parked(), 1u);
  // Parked users stay parked across a new activation.
  s.h.Start();
  EXPECT_FALSE(annUser.expired());
  EXPECT_EQ(s.Parked(), 1u);
}

TEST(Release, CustomSweepGathersUsersAndMovesThemInBatches) {
  Counted s;
  s.h.server->SetSweepOption(swoCustom);
  s.h.server->SetExpectedMaxUsers(2);  // batch size 2: three staged move together
  s.h.Start();
  struct Step {
    size_t main;
    size_t staged;
  } steps[] = {{0, 1}, {0, 2}, {3, 0}, {3, 1}};
  int n = 0;
  for (const Step& step : steps) {
    s.LoginAndLeave("u" + std::to_string(n++));
    EXPECT_EQ(s.h.server->Released().Count(), step.main) << "after " << n;
    EXPECT_EQ(s.h.server->Released().StagedCount(), step.staged) << "after " << n;
  }
}

TEST(Release, DestroyingTheServerFreesParkedAndStagedUsers) {
  const int freedBefore = gUsersFreed.load();
  std::vector<std::weak_ptr<ThxUser>> users;
  {
    Counted s;
    s.h.server->SetSweepOption(swoCustom);
    s.h.server->SetExpectedMaxUsers(2);
    s.h.Start();
    for (int i = 0; i < 4; ++i) s.LoginAndLeave("u" + std::to_string(i));
    EXPECT_EQ(s.h.server->Released().Count(), 3u);
    EXPECT_EQ(s.h.server->Released().StagedCount(), 1u);
    for (size_t i = 0; i < 4; ++i) users.push_back(s.User(i));
    for (auto& user : users) EXPECT_FALSE(user.expired());
  }
  for (auto& user : users) EXPECT_TRUE(user.expired());
  EXPECT_EQ(gUsersFreed.load() - freedBefore, 4);
}

TEST(Release, CollectThreadOnDisconnectHandsTheWorkerBackAtTheRelease) {
  struct Case {
    bool collect;
    size_t handedBack;  // works back in the pool or stopped, while the user is parked
  } cases[] = {{true, 1}, {false, 0}};
  for (const Case& k : cases) {
    Counted s(tmSingleThread);
    s.h.server->SetSweepOption(swoCustom);
    THxServerOptions options{soSyncLogin};
    if (k.collect) options.Include(soCollectThreadOnDisconnect);
    s.h.server->SetOptions(options);
    s.h.Start();
    std::shared_ptr<TUserWorkMgr> works = s.h.server->SingleWorkManager();
    ASSERT_TRUE(works);
    const size_t before = works->PoolCount() + works->RetiredCount();
    s.LoginAndLeave("ann");
    ASSERT_TRUE(Counted::OnlyParked(s.User(0)));
    EXPECT_EQ(works->PoolCount() + works->RetiredCount() - before, k.handedBack) << "collect " << k.collect;
  }
}

// ---- Sweep -------------------------------------------------------------------------------

// The counter and threshold, driven through Sweep with a list of the caller's:
// the first triggers after a sweep only count (SweepLimit div 2 + 1 of them),
// afterwards a sweep needs SweepLimit + SweepLimit * 0.5 (half to even) users.
TEST(Sweep, CountsFirstAndNeedsOneAndAHalfTimesTheLimit) {
  struct Case {
    uint32_t expectedMaxUsers;
    uint32_t countingTriggers;
    size_t threshold;
  } cases[] = {
      {0, 1, 1},     // limit 1: 0.5 goes to the even 0
      {1, 1, 1},     //
      {3, 2, 5},     // 1.5 goes to 2
      {4, 3, 6},     //
      {5, 3, 7},     // 2.5 goes to 2
      {7, 4, 11},    // 3.5 goes to 4
      {50, 26, 75},  // the default
  };
  ServerHarness h;
  std::atomic<int> sweeps{0};
  h.server->OnSweep = [&](THalvexBase*) { ++sweeps; };
  h.Start();
  for (const Case& k : cases) {
    h.server->SetExpectedMaxUsers(k.expectedMaxUsers);
    THalvexBase::SetSweepCounter(0);
    sweeps = 0;
    TDummyList::TUserList list;
    for (size_t i = 0; i + 1 < k.threshold; ++i) list.push_back(std::make_shared<ThxUser>(h.server.get(), nullptr));
    for (uint32_t i = 0; i < k.countingTriggers; ++i) h.server->Sweep(&list);
    EXPECT_EQ(THalvexBase::SweepCounter(), k.countingTriggers) << k.expectedMaxUsers;
    // One short of the threshold: checked, nothing freed, the counter stays.
    h.server->Sweep(&list);
    EXPECT_EQ(list.size(), k.threshold - 1) << k.expectedMaxUsers;
    EXPECT_EQ(THalvexBase::SweepCounter(), k.countingTriggers) << k.expectedMaxUsers;
    EXPECT_EQ(sweeps.load(), 0) << k.expectedMaxUsers;
    // At the threshold every parked user goes.
    list.push_back(std::make_shared<ThxUser>(h.server.get(), nullptr));
    h.server->Sweep(&list);
    EXPECT_TRUE(list.empty()) << k.expectedMaxUsers;
    EXPECT_EQ(THalvexBase::SweepCounter(), 0u) << k.expectedMaxUsers;
    EXPECT_EQ(sweeps.load(), 1) << k.expectedMaxUsers;
  }
}

TEST(Sweep, UsersInUseStayParked) {
  ServerHarness h;
  h.server->SetExpectedMaxUsers(0);
  h.Start();
  THalvexBase::SetSweepCounter(1);  // past the counting
  auto busy = std::make_shared<ThxUser>(h.server.get(), nullptr);
  auto idle = std::make_shared<ThxUser>(h.server.get(), nullptr);
  std::weak_ptr<ThxUser> idleWeak = idle;
  ASSERT_TRUE(busy->BeginUse());
  TDummyList::TUserList list{busy, std::move(idle)};
  h.server->Sweep(&list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], busy);
  EXPECT_TRUE(idleWeak.expired());
  busy->EndUse();
}

// With swoConnect each first packet of a connection triggers a sweep; with
// ExpectedMaxUsers 0 the first trigger only counts and the next one frees
// what is parked. OnSweep comes after the batch was freed.
TEST(Sweep, LogInsTriggerTheSweepAndOnSweepFollowsTheFreeing) {
  Counted s;
  s.h.server->SetExpectedMaxUsers(0);
  std::vector<bool> freedAtSweep;
  std::mutex lock;
  s.h.server->OnSweep = [&](THalvexBase*) {
    std::lock_guard<std::mutex> guard(lock);
    freedAtSweep.push_back(s.User(0).expired());
  };
  s.h.Start();
  THalvexBase::SetSweepCounter(0);
  s.LoginAndLeave("ann");  // trigger 1: counts
  ASSERT_TRUE(Counted::OnlyParked(s.User(0)));
  EXPECT_EQ(s.Parked(), 1u);
  s.LoginAndLeave("bob", false);  // trigger 2: frees ann, then bob is parked
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return s.Parked() == 1 && s.User(0).expired(); }));
  {
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(freedAtSweep.size(), 1u);
    EXPECT_TRUE(freedAtSweep[0]);
  }
  EXPECT_FALSE(s.User(1).expired());
  EXPECT_EQ(s.Parked(), 1u);
}

TEST(Sweep, WithSwoDisconnectEveryReleaseTriggersIt) {
  Counted s;
  s.h.server->SetSweepOption(swoDisconnect);
  s.h.server->SetExpectedMaxUsers(2);  // counting: 2 triggers; threshold 3
  std::atomic<int> sweeps{0};
  s.h.server->OnSweep = [&](THalvexBase*) { ++sweeps; };
  s.h.Start();
  THalvexBase::SetSweepCounter(0);
  // Releases 1 and 2 count, the third finds two parked users (short of
  // three), the fourth finds three and frees them before it parks its own.
  for (int i = 0; i < 3; ++i) s.LoginAndLeave("u" + std::to_string(i));
  EXPECT_EQ(sweeps.load(), 0);
  EXPECT_EQ(s.Parked(), 3u);
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(Counted::OnlyParked(s.User(i)));
  s.LoginAndLeave("u3", false);
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return sweeps.load() == 1; }));
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return s.Parked() == 1; }));
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(s.User(i).expired()) << i;
  EXPECT_FALSE(s.User(3).expired());
}

}  // namespace
}  // namespace hx::test
