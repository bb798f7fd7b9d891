// The native engine over loopback: deactivation with users connected,
// connections that come and go while traffic flows (also run under
// ThreadSanitizer), a peer that goes away during a large send, and packets
// written in pieces.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "ServerHarness.h"

namespace hx::test {
namespace {

TEST(NativeEngine, DeactivationClosesEveryConnectionAndReportsEachLoggedInUserOnce) {
  ServerHarness h;
  std::mutex mutex;
  std::multiset<std::string> disconnected;
  std::vector<THxServerState> states;
  h.server->OnDisconnect = [&](THalvexBase* server, ThxUser* user) {
    std::lock_guard<std::mutex> lock(mutex);
    disconnected.insert(user->FUserInfo.UserName());
    states.push_back(server->State());
  };
  h.Start();
  std::vector<std::unique_ptr<TestClient>> clients;
  for (const char* name : {"a", "b", "c"}) {
    clients.push_back(std::make_unique<TestClient>(h.port));
    ASSERT_TRUE(clients.back()->Login(name, ""));
  }
  TestClient guest(h.port);  // never logs in
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return h.server->GetUserCount(true) == 3; }));
  h.Stop();
  for (auto& c : clients) EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(guest.WaitClosed());
  EXPECT_EQ(h.engine->ConnectionCount(), 0u);
  EXPECT_EQ(h.server->GetUserCount(true), 0);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(disconnected, (std::multiset<std::string>{"a", "b", "c"}));
  for (THxServerState s : states) EXPECT_EQ(s, THxServerState::Stopping);
}

TEST(NativeEngine, PeerCloseRaisesOnDisconnectAfterLeavingTheList) {
  ServerHarness h;
  std::atomic<int> countInHandler{-1};
  std::atomic<int> calls{0};
  h.server->OnDisconnect = [&](THalvexBase* server, ThxUser* user) {
    EXPECT_TRUE(user->IsClosed());
    countInHandler = server->GetUserCount(true);
    ++calls;
  };
  h.Start();
  TestClient ann(h.port), bob(h.port);
  ASSERT_TRUE(ann.Login("ann", ""));
  ASSERT_TRUE(bob.Login("bob", ""));
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return h.server->GetUserCount(true) == 2; }));
  ann.Close();
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return calls.load() == 1; }));
  EXPECT_EQ(countInHandler.load(), 1);
  EXPECT_EQ(h.server->GetUserCount(true), 1);
  std::vector<std::string> names;
  h.server->GetUserList(names, false, false);
  EXPECT_EQ(names, std::vector<std::string>{"bob"});
}

TEST(NativeEngine, APeerThatLeavesDuringALargeSendEndsTheSend) {
  ServerHarness h;
  std::atomic<bool> sent{false};
  h.server->OnClientMsg = [&](THalvexBase*, ThxUser* user, const std::string&, const Variant&, Variant&, bool&) {
    // 32 MB to a peer that does not read (more than the socket buffers
    // hold): the send waits for room until the peer goes away, then gives up.
    const Variant big = Variant::ByteArray(std::vector<uint8_t>(2000000, 1));
    for (int i = 0; i < 16 && !user->IsClosed(); ++i) user->SendServerMsg("BIG", big);
    sent = true;
  };
  h.Start();
  TestClient ann(h.port);
  ASSERT_TRUE(ann.Login("ann", ""));
  TmList request = Request("CLIENTMSG");
  request.AddByte("NORESULT", 1);
  ann.Send(request);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(sent.load());  // still waiting: the client reads nothing
  ann.Close();
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return sent.load(); }));
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return h.server->GetUserCount(true) == 0; }));
}

