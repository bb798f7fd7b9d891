// Distribution over loopback: relays of user messages ("BROADCAST") to named
// users and to everybody, their replies, "DATAEX" and the trusted "SENDER";
// server messages to all with exclusions, through the queue and on threads of
// their own, and blocked server messages from two users' requests at once;
// threaded and blocked copies against the receiver's running request.
// Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>

#include "HxBrcast.h"
#include "ServerHarness.h"

namespace hx::test {
namespace {

// A server with three logged-in users: alice, bob and dave.
class Relay : public ::testing::TestWithParam<ThxThreadModel> {
 protected:
  explicit Relay(THxServerOptions options = {soSyncLogin}) : h(GetParam()) { h.server->SetOptions(options); }

  void StartWithUsers(std::initializer_list<const char*> names) {
    h.Start();
    for (const char* name : names) {
      clients.push_back(std::make_unique<TestClient>(h.port));
      ASSERT_TRUE(clients.back()->Login(name, "")) << name;
    }
    ASSERT_TRUE(ServerHarness::WaitFor([&] { return h.server->GetUserCount(true) == int(names.size()); }));
  }
  TestClient& Client(size_t i) { return *clients[i]; }

  static TmList UserMessage(const std::string& users, int32_t id = 31) {
    TmList list = Request("BROADCAST", id);
    list.AddString("SENDER", "alice");
    list.AddString("COMMAND", "VOC");
    if (!users.empty()) list.AddString("USERS", users);
    list.AddVariant("DATA", Variant::ByteArray(std::vector<uint8_t>(400, 0x80)));
    return list;
  }

