// The client engine: connecting by address or host name, replacing the
// socket, writing in pieces, the blocking read, and what it does with bytes
// that cannot be cut into packets.
#include <atomic>
#include <chrono>
#include <thread>

#include "ClientFixture.h"
#include "HxPacketFormat.h"

using namespace hx;
using namespace testing_client;

namespace {

/// Records the size of every write the request makes.
class RecordingEngine : public TClientNative {
 public:
  void Write(const void* buffer, int64_t count) override {
    {
      std::lock_guard lock(m);
      writes.push_back(count);
    }
    TClientNative::Write(buffer, count);
  }
  std::vector<int64_t> Writes() {
    std::lock_guard lock(m);
    return writes;
  }
  void ClearWrites() {
    std::lock_guard lock(m);
    writes.clear();
  }

 private:
  std::mutex m;
  std::vector<int64_t> writes;
};

// A list whose packet is exactly size bytes: one stream item "X".
TmList ListOfPacketSize(int64_t size) {
  // header 32, item block header 28, item: Id 4, name 4 + 1, type 1, size 4.
  const int64_t data = size - kListHeaderSize - kItemBlockHeaderSize - (4 + 4 + 1 + 1 + 4);
  TMemoryStream payload;
  std::vector<uint8_t> bytes(static_cast<size_t>(data), 0x5A);
  payload.WriteBuffer(bytes.data(), data);
  TmList list;
  list.AddStream("X", &payload);
  return list;
}

}  // namespace

TEST_F(ClientTest, LongPacketsAreWrittenInPieces) {
  struct Case {
    uint32_t bulk;
    int64_t size;
    std::vector<int64_t> pieces;
  };
  const Case cases[] = {
      {40960, 100000, {40960, 40960, 18080}},
      {40960, 81920, {40960, 40960}},
      {40960, 81921, {40960, 40960, 1}},
      {0, 100000, {100000}},
  };
  auto engine = std::make_unique<RecordingEngine>();
  TRequest r;
  r.SetClientEngine(engine.get());
  r.ConnectProp().SetHost("127.0.0.1");
  r.ConnectProp().SetPort(server->Port());
  ASSERT_TRUE(r.Connect(true));
  auto conn = server->Connection(0);
  size_t expectedPackets = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.size) + " bytes in pieces of " + std::to_string(k.bulk));
    r.SetBulkPacketSize(k.bulk);
    engine->ClearWrites();
    TmList list = ListOfPacketSize(k.size);
    r.Send(list);
    EXPECT_EQ(engine->Writes(), k.pieces);
    // The server reassembles the packet whatever the pieces were.
    ASSERT_TRUE(conn->WaitPackets(++expectedPackets));
    EXPECT_EQ(static_cast<int64_t>(conn->Packets().back().size()), k.size);
  }
  r.Disconnect();
  r.SetClientEngine(nullptr);
}

// A host of digits and full stops is a numeric address; anything else is
// looked up as a host name.
TEST_F(ClientTest, HostIsAnAddressOrAName) {
  struct Case {
    std::string host;
    bool numeric;
    bool connects;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},
      {"localhost", false, true},
      {"127.0.0.1x", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    Client& c = NewClient();
    c->ConnectProp().SetHost(k.host);
    EXPECT_EQ(c->Connect(false), k.connects);
    auto socket = c.engine->Socket();
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->Address, k.numeric ? k.host : "");
    EXPECT_EQ(socket->Host, k.numeric ? "" : k.host);
  }
}

TEST_F(ClientTest, OpeningAgainReplacesTheSocket) {
  TClientNative engine;
  TRequest r;
  r.SetClientEngine(&engine);
  ASSERT_TRUE(engine.Open("127.0.0.1", server->Port()));
  auto first = engine.Socket();
  ASSERT_TRUE(engine.Open("127.0.0.1", server->Port()));
  EXPECT_NE(engine.Socket(), first);
  EXPECT_FALSE(first->Active());
  EXPECT_TRUE(engine.Active());
  EXPECT_TRUE(server->Connection(0)->WaitClosed());
  EXPECT_FALSE(server->Connection(1)->Closed());
  engine.Close();
  EXPECT_FALSE(engine.Active());
  // Writing on an inactive engine does nothing.
  engine.Write("abc", 3);
  r.SetClientEngine(nullptr);
}

