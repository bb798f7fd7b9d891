// The two ends of the middleware talking: requests against our own server
// engine, which runs as a separate process (PeerServer.cpp) on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "ClientNative.h"
#include "EpollLoop.h"
#include "FakeServer.h"
#include "HxRequest.h"
#include "PeerProcess.h"

using namespace hx;
using namespace testing_client;

namespace {

// The UID the peer server's log-in reply is expected to carry.
constexpr const char* kUid = "89ABCDEF0123456789ABCDEF01234567";

// The engine is created before the request that uses it. The destructor resets the request first,
// so the request never outlives the engine it points to.
struct Client {
  std::unique_ptr<TClientNative> engine = std::make_unique<TClientNative>();
  std::unique_ptr<TRequest> request = std::make_unique<TRequest>();
  Client() { request->SetClientEngine(engine.get()); }
  ~Client() {
    request.reset();
    engine.reset();
  }
  // Lets c->X reach the TRequest directly.
  TRequest* operator->() { return request.get(); }
};

class WithServerTest : public ::testing::Test {
 protected:
  // The loop exists before the peer process starts; TearDown drops clients, then the peer, then
  // the loop.
  void SetUp() override {
    loop = std::make_unique<EpollLoop>();
    peer = std::make_unique<PeerProcess>(LUMORA_PEER_SERVER);
  }
  void TearDown() override {
    clients.clear();
    peer.reset();
    loop.reset();
  }

  Client& NewClient(const std::string& user, const std::string& password = "secret") {
    clients.push_back(std::make_unique<Client>());
    Client& c = *clients.back();
    c->ConnectProp().SetHost("127.0.0.1");
    c->ConnectProp().SetPort(peer->Port());
    c->ConnectProp().SetUserName(user);
    c->ConnectProp().SetPassword(password);
    return c;
  }
  // EXPECT rather than ASSERT, so a failed connect is recorded and the client is still returned.
  Client& Connected(const std::string& user) {
    Client& c = NewClient(user);
    EXPECT_TRUE(c->Connect(true));
    return c;
  }

  std::unique_ptr<EpollLoop> loop;
  std::unique_ptr<PeerProcess> peer;
  std::vector<std::unique_ptr<Client>> clients;
};

}  // namespace

TEST_F(WithServerTest, LogInKeepsTheReplyParameters) {
  Client& c = NewClient("alice");
  // Sent with the log-in; after the reply, LoginParams also holds the UID the server returned.
  c->LoginParams().AddValue("VERSION", Variant(int32_t{2}));
  ASSERT_TRUE(c->Connect(true));
  EXPECT_EQ(c->ServerBanner(), "real banner");
  EXPECT_FALSE(c->ServerDateFormat().empty());
  EXPECT_EQ(c->LoginParams().GetValue("UID", Variant::Null()).AsString(), kUid);
  // Connecting again while connected logs in once.
  c->SetConnected(true);
  // Only one user is listed, so SetConnected(true) on a connected request did not log in a second
  // time.
  EXPECT_EQ(peer->Command("users"), "USERS alice");
}

TEST_F(WithServerTest, WrongPasswordGivesTheServersError) {
  // Both modes must end alike: raising mode throws HxException, silent mode returns false, and
  // both set the same LastError and call OnError once.
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "raising");
    Client& c = NewClient("mallory", "wrong");
    c->SetOptions(silent ? TRequestOptions{doBlockOnRequest, doSilentException} : TRequestOptions{doBlockOnRequest});
    int errors = 0;
    c->OnError = [&](TSocketRequest*, bool isTimeOut, int32_t code, const std::string&, bool&) {
      EXPECT_FALSE(isTimeOut);
      EXPECT_EQ(code, 11420);
      ++errors;
    };
    if (silent) {
      EXPECT_FALSE(c->Connect(false));
    } else {
      EXPECT_THROW(c->Connect(true), HxException);
    }
    // The message embeds the id of the failed log-in message, taken from LastID.
    EXPECT_EQ(c->LastError(), "ErrorCode: 11420,  MessageCode:" + std::to_string(c->LastID()) +
                                  "\r\nServerError:Can not connect to server. Check username and password");
    EXPECT_EQ(errors, 1);
    EXPECT_FALSE(c->Connected());
  }
  // No user is left logged in after the two failures.
  EXPECT_EQ(peer->Command("users"), "USERS ");
}

