// The native engine over loopback: deactivation with users connected,
// connections that come and go while traffic flows (also run under
// ThreadSanitizer), senders that never wait for a receiver that does not
// read, slow receivers cut by the bound and the stall time, several senders
// to the same receivers, packets written in pieces, and send batches.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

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

TEST(NativeEngine, SendingToAPeerThatReadsNothingNeverWaitsAndEndsInACut) {
  ServerHarness h;
  std::atomic<bool> sent{false};
  std::atomic<int> cuts{0};
  std::atomic<size_t> cutPending{0};
  h.server->OnClientMsg = [&](THalvexBase*, ThxUser* user, const std::string&, const Variant&, Variant&, bool&) {
    // 32 MB to a peer that does not read (more than the socket buffers and
    // the 16 MiB bound hold): every send returns at once.
    const Variant big = Variant::ByteArray(std::vector<uint8_t>(2000000, 1));
    for (int i = 0; i < 16 && !user->IsClosed(); ++i) user->SendServerMsg("BIG", big);
    sent = true;
  };
  h.server->OnSlowConsumer = [&](THalvexBase*, ThxUser* user, const std::string& address, size_t pending,
                                 const std::string&) {
    EXPECT_EQ(user->FUserInfo.UserName(), "ann");
    EXPECT_EQ(address, "127.0.0.1");
    cutPending = pending;
    ++cuts;
  };
  h.Start();
  TestClient ann(h.port);
  ASSERT_TRUE(ann.Login("ann", ""));
  TmList request = Request("CLIENTMSG");
  request.AddByte("NORESULT", 1);
  ann.Send(request);
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return sent.load(); }));
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return h.server->GetUserCount(true) == 0; }));
  EXPECT_EQ(cuts.load(), 1);
  EXPECT_GT(cutPending.load(), size_t{16} << 20);
}

TEST(NativeEngine, AStalledReceiverDoesNotHoldUpTheClass) {
  const struct {
    uint64_t bound;
    uint32_t stallSeconds;
    bool cut;
    const char* reason;
  } cases[] = {
      {4u << 20, 0, true, "bytes waiting"},  // passes the bound after four pictures
      {0, 1, true, "nothing taken"},         // no bound: cut by the stall time
      {0, 0, false, ""},                     // neither: it stays, and still holds up no one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ServerHarness h;
    h.server->PacketOptions().SetMaxPendingBytes(c.bound);
    h.server->PacketOptions().SetSendStallTimeout(c.stallSeconds);
    std::mutex reasonsLock;
    std::vector<std::string> reasons;
    h.server->OnSlowConsumer = [&](THalvexBase*, ThxUser*, const std::string&, size_t, const std::string& why) {
      std::lock_guard<std::mutex> lock(reasonsLock);
      reasons.push_back(why);
    };
    h.Start();
    TestClient stalled(h.port, 4096);
    ASSERT_TRUE(stalled.Login("stalled", ""));
    std::vector<std::unique_ptr<TestClient>> readers;
    for (int i = 0; i < 4; ++i) {
      readers.push_back(std::make_unique<TestClient>(h.port));
      ASSERT_TRUE(readers.back()->Login("reader" + std::to_string(i), ""));
    }
    TestClient teacher(h.port);
    ASSERT_TRUE(teacher.Login("teacher", ""));
    ASSERT_TRUE(ServerHarness::WaitFor([&] { return h.server->GetUserCount(true) == 6; }));

    // Ten 1 MiB pictures to all; every reader gets every one, whole and in order.
    for (uint8_t round = 0; round < 10; ++round) {
      TmList message = Request("BROADCAST");
      message.AddString("COMMAND", "PIC");
      message.AddVariant("DATA", Variant::ByteArray(std::vector<uint8_t>(1 << 20, round)));
      message.AddByte("NORESULT", 1);
      teacher.Send(message);
      for (auto& reader : readers) {
        TmList got;
        ASSERT_TRUE(reader->Read(got)) << "round " << int(round);
        const Variant data = got.GetVariantByName("DATA", Variant::Null());
        ASSERT_EQ(data.Bytes().size(), size_t{1} << 20);
        EXPECT_EQ(data.Bytes()[0], round);
        EXPECT_EQ(data.Bytes()[data.Bytes().size() - 1], round);
      }
    }
    // The teacher's own connection is still served.
    teacher.SendPing();
    EXPECT_TRUE(teacher.ReadPacket() != nullptr);

    if (c.cut) {
      EXPECT_TRUE(ServerHarness::WaitFor([&] { return h.server->GetUserCount(true) == 5; }));
      std::lock_guard<std::mutex> lock(reasonsLock);
      ASSERT_EQ(reasons.size(), 1u);
      EXPECT_NE(reasons[0].find(c.reason), std::string::npos) << reasons[0];
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(h.server->GetUserCount(true), 6);
      std::lock_guard<std::mutex> lock(reasonsLock);
      EXPECT_TRUE(reasons.empty());
    }
  }
}