// A reply that arrives in three parts completes the blocking wait after the
// third; the reader reports its progress meanwhile.
TEST_F(ClientTest, ReplyInThreeReadsCompletesTheBlockingWait) {
  server->Behaviour().Custom = [](FakeConn& conn, TmList& request) {
    if (request.GetStringByName("TYPE", "") != "CLIENTMSG") return false;
    auto reply = Reply(request.GetIntegerByName("ID", 0), true);
    reply->AddByte("MSGRLT", 1);
    reply->AddVariant("DATA", Variant(std::string(3000, 'q')));
    TMemoryStream s;
    reply->SaveToStream(s);
    const size_t third = static_cast<size_t>(s.Size()) / 3;
    conn.SendBytes(s.Memory(), third);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    conn.SendBytes(s.Memory() + third, third);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    conn.SendBytes(s.Memory() + 2 * third, static_cast<size_t>(s.Size()) - 2 * third);
    return true;
  };
  Client& c = Connected();
  std::vector<std::pair<int64_t, int64_t>> progress;
  c->OnProgress = [&](int64_t cur, int64_t total) { progress.emplace_back(cur, total); };
  Variant result;
  ASSERT_TRUE(c->SendClientMsgWait("yes", Variant(1), result));
  EXPECT_EQ(result.AsString().size(), 3000u);
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.back().first, progress.back().second);
  EXPECT_LT(progress.front().first, progress.front().second);
}

// An event handler that makes a blocking request while further packets are
// already on their way: every packet is still cut correctly and delivered in
// the order it arrived.
TEST_F(ClientTest, BlockingRequestInsideAnEventHandler) {
  Client& c = Connected();
  std::vector<std::string> events;
  bool nestedOk = false;
  c->OnReceiveServerMsg = [&](TSocketRequest*, THXThread*, const std::string& command, const Variant&) {
    events.push_back(command + "<");
    if (command == "A") {
      Variant result;
      nestedOk = c->SendClientMsgWait("yes", Variant(9), result) && result.AsInteger() == 9;
    }
    events.push_back(command + ">");
  };
  // A, B and C in one write, then the answer to the nested request.
  std::vector<uint8_t> burst;
  for (const char* command : {"A", "B", "C"}) {
    TmList m;
    m.AddString("TYPE", "SERVERMSG");
    m.AddString("COMMAND", command);
    m.AddVariant("DATA", Variant(std::string(5000, command[0])));
    TMemoryStream s;
    m.SaveToStream(s);
    burst.insert(burst.end(), s.Memory(), s.Memory() + s.Size());
  }
  server->Connection(0)->SendBytes(burst.data(), burst.size());
  ASSERT_TRUE(PumpUntil([&] { return events.size() == 6; }));
  EXPECT_TRUE(nestedOk);
  EXPECT_EQ(events, (std::vector<std::string>{"A<", "B<", "B>", "C<", "C>", "A>"}));
  EXPECT_TRUE(c->Connected());
}

// Bytes that cannot be cut into packets end the connection; a packet that
// is cut but does not decode is dropped and the connection stays.
TEST_F(ClientTest, BadBytesFromTheServer) {
  Client& c = Connected();
  auto conn = server->Connection(0);
  const uint8_t badList[] = {20, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  conn->SendBytes(badList, sizeof badList);
  Variant result;
  EXPECT_TRUE(c->SendClientMsgWait("yes", Variant(1), result));
  int disconnected = 0;
  c->OnDisconnected = [&](TSocketRequest*) { ++disconnected; };
  const uint8_t zeroLength[] = {0, 0, 0, 0, 9, 9, 9, 9};
  conn->SendBytes(zeroLength, sizeof zeroLength);
  ASSERT_TRUE(PumpUntil([&] { return !c->Connected(); }));
  EXPECT_EQ(disconnected, 1);
  EXPECT_TRUE(conn->WaitClosed());
}

// A connection that ends in the middle of a packet leaves nothing behind for
// the next connection of the same engine.
TEST_F(ClientTest, PartialPacketDoesNotReachTheNextConnection) {
  Client& c = Connected();
  auto conn = server->Connection(0);
  const uint8_t partial[] = {0x40, 0, 0, 0, 0, 0, 0, 0, 0xD6, 0x9E};
  conn->SendBytes(partial, sizeof partial);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  conn->Close();
  ASSERT_TRUE(PumpUntil([&] { return !c->Connected(); }));
  ASSERT_TRUE(c->Connect(true));
  Variant result;
  EXPECT_TRUE(c->SendClientMsgWait("yes", Variant(3), result));
  EXPECT_EQ(result.AsInteger(), 3);
}