TEST_F(WithServerTest, ClientMessagesWithAndWithoutWaiting) {
  // Blocking and message-waiting requests must give identical results.
  for (bool block : {true, false}) {
    SCOPED_TRACE(block ? "blocking" : "message wait");
    Client& c = NewClient(block ? "b1" : "b2");
    c->SetOptions(block ? TRequestOptions{doBlockOnRequest} : TRequestOptions{});
    ASSERT_TRUE(c->Connect(true));
    Variant result;
    EXPECT_TRUE(c->SendClientMsgWait("yes", Variant("payload"), result));
    EXPECT_EQ(result.AsString(), "payload");
    // The "no" answer makes the call return false, yet the result still carries the echoed 7.
    EXPECT_FALSE(c->SendClientMsgWait("no", Variant(int32_t{7}), result));
    EXPECT_EQ(result.AsInteger(), 7);
    c->SendClientMsg("fire-and-forget", Variant(1));
    // A Null payload comes back as Null, and the fire-and-forget message before it does not
    // disturb the next reply.
    EXPECT_TRUE(c->SendClientMsgWait("yes", Variant::Null(), result));
    EXPECT_TRUE(result.IsNull());
  }
}

TEST_F(WithServerTest, RelaysBetweenThreeRequests) {
  Client& a = Connected("a");
  Client& b = Connected("b");
  Client& c = Connected("c");
  struct Got {
    std::string sender, cmd;
    int32_t counter;
    Variant data, extra;
  };
  std::map<std::string, std::vector<Got>> got;
  // Each handler captures its name by value, since the loop variable dies; got is shared by
  // reference.
  for (const auto& entry : {std::pair<std::string, Client*>{"a", &a}, {"b", &b}, {"c", &c}}) {
    const std::string name = entry.first;
    Client* client = entry.second;
    (*client)->OnReceiveMsg = [&got, name](TSocketRequest*, THXThread*, const std::string& sender, int32_t counter,
                                           const std::string& cmd, const Variant& data, const Variant& extra) {
      got[name].push_back({sender, cmd, counter, data, extra});
    };
  }
  a->BroadcastMsg("VOC", Variant::ArrayOf({BufferToByteArray("\x80\x81", 2), Variant(int32_t{10}),
                                           Variant(int32_t{20})}),
                  "");
  // An empty target reaches every other user: b and c, not the sender a.
  ASSERT_TRUE(PumpUntil([&] { return got["b"].size() == 1 && got["c"].size() == 1; }, 10000));
  for (const char* name : {"b", "c"}) {
    SCOPED_TRACE(name);
    const Got& g = got[name][0];
    EXPECT_EQ(g.sender, "a");
    EXPECT_EQ(g.cmd, "VOC");
    // The two raw bytes come back as a byte array, unchanged.
    EXPECT_EQ(g.data.Element(0).Bytes(), (std::vector<uint8_t>{0x80, 0x81}));
    EXPECT_EQ(g.data.Element(2).AsInteger(), 20);
    EXPECT_EQ(g.extra.AsString(), "extra");
  }
  // Targeted at c only, so b and a must get nothing more.
  b->BroadcastMsg("ONLY-C", Variant(1), "c");
  ASSERT_TRUE(PumpUntil([&] { return got["c"].size() == 2; }, 10000));
  EXPECT_EQ(got["c"][1].sender, "b");
  // The predicate is never true, so this just lets stray messages arrive for 200 ms before absence
  // is checked.
  PumpUntil([] { return false; }, 200);
  EXPECT_TRUE(got["a"].empty());
  EXPECT_EQ(got["b"].size(), 1u);
}

TEST_F(WithServerTest, StreamedBroadcastsArriveInOrder) {
  Client& a = NewClient("a");
  a->SetOptions({doBlockOnRequest, doStreaming});
  ASSERT_TRUE(a->Connect(true));
  Client& b = Connected("b");
  std::vector<int> seen;
  b->OnReceiveMsg = [&](TSocketRequest*, THXThread*, const std::string&, int32_t, const std::string&,
                        const Variant& data, const Variant&) { seen.push_back(data.AsInteger()); };
  // Sent from a streaming request; all 50 must arrive at b in sending order.
  for (int i = 0; i < 50; ++i) a->BroadcastMsg("N", Variant(int32_t{i}), "b");
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 50; }, 10000));
  for (int i = 0; i < 50; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
}