TEST(NativeEngine, SeveralSendersToTheSameReceiversKeepEachPacketWholeAndInOrder) {
  ServerHarness h;
  h.Start();
  constexpr int kSenders = 3, kReceivers = 3, kMessages = 60;
  std::vector<std::unique_ptr<TestClient>> senders, receivers;
  for (int i = 0; i < kReceivers; ++i) {
    receivers.push_back(std::make_unique<TestClient>(h.port));
    ASSERT_TRUE(receivers.back()->Login("r" + std::to_string(i), ""));
  }
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(std::make_unique<TestClient>(h.port));
    ASSERT_TRUE(senders.back()->Login("s" + std::to_string(i), ""));
  }
  std::vector<std::string> names;
  for (int i = 0; i < kReceivers; ++i) names.push_back("r" + std::to_string(i));
  std::string to;
  for (const std::string& n : names) to += (to.empty() ? "" : ",") + n;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int m = 0; m < kMessages; ++m) {
        TmList message = Request("BROADCAST");
        message.AddString("COMMAND", "N");
        message.AddString("USERS", to);
        // Sizes vary so that pieces of different packets would show if they mixed.
        std::vector<uint8_t> body(static_cast<size_t>(100 + (m % 7) * 30000), static_cast<uint8_t>(s * 100 + m));
        message.AddVariant("DATA", Variant::ArrayOf({Variant(s), Variant(m), Variant::ByteArray(body)}));
        message.AddByte("NORESULT", 1);
        senders[static_cast<size_t>(s)]->Send(message);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& receiver : receivers) {
    std::vector<int> next(kSenders, 0);
    for (int i = 0; i < kSenders * kMessages; ++i) {
      TmList got;
      ASSERT_TRUE(receiver->Read(got));
      const Variant data = got.GetVariantByName("DATA", Variant::Null());
      const int s = data.Element(0).AsInteger();
      const int m = data.Element(1).AsInteger();
      EXPECT_EQ(m, next[static_cast<size_t>(s)]++) << "sender " << s;
      const Variant body = data.Element(2);
      EXPECT_EQ(body.Bytes().size(), static_cast<size_t>(100 + (m % 7) * 30000));
      ASSERT_FALSE(body.Bytes().size() == 0);
      EXPECT_EQ(body.Bytes()[body.Bytes().size() - 1], static_cast<uint8_t>(s * 100 + m));
    }
  }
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