  ServerHarness h;
  std::vector<std::unique_ptr<TestClient>> clients;
};

TEST_P(Relay, NamedUsersWithOneMissing) {
  StartWithUsers({"alice", "bob", "dave"});
  TmList message = UserMessage("bob, carol ,,");
  Client(0).Send(message);

  TmList got;
  ASSERT_TRUE(Client(1).Read(got));
  EXPECT_EQ(got.GetStringByName("TYPE", ""), "BROADCAST");
  EXPECT_EQ(got.GetIntegerByName("ID", -1), 0);
  EXPECT_EQ(got.GetStringByName("COMMAND", ""), "VOC");
  EXPECT_EQ(got.GetVariantByName("DATA", Variant::Null()).Bytes().size(), 400u);

  TmList reply;
  ASSERT_TRUE(Client(0).Read(reply));
  EXPECT_EQ(reply.GetIntegerByName("ID", 0), 31);
  EXPECT_EQ(reply.GetByteByName("RESULT", 1), 0);
  EXPECT_EQ(reply.GetIntegerByName("COUNTER", -1), 1);
  EXPECT_EQ(reply.GetStringByName("MSG", ""), "Can not send messages to following users.\r\ncarol\r\n\r\n");
  EXPECT_TRUE(Client(2).Quiet(150));
}

TEST_P(Relay, EverybodyElseAndNamesIgnoringCase) {
  StartWithUsers({"alice", "bob", "dave"});
  TmList all = UserMessage("");
  Client(0).Send(all);
  TmList got, reply;
  ASSERT_TRUE(Client(1).Read(got));
  ASSERT_TRUE(Client(2).Read(got));
  ASSERT_TRUE(Client(0).Read(reply));
  EXPECT_EQ(reply.GetByteByName("RESULT", 0), 1);
  EXPECT_EQ(reply.GetIntegerByName("COUNTER", -1), 2);
  EXPECT_EQ(reply.Find("MSG"), -1);

  // Names match ignoring letter case; naming oneself is never delivered.
  TmList named = UserMessage("DAVE,alice");
  Client(0).Send(named);
  ASSERT_TRUE(Client(2).Read(got));
  ASSERT_TRUE(Client(0).Read(reply));
  EXPECT_EQ(reply.GetByteByName("RESULT", 1), 0);
  EXPECT_EQ(reply.GetIntegerByName("COUNTER", -1), 1);
  EXPECT_EQ(reply.GetStringByName("MSG", ""), "Can not send messages to following users.\r\nalice\r\n");
  EXPECT_TRUE(Client(1).Quiet(150));
}

TEST_P(Relay, NoResultIsNeverAnswered) {
  StartWithUsers({"alice", "bob"});
  for (const char* users : {"", "bob", "nobody"}) {
    TmList message = UserMessage(users);
    message.AddByte("NORESULT", 1);
    Client(0).Send(message);
  }
  TmList got;
  ASSERT_TRUE(Client(1).Read(got));
  ASSERT_TRUE(Client(1).Read(got));
  EXPECT_TRUE(Client(0).Quiet(200));
}

TEST_P(Relay, SenderIsTheLoggedInNameAndExtraDataIsAdded) {
  h.server->OnRelayMessage = [](THalvexBase*, ThxUser* user, Variant& extra) {
    extra = Variant("from " + user->FUserInfo.UserName());
  };
  StartWithUsers({"alice", "bob", "dave"});
  TmList forged = UserMessage("");
  forged.AddString("SENDER", "teacher");
  Client(0).Send(forged);
  for (size_t i : {1u, 2u}) {
    TmList got;
    ASSERT_TRUE(Client(i).Read(got));
    EXPECT_EQ(got.GetStringByName("SENDER", ""), "alice");
    EXPECT_EQ(VarToStr(got.GetVariantByName("DATAEX", Variant::Null())), "from alice");
  }
}

TEST_P(Relay, ThreadedAndBlockedDeliveriesArrive) {
  StartWithUsers({"alice", "bob", "dave"});
  TmList message = UserMessage("");
  message.AddByte("THREADED", 1);
  message.AddByte("BLOCK", 1);
  Client(0).Send(message);
  TmList got, reply;
  ASSERT_TRUE(Client(1).Read(got));
  ASSERT_TRUE(Client(2).Read(got));
  ASSERT_TRUE(Client(0).Read(reply));
  EXPECT_EQ(reply.GetIntegerByName("COUNTER", -1), 2);
}

// A threaded copy goes behind the receiver's queued work (with "BLOCK" it is
// written under the receiver's request lock too): the receiver gets the reply
// to the request it sent first, then the copy. A copy that is not threaded
// ("BLOCK" alone holds only server messages) waits for nothing and arrives
// while the request still runs.
TEST(RelayOrder, ThreadedAndBlockedCopiesFollowTheReceiversRunningRequest) {
  struct Case {
    bool threaded, block, copyFirst;
  };
  for (Case c : {Case{true, false, false}, Case{true, true, false}, Case{false, true, true},
                 Case{false, false, true}}) {
    SCOPED_TRACE(std::string(c.threaded ? "THREADED " : "") + (c.block ? "BLOCK" : ""));
    ServerHarness h(tmSingleThread);
    std::atomic<bool> started{false};
    h.server->OnClientMsg = [&](THalvexBase*, ThxUser*, const std::string&, const Variant&, Variant&, bool&) {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    h.Start();
    TestClient alice(h.port), bob(h.port);
    ASSERT_TRUE(alice.Login("alice", ""));
    ASSERT_TRUE(bob.Login("bob", ""));
    ASSERT_TRUE(ServerHarness::WaitFor([&] { return h.server->GetUserCount(true) == 2; }));
    TmList request = Request("CLIENTMSG", 77);
    request.AddString("COMMAND", "SLOW");
    bob.Send(request);
    ASSERT_TRUE(ServerHarness::WaitFor([&] { return started.load(); }));
    TmList message = Request("BROADCAST", 31);
    message.AddString("COMMAND", "VOC");
    message.AddString("USERS", "bob");
    message.AddByte("NORESULT", 1);
    if (c.threaded) message.AddByte("THREADED", 1);
    if (c.block) message.AddByte("BLOCK", 1);
    message.AddVariant("DATA", Variant::ByteArray(std::vector<uint8_t>(400, 0x80)));
    alice.Send(message);
    TmList first, second;
    ASSERT_TRUE(bob.Read(first));
    ASSERT_TRUE(bob.Read(second));
    const TmList& copy = c.copyFirst ? first : second;
    const TmList& reply = c.copyFirst ? second : first;
    EXPECT_EQ(copy.GetStringByName("TYPE", ""), "BROADCAST");
    EXPECT_EQ(copy.GetStringByName("COMMAND", ""), "VOC");
    EXPECT_EQ(reply.GetIntegerByName("ID", 0), 77);
  }
}

TEST_P(Relay, ManySendersAtOnceLoseNothing) {
  StartWithUsers({"u0", "u1", "u2", "u3"});
  constexpr int kMessages = 40;
  std::vector<std::thread> senders;
  for (size_t i = 0; i < 4; ++i) {
    senders.emplace_back([&, i] {
      for (int m = 0; m < kMessages; ++m) {
        TmList message = UserMessage("");
        message.AddByte("NORESULT", 1);
        Client(i).Send(message);
      }
    });
  }
  for (auto& t : senders) t.join();
  for (size_t i = 0; i < 4; ++i) {
    for (int m = 0; m < 3 * kMessages; ++m) {
      TmList got;
      ASSERT_TRUE(Client(i).Read(got)) << "client " << i << " message " << m;
      EXPECT_EQ(got.GetStringByName("TYPE", ""), "BROADCAST");
    }
    EXPECT_TRUE(Client(i).Quiet(50));
  }
}

// The application decides a relay before it is made: a refused one reaches
// nobody and is answered as a failure (or not at all under "NORESULT"); the
// receivers it narrows to are the only ones served, a named receiver it rules
// out is reported like an absent one.
TEST_P(Relay, TheApplicationRefusesOrNarrowsARelay) {
  std::atomic<int> asked{0};
  h.server->OnAcceptRelay = [&](THalvexBase*, ThxUser* user, const TmList& message, TRelayReceivers& receivers,
                                bool& accept) {
    ++asked;
    EXPECT_EQ(message.GetStringByName("SENDER", ""), user->FUserInfo.UserName()) << "the trusted sender";
    const std::string command = message.GetStringByName("COMMAND", "");
    if (command == "PIC") accept = false;
    if (command == "ASK") receivers = [](const ThxUser& receiver) { return receiver.FUserInfo.UserName() == "dave"; };
  };
  StartWithUsers({"alice", "bob", "dave"});

  TmList refused = UserMessage("");
  refused.AddString("COMMAND", "PIC");
  Client(0).Send(refused);
  TmList reply;
  ASSERT_TRUE(Client(0).Read(reply));
  EXPECT_EQ(reply.GetIntegerByName("ID", 0), 31);
  EXPECT_EQ(reply.GetByteByName("RESULT", 1), 0);
  EXPECT_EQ(reply.GetIntegerByName("ERRCODE", 0), kRelayRefusedCode);
  EXPECT_EQ(reply.GetStringByName("MSG", ""), kRelayRefusedText);
  TmList quiet = UserMessage("bob");
  quiet.AddString("COMMAND", "PIC");
  quiet.AddByte("NORESULT", 1);
  Client(0).Send(quiet);

  // Narrowed: to everybody else reaches dave alone; bob named is reported.
  TmList ask = UserMessage("");
  ask.AddString("COMMAND", "ASK");
  Client(0).Send(ask);
  TmList got;
  ASSERT_TRUE(Client(2).Read(got));
  EXPECT_EQ(got.GetStringByName("COMMAND", ""), "ASK");
  ASSERT_TRUE(Client(0).Read(reply));
  EXPECT_EQ(reply.GetByteByName("RESULT", 0), 1);
  EXPECT_EQ(reply.GetIntegerByName("COUNTER", -1), 1);
  TmList named = UserMessage("bob,dave");
  named.AddString("COMMAND", "ASK");
  Client(0).Send(named);
  ASSERT_TRUE(Client(2).Read(got));
  ASSERT_TRUE(Client(0).Read(reply));
  EXPECT_EQ(reply.GetByteByName("RESULT", 1), 0);
  EXPECT_EQ(reply.GetIntegerByName("COUNTER", -1), 1);
  EXPECT_EQ(reply.GetStringByName("MSG", ""), "Can not send messages to following users.\r\nbob\r\n");

  // Accepted as it is: everybody else, as without the event.
  TmList plain = UserMessage("");
  Client(1).Send(plain);
  ASSERT_TRUE(Client(0).Read(got));
  EXPECT_EQ(got.GetStringByName("COMMAND", ""), "VOC");
  ASSERT_TRUE(Client(2).Read(got));
  EXPECT_EQ(got.GetStringByName("COMMAND", ""), "VOC");
  ASSERT_TRUE(Client(1).Read(reply));
  EXPECT_EQ(reply.GetIntegerByName("COUNTER", -1), 2);
  EXPECT_TRUE(Client(0).Quiet(150)) << "no reply to the refused relay under NORESULT";
  EXPECT_TRUE(Client(1).Quiet(10)) << "bob got neither the refused pictures nor the narrowed question";
  EXPECT_TRUE(Client(2).Quiet(10));
  EXPECT_EQ(asked.load(), 5);
}

INSTANTIATE_TEST_SUITE_P(Models, Relay,
                         ::testing::Values(tmSingleThread, tmThreadPooling, tmSemiPooling, tmSingleSession));

// ---- Server messages to all ------------------------------------------------------

class ServerMessage : public ::testing::TestWithParam<THxServerOptions> {};

TEST_P(ServerMessage, ReachesListedUsersButTheExcluded) {
  ServerHarness h;
  h.server->SetOptions(GetParam());
  h.Start();
  TestClient ann(h.port), bob(h.port), carol(h.port), guest(h.port);
  ASSERT_TRUE(ann.Login("ann", ""));
  ASSERT_TRUE(bob.Login("bob", ""));
  ASSERT_TRUE(carol.Login("carol", ""));
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return h.server->GetUserCount(true) == 3; }));
  std::shared_ptr<ThxUser> excluded = h.server->FindUser("bob", true, nullptr);
  ASSERT_NE(excluded, nullptr);
  std::vector<ThxUser*> exclude{excluded.get()};
  h.loop.Run([&] { h.server->SendServerMsgToAll("LOGIN", Variant("dave"), &exclude, false); });
  exclude.clear();  // the distribution keeps its own copy of the list
  for (TestClient* c : {&ann, &carol}) {
    TmList got;
    ASSERT_TRUE(c->Read(got));
    EXPECT_EQ(got.GetStringByName("TYPE", ""), "SERVERMSG");
    EXPECT_EQ(got.GetStringByName("COMMAND", ""), "LOGIN");
    EXPECT_EQ(got.GetIntegerByName("ID", -1), 0);
    EXPECT_EQ(VarToStr(got.GetVariantByName("DATA", Variant::Null())), "dave");
  }
  EXPECT_TRUE(bob.Quiet(150));
  EXPECT_TRUE(guest.Quiet(50));  // connected, not logged in: not listed

