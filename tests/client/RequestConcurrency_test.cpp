// The request with several threads at once: writers that must not interleave
// their packets, requests from two threads, events on worker threads, and
// destruction while a request waits. Also run under ThreadSanitizer.
#include <atomic>
#include <chrono>
#include <thread>

#include "ClientFixture.h"
#include "HxPacket.h"

using namespace hx;
using namespace testing_client;

namespace {

TmList BigList(const std::string& command, int bytes, char fill) {
  TmList list;
  list.AddInteger("ID", 0);
  list.AddByte("NORESULT", 1);
  list.AddString("COMMAND", command);
  list.AddString("TYPE", "CLIENTMSG");
  list.AddVariant("DATA", Variant(std::string(static_cast<size_t>(bytes), fill)));
  return list;
}

// Every packet the server received decodes and carries untouched data.
void ExpectIntactPackets(FakeConn& conn, size_t& lists) {
  lists = 0;
  for (const auto& packet : conn.Packets()) {
    if (IsPingPacket(packet.data(), packet.size())) continue;
    TMemoryStream s;
    s.WriteBuffer(packet.data(), static_cast<int64_t>(packet.size()));
    s.SetPosition(0);
    TmList list;
    ASSERT_TRUE(list.LoadFromStream(s)) << "a packet was torn apart";
    const std::string data = list.GetVariantByName("DATA", Variant("")).AsString();
    if (!data.empty()) {
      ASSERT_EQ(data.find_first_not_of(data[0]), std::string::npos) << "bytes of two packets were mixed";
    }
    ++lists;
  }
}

}  // namespace

// The outgoing queue's worker, the ping timer and two application threads
// write at the same time, in small pieces: no packet is interleaved with
// another.
TEST_F(ClientTest, ConcurrentWritersNeverInterleavePackets) {
  server->Behaviour().Custom = [](FakeConn&, TmList& request) {
    return request.GetStringByName("TYPE", "") != "LOGIN";  // take everything else silently
  };
  Client& c = NewClient("w");
  c->SetOptions({doBlockOnRequest, doStreaming});
  c->SetPingInterval(1);
  c->SetBulkPacketSize(997);
  ASSERT_TRUE(c->Connect(true));
  constexpr int kEach = 30;
  std::atomic<int> done{0};
  auto writer = [&](char fill) {
    for (int i = 0; i < kEach; ++i) {
      TmList list = BigList("direct", 5000 + i * 37, fill);
      c->Send(list);
    }
    ++done;
  };
  std::thread t1(writer, 'x');
  std::thread t2(writer, 'y');
  std::thread queued([&] {
    for (int i = 0; i < kEach; ++i) c->BroadcastMsg("queued", Variant(std::string(3000 + i, 'q')), "");
    ++done;
  });
  ASSERT_TRUE(PumpUntil([&] { return done.load() == 3; }, 60000));
  t1.join();
  t2.join();
  queued.join();
  auto conn = server->Connection(0);
  // login + 2 x kEach direct + kEach queued list packets.
  const size_t expected = 1 + 3 * kEach;
  ASSERT_TRUE(PumpUntil(
      [&] {
        size_t n = 0;
        for (const auto& p : conn->Packets()) n += IsPingPacket(p.data(), p.size()) ? 0 : 1;
        return n >= expected;
      },
      60000));
  size_t lists = 0;
  ExpectIntactPackets(*conn, lists);
  EXPECT_EQ(lists, expected);
  EXPECT_TRUE(c->Connected());
}