// The packets of one read are processed in one send batch: the relayed
// copies of a run of voice blocks are held back and written together. A
// request that is not a relay, and a picture past the batch's bound, must
// not change what anybody receives or in which order. (The pooled models
// give a user's jobs to whichever worker is free and keep no order.)
TEST(NativeEngine, ARunOfRequestsInOneWriteIsAnsweredAndRelayedInOrder) {
  for (ThxThreadModel model : {tmSingleThread, tmSingleSession}) {
    SCOPED_TRACE("thread model " + std::to_string(int(model)));
    ServerHarness h(model);
    h.Start();
    TestClient teacher(h.port), ann(h.port), bob(h.port);
    ASSERT_TRUE(ann.Login("ann", ""));
    ASSERT_TRUE(bob.Login("bob", ""));
    ASSERT_TRUE(teacher.Login("teacher", ""));
    ASSERT_TRUE(ServerHarness::WaitFor([&] { return h.server->GetUserCount(true) == 3; }));
    // 60 voice blocks, a user list request, a 2 MB picture, 60 more blocks:
    // all in one buffer, so that reads complete many packets at once.
    TgStream run;
    auto append = [&run](TmList& list) {
      TgStream packet;
      list.SaveToStream(packet);
      run.Write(packet.Memory(), packet.Size());
    };
    int32_t sequence = 0;
    auto relay = [&](const char* command, size_t size) {
      TmList message = Request("BROADCAST");
      message.AddString("COMMAND", command);
      message.AddByte("NORESULT", 1);
      message.AddVariant("DATA",
                         Variant::ArrayOf({Variant(sequence++), Variant::ByteArray(std::vector<uint8_t>(size, 0x80))}));
      append(message);
    };
    for (int i = 0; i < 60; ++i) relay("VOC", 360);
    TmList list = Request("USERLIST", 41);
    append(list);
    relay("PIC", 2000000);
    for (int i = 0; i < 60; ++i) relay("VOC", 360);
    teacher.SendBytes(run.Memory(), static_cast<size_t>(run.Size()));

    TmList reply;
    ASSERT_TRUE(teacher.Read(reply));
    EXPECT_EQ(reply.GetIntegerByName("ID", 0), 41);
    EXPECT_EQ(reply.GetByteByName("RESULT", 0), 1);
    for (TestClient* receiver : {&ann, &bob}) {
      for (int32_t expected = 0; expected < sequence; ++expected) {
        TmList got;
        ASSERT_TRUE(receiver->Read(got)) << "copy " << expected;
        const Variant data = got.GetVariantByName("DATA", Variant::Null());
        EXPECT_EQ(data.Element(0).AsInteger(), expected);
        EXPECT_EQ(got.GetStringByName("COMMAND", ""), expected == 60 ? "PIC" : "VOC");
        EXPECT_EQ(data.Element(1).Bytes().size(), expected == 60 ? 2000000u : 360u);
      }
    }
    EXPECT_TRUE(teacher.Quiet(200));
  }
}

// A batch holds back a connection's first bytes; what another thread queues
// behind them meanwhile leaves with them when the batch ends, and a
// connection that closes while held is simply skipped.
TEST(NativeEngine, ASendBatchWritesWhatOthersQueuedBehindItsHeldBytes) {
  ServerHarness h;
  h.Start();
  TestClient ann(h.port), bob(h.port);
  ASSERT_TRUE(ann.Login("ann", ""));
  ASSERT_TRUE(bob.Login("bob", ""));
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return h.server->GetUserCount(true) == 2; }));
  std::shared_ptr<ThxUser> annUser = h.server->FindUser("ann", true, nullptr);
  std::shared_ptr<ThxUser> bobUser = h.server->FindUser("bob", true, nullptr);
  ASSERT_TRUE(annUser && bobUser);
  std::thread batching([&] {
    TSendBatch batch(h.engine.get());
    annUser->SendServerMsg("FIRST", Variant(int32_t{1}));
    bobUser->SendServerMsg("FIRST", Variant(int32_t{1}));
    // Another thread sends to ann while the batch holds her first message.
    std::thread other([&] { annUser->SendServerMsg("SECOND", Variant(int32_t{2})); });
    other.join();
    {
      TSendBatch inner(h.engine.get());  // an inner batch's end writes nothing yet
    }
    bob.Close();
    ASSERT_TRUE(ServerHarness::WaitFor([&] { return bobUser->IsClosed(); }));
  });
  batching.join();
  for (const char* command : {"FIRST", "SECOND"}) {
    TmList got;
    ASSERT_TRUE(ann.Read(got));
    EXPECT_EQ(got.GetStringByName("COMMAND", ""), command);
  }
  // The server goes on serving ann.
  annUser->SendServerMsg("THIRD", Variant(int32_t{3}));
  TmList got;
  ASSERT_TRUE(ann.Read(got));
  EXPECT_EQ(got.GetStringByName("COMMAND", ""), "THIRD");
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