TEST(NativeEngine, LargePacketsArriveWholeWithAndWithoutPieces) {
  for (bool pieces : {true, false}) {
    ServerHarness h;
    h.server->PacketOptions().SetUseSegmentPacket(pieces);
    h.Start();
    TestClient ann(h.port), bob(h.port);
    ASSERT_TRUE(ann.Login("ann", ""));
    ASSERT_TRUE(bob.Login("bob", ""));
    ASSERT_TRUE(ServerHarness::WaitFor([&] { return h.server->GetUserCount(true) == 2; }));
    std::vector<uint8_t> picture(1 << 20);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7);
    TmList message = Request("BROADCAST");
    message.AddString("COMMAND", "SCR");
    message.AddVariant("DATA", Variant::ByteArray(picture));
    message.AddByte("NORESULT", 1);
    ann.Send(message);
    TmList got;
    ASSERT_TRUE(bob.Read(got));
    EXPECT_EQ(got.GetVariantByName("DATA", Variant::Null()).Bytes(), picture);
  }
}

TEST(NativeEngine, MoreUsersLeaveAtOnceThanIdleWorkersAreKept) {
  // Each user has its own worker; idle workers are kept for reuse up to a
  // limit, and the ones beyond it are stopped while other connections close.
  ServerHarness h(tmSingleThread);
  std::atomic<int> disconnects{0};
  h.server->OnDisconnect = [&](THalvexBase*, ThxUser*) { ++disconnects; };
  h.Start();
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 45; ++i) {
      clients.push_back(std::make_unique<TestClient>(h.port));
      ASSERT_TRUE(clients.back()->Login("u" + std::to_string(i), ""));
    }
    clients.clear();
    ASSERT_TRUE(ServerHarness::WaitFor([&] { return disconnects.load() == 45 * (round + 1); }));
  }
  TestClient last(h.port);
  EXPECT_TRUE(last.Login("last", ""));
}

TEST(NativeEngine, ChurnOfConnectionsWhileMessagesFlow) {
  // Clients connect, log in, relay, ask for the list and leave (some without
  // logging in, some in the middle of a request) while server messages go to
  // everybody. Nothing may crash, hang or be used after it was freed.
  for (ThxThreadModel model : {tmSingleThread, tmThreadPooling, tmSingleSession}) {
    ServerHarness h(model);
    std::atomic<int> disconnects{0}, logins{0};
    h.server->OnUserLogin = [&](THalvexBase*, ThxUser*, const std::string&, const std::string&, ThxParams*,
                                ThxParams*, bool&, bool& accept) {
      accept = true;
      ++logins;
    };
    h.server->OnDisconnect = [&](THalvexBase*, ThxUser*) { ++disconnects; };
    h.Start();
    std::atomic<bool> stop{false};
    std::thread announcer([&] {
      while (!stop) {
        h.server->SendServerMsgToAll("TICK", Variant(int32_t{1}));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (int round = 0; round < 25; ++round) {
          try {
            TestClient c(h.port);
            if ((round + w) % 5 == 0) continue;  // leaves without logging in
            if (!c.Login("u" + std::to_string(w), "")) continue;
            TmList relay = Request("BROADCAST");
            relay.AddString("COMMAND", "VOC");
            relay.AddVariant("DATA", Variant::ByteArray(std::vector<uint8_t>(400, 0x80)));
            if (round % 2) relay.AddByte("NORESULT", 1);
            c.Send(relay);
            TmList list = Request("USERLIST");
            c.Send(list);
            if (round % 3 == 0) continue;  // leaves with requests in flight
            TmList got;
            for (int i = 0; i < 3; ++i) c.Read(got, 500);
          } catch (const std::exception&) {
            // The server may close first; the client just goes.
          }
        }
      });
    }
    for (auto& t : workers) t.join();
    stop = true;
    announcer.join();
    EXPECT_TRUE(ServerHarness::WaitFor([&] { return disconnects.load() == logins.load(); }))
        << "model " << int(model) << ": " << disconnects.load() << " of " << logins.load();
    EXPECT_TRUE(ServerHarness::WaitFor([&] { return h.engine->ConnectionCount() == 0; }));
    EXPECT_EQ(h.server->GetUserCount(true), 0);
    // The server still serves.
    TestClient last(h.port);
    EXPECT_TRUE(last.Login("last", ""));
  }
}

}  // namespace
}  // namespace hx::test