// Raw requests from two threads: the request lock lets one run at a time and
// every reply reaches the thread that asked.
TEST_F(ClientTest, RequestsFromTwoThreads) {
  Client& c = Connected();
  c->SetTimeOut(20);
  std::atomic<int> ok{0};
  std::atomic<int> finished{0};
  auto asker = [&](int base) {
    for (int i = 0; i < 20; ++i) {
      TmList request;
      request.AddString("COMMAND", "yes");
      request.AddString("TYPE", "CLIENTMSG");
      request.AddVariant("DATA", Variant(int32_t{base + i}));
      TMemoryStream in, out;
      request.SaveToStream(in);
      if (c->RawSend(in, &out, true)) {
        TmList reply;
        if (reply.LoadFromStream(out) && reply.GetVariantByName("DATA", Variant(-1)).AsInteger() == base + i) ++ok;
      }
    }
    ++finished;
  };
  std::thread a(asker, 1000);
  std::thread b(asker, 2000);
  ASSERT_TRUE(PumpUntil([&] { return finished.load() == 2; }, 120000));
  a.join();
  b.join();
  EXPECT_EQ(ok.load(), 40);
}

// Events run on worker threads while the application thread keeps sending.
TEST_F(ClientTest, EventsOnWorkersWhileTheApplicationSends) {
  for (ThxThreadModel model : {tmSingleThread, tmThreadPooling, tmSemiPooling}) {
    SCOPED_TRACE(static_cast<int>(model));
    Client& c = NewClient();
    c->SetThreadCount(3);
    c->SetThreadModel(model);
    std::atomic<int> events{0};
    c->OnReceiveServerMsg = [&](TSocketRequest*, THXThread* thread, const std::string&, const Variant&) {
      EXPECT_NE(thread, nullptr);
      ++events;
    };
    ASSERT_TRUE(c->Connect(true));
    auto conn = server->Connection(server->ConnectionCount() - 1);
    std::thread pusher([&] {
      for (int i = 0; i < 200; ++i) {
        TmList m;
        m.AddString("TYPE", "SERVERMSG");
        m.AddString("COMMAND", "TICK");
        m.AddVariant("DATA", Variant(int32_t{i}));
        conn->SendList(m);
      }
    });
    for (int i = 0; i < 50; ++i) c->SendClientMsg("noise", Variant(int32_t{i}));
    pusher.join();
    EXPECT_TRUE(PumpUntil([&] { return events.load() == 200; }, 30000));
    c->Disconnect();
  }
}

// Destroying the request while another thread waits for a reply ends that
// wait at once; the destruction does not run into the time limit. Also when
// the destruction begins after the request started but before it armed its
// wait (the cursor hook runs in between and holds the request there).
TEST_F(ClientTest, DestroyingWhileAnotherThreadWaits) {
  server->Behaviour().Custom = [](FakeConn&, TmList& request) {
    return request.GetStringByName("TYPE", "") == "CLIENTMSG";  // never answered
  };
  for (bool block : {true, false}) {
    for (bool beforeTheWait : {false, true}) {
      SCOPED_TRACE(std::string(block ? "blocking" : "message wait") +
                   (beforeTheWait ? ", before the wait is armed" : ", while waiting"));
      auto client = std::make_unique<Client>();
      (*client)->ConnectProp().SetHost("127.0.0.1");
      (*client)->ConnectProp().SetPort(server->Port());
      (*client)->SetTimeOut(30);
      (*client)->SetOptions(block ? TRequestOptions{doBlockOnRequest} : TRequestOptions{});
      ASSERT_TRUE((*client)->Connect(true));
      auto conn = server->Connection(server->ConnectionCount() - 1);
      std::atomic<bool> started{false};
      if (beforeTheWait) {
        const std::thread::id main = std::this_thread::get_id();
        (*client)->CursorHook = [&started, main](TCursor cursor) {
          if (cursor == crDefault || std::this_thread::get_id() == main || started) return;
          started = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        };
      }
      std::atomic<bool> returned{false};
      std::atomic<bool> result{true};
      TRequest* request = client->request.get();
      std::thread waiter([&] {
        Variant value;
        result = request->SendClientMsgWait("never", Variant(1), value);
        returned = true;
      });
      if (beforeTheWait) {
        ASSERT_TRUE(PumpUntil([&] { return started.load(); }));
      } else {
        ASSERT_TRUE(conn->WaitPackets(2));
      }
      const auto start = std::chrono::steady_clock::now();
      client->request.reset();
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
      waiter.join();
      EXPECT_TRUE(returned.load());
      EXPECT_FALSE(result.load());
      client.reset();
    }
  }
}