TEST_F(WithServerTest, QuestionsAreAnsweredAutomatically) {
  Client& asker = Connected("asker");
  Client& helpful = Connected("helpful");
  // Connected but with no handler, so its answers carry Null.
  Connected("silent");  // no handler: answers with Null
  helpful->OnReceiveWaitMsg = [](TSocketRequest*, THXThread*, const std::string& sender, const std::string& cmd,
                                 const Variant& data, Variant& result) {
    result = Variant(sender + "/" + cmd + "/" + data.AsString());
  };
  for (const char* target : {"helpful", "silent"}) {
    SCOPED_TRACE(target);
    TmList question;
    // A question list built by hand and sent raw, the way one user asks another.
    question.AddString("USERS", target);
    question.AddString("SENDER", "asker");
    question.AddString("COMMAND", "Q");
    question.AddString("TYPE", "WAMSG");
    question.AddVariant("DATA", Variant("why"));
    TMemoryStream in, out;
    question.SaveToStream(in);
    ASSERT_TRUE(asker->RawSend(in, &out, true));
    TmList reply;
    ASSERT_TRUE(reply.LoadFromStream(out));
    // The default 1 keeps a missing DATA from looking like a Null answer.
    const Variant data = reply.GetVariantByName("DATA", Variant(1));
    if (std::string(target) == "helpful") {
      EXPECT_EQ(data.AsString(), "asker/Q/why");
    } else {
      EXPECT_TRUE(data.IsNull());
    }
  }
}

TEST_F(WithServerTest, ServerMessagesReachEveryUser) {
  Client& a = Connected("a");
  Client& b = NewClient("b");
  // b uses the single-thread model and a the default, so both delivery paths are checked.
  b->SetThreadModel(tmSingleThread);
  ASSERT_TRUE(b->Connect(true));
  std::atomic<int> got{0};
  auto handler = [&](TSocketRequest*, THXThread*, const std::string& command, const Variant& data) {
    if (command == "TIME" && data.AsString() == "high noon") ++got;
  };
  a->OnReceiveServerMsg = handler;
  b->OnReceiveServerMsg = handler;
  EXPECT_EQ(peer->Command("msg TIME high noon"), "OK");
  EXPECT_TRUE(PumpUntil([&] { return got.load() == 2; }, 10000));
}

TEST_F(WithServerTest, PingsAreAnswered) {
  Client& c = NewClient("p");
  c->SetPingInterval(1);
  std::atomic<int32_t> version{-1};
  c->OnPong = [&](TSocketRequest*, int32_t v) { version = v; };
  ASSERT_TRUE(c->Connect(true));
  // The pong reports version 3 from this server.
  EXPECT_TRUE(PumpUntil([&] { return version.load() == 3; }, 10000));
  EXPECT_TRUE(c->Connected());
}

// A blocking request ends when its connection ends, whichever side ends it.
TEST_F(WithServerTest, DisconnectionEndsABlockingRequest) {
  for (bool serverSide : {true, false}) {
    SCOPED_TRACE(serverSide ? "server kicks" : "client disconnects");
    Client& c = Connected(serverSide ? "k1" : "k2");
    // A 20 s time-out, so ending within the 10 s bound below proves that the disconnection, not
    // the time-out, ended the wait.
    c->SetTimeOut(20);
    int errors = 0;
    c->OnError = [&](TSocketRequest*, bool, int32_t, const std::string&, bool&) { ++errors; };
    std::thread other([&] {
      // The delay lets the main thread block in SendClientMsgWait before the connection ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (serverSide) {
        EXPECT_EQ(peer->Command("kick k1"), "OK");
      } else {
        c->Disconnect();
      }
    });
    const auto start = std::chrono::steady_clock::now();
    Variant result;
    EXPECT_FALSE(c->SendClientMsgWait("slow", Variant(1), result));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    other.join();
    EXPECT_TRUE(PumpUntil([&] { return !c->Connected(); }));
    // Ending the connection ends the blocked request without calling OnError.
    EXPECT_EQ(errors, 0);
  }
}