  // Null data travels without "DATA"; a stopped server sends nothing.
  h.loop.Run([&] { h.server->SendServerMsgToAll("PING", Variant::Null(), nullptr, true); });
  TmList got;
  ASSERT_TRUE(ann.Read(got));
  EXPECT_EQ(got.Find("DATA"), -1);
  ASSERT_TRUE(carol.Read(got));
  h.Stop();
  h.server->SendServerMsgToAll("LATE", Variant::Null());
  int received = 0;
  EXPECT_TRUE(carol.WaitClosed(kWaitMillis, &received));
  EXPECT_EQ(received, 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, ServerMessage,
                         ::testing::Values(THxServerOptions{soSyncLogin},
                                           THxServerOptions{soSyncLogin, soBroadcastQueue},
                                           THxServerOptions{soSyncLogin, soStreaming}));

TEST(BlockedServerMessages, TwoUsersSendingToAllAtOnceDoNotWaitForEachOther) {
  // Each user's request sends a blocked server message to all, which needs
  // every other user's request lock while both requests hold their own.
  ServerHarness h(tmSingleThread);
  std::atomic<int> inside{0};
  h.server->OnClientMsg = [&](THalvexBase* server, ThxUser* user, const std::string&, const Variant&, Variant&,
                              bool& ok) {
    ++inside;
    // Both requests are running before either distributes.
    ServerHarness::WaitFor([&] { return inside.load() >= 2; }, 2000);
    server->SendServerMsgToAll("HELLO", Variant(user->FUserInfo.UserName()), nullptr, true);
    ok = true;
  };
  h.Start();
  TestClient ann(h.port), bob(h.port);
  ASSERT_TRUE(ann.Login("ann", ""));
  ASSERT_TRUE(bob.Login("bob", ""));
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return h.server->GetUserCount(true) == 2; }));
  TmList request = Request("CLIENTMSG", 3);
  request.AddString("COMMAND", "GO");
  ann.Send(request);
  bob.Send(request);
  for (TestClient* c : {&ann, &bob}) {
    int servermsgs = 0, replies = 0;
    for (int i = 0; i < 3; ++i) {
      TmList got;
      ASSERT_TRUE(c->Read(got)) << "deadlock: packet " << i << " never came";
      if (got.GetStringByName("TYPE", "") == "SERVERMSG") ++servermsgs;
      if (got.Find("MSGRLT") >= 0) ++replies;
    }
    EXPECT_EQ(servermsgs, 2);
    EXPECT_EQ(replies, 1);
  }
}

}  // namespace
}  // namespace hx::test