// The server ends the connection while a blocking request on a worker reads
// it: the worker handles the end (OnDisconnected runs there). A Disconnect
// on the main thread meanwhile returns once that handling is over, and the
// request connects again at once and works.
TEST_F(ClientTest, DisconnectWaitsForTheEndHandledOnAnotherThread) {
  server->Behaviour().Custom = [](FakeConn&, TmList& request) {
    return request.GetStringByName("COMMAND", "") == "never";  // not answered
  };
  Client& c = Connected();
  c->SetTimeOut(20);
  c->SetOptions(TRequestOptions{doBlockOnRequest});
  std::atomic<bool> handling{false};
  std::atomic<bool> handled{false};
  std::atomic<bool> onWorker{false};
  const std::thread::id main = std::this_thread::get_id();
  c->OnDisconnected = [&](TSocketRequest*) {
    onWorker = std::this_thread::get_id() != main;
    handling = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    handled = true;
  };
  auto conn = server->Connection(server->ConnectionCount() - 1);
  std::thread worker([&] {
    Variant value;
    c->SendClientMsgWait("never", Variant(1), value);
  });
  ASSERT_TRUE(conn->WaitPackets(2));
  conn->Close();
  ASSERT_TRUE(PumpUntil([&] { return handling.load(); }));
  c->Disconnect();
  EXPECT_TRUE(handled.load());
  EXPECT_TRUE(onWorker.load());
  worker.join();

  c->OnDisconnected = nullptr;
  ASSERT_TRUE(c->Connect(false));
  Variant result;
  EXPECT_TRUE(c->SendClientMsgWait("yes", Variant(int32_t{7}), result));
  EXPECT_EQ(result.AsInteger(), 7);
}

// Disconnecting and connecting again at once, over and over, in both wait
// modes: every new connection logs in and answers.
TEST_F(ClientTest, DisconnectFollowedAtOnceByAConnect) {
  for (bool block : {true, false}) {
    SCOPED_TRACE(block ? "blocking" : "message wait");
    Client& c = NewClient();
    c->SetOptions(block ? TRequestOptions{doBlockOnRequest} : TRequestOptions{});
    int disconnected = 0;
    c->OnDisconnected = [&](TSocketRequest*) { ++disconnected; };
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(c->Connect(false)) << i;
      Variant result;
      EXPECT_TRUE(c->SendClientMsgWait("yes", Variant(int32_t{i}), result)) << i;
      EXPECT_EQ(result.AsInteger(), i);
      c->Disconnect();
      EXPECT_FALSE(c->Connected());
      EXPECT_EQ(disconnected, i + 1);
    }
  }
}

// Connecting and disconnecting over and over while pinging.
TEST_F(ClientTest, ReconnectingWhilePinging) {
  Client& c = NewClient();
  c->SetPingInterval(1);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(c->Connect(true));
    PumpUntil([] { return false; }, 300 + 150 * i);
    c->Disconnect();
    EXPECT_FALSE(c->Connected());
  }
}

// A blocking request made on a worker thread while the main thread keeps
// its loop running: every reply is caught, none runs into the time limit.
TEST_F(ClientTest, BlockingRequestsFromAWorkerThread) {
  Client& c = Connected();
  c->SetTimeOut(10);
  std::atomic<int> ok{0};
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      Variant result;
      if (c->SendClientMsgWait("yes", Variant(int32_t{i}), result) && result.AsInteger() == i) ++ok;
    }
    done = true;
  });
  PumpUntil([&] { return done.load(); }, 60000);
  worker.join();
  EXPECT_EQ(ok.load(), 50);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}
