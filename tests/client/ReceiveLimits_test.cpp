// What a request holds of what the server sends: packets above MaxPacketSize
// and messages over the decoding budget close the connection with the reason
// in LastError and OnError; a length field alone allocates nothing large;
// values at the budget's caps are delivered as before.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ClientFixture.h"
#include "HxDecodeBudget.h"
#include "HxException.h"
#include "HxParams.h"
#include "support/HeapUsage.h"

using namespace hx;
using namespace testing_client;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kSlowMs = 20000;  // large packets under the sanitizers
// The bound the classroom programs set.
constexpr uint32_t kClassroomMaxPacket = 64 * 1024 * 1024;

void PutU32(Bytes& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The encoding of an array of count one-byte elements: five bytes on the wire
// per element, a whole value in memory.
Bytes OneByteArray(int32_t count) {
  Bytes out = {0x0C, 0x20, 0, 0, 0, 0, 0, 0};
  PutU32(out, static_cast<uint32_t>(count - 1));
  out.reserve(out.size() + static_cast<size_t>(count) * 5);
  for (int32_t i = 0; i < count; ++i) out.insert(out.end(), {0x11, 0, 0, 0, 0x01});
  return out;
}

// Appends a variant item carrying encoded bytes as they are.
void AddRaw(TmList& list, const std::string& name, const Bytes& encoded) {
  TRefInfo item;
  item.Name = name;
  item.ItemType = itVariant;
  item.Size = static_cast<int32_t>(encoded.size());
  item.Data = ByteBlock::Allocate(encoded.size());
  std::memcpy(item.Data.get(), encoded.data(), encoded.size());
  list.Append(std::move(item));
}

TmList ServerMsg(const Bytes& encodedData) {
  TmList list;
  list.AddString("TYPE", "SERVERMSG");
  list.AddString("COMMAND", "BIG");
  AddRaw(list, "DATA", encodedData);
  return list;
}

int64_t PacketSize(const TmList& list) {
  TMemoryStream stream;
  list.SaveToStream(stream);
  return stream.Size();
}

// Records what a request reports.
struct Reports {
  struct Error {
    int32_t code;
    std::string text;
  };
  std::vector<Error> errors;
  std::vector<std::string> boxes;
  std::vector<int64_t> delivered;  // element counts of the server messages' data
  std::atomic<int> disconnected{0};
  std::atomic<int64_t> progress{0};
  std::mutex m;

  void Attach(TRequest& r) {
    r.OnError = [this](TSocketRequest*, bool isTimeOut, int32_t code, const std::string& text, bool&) {
      EXPECT_FALSE(isTimeOut);
      std::lock_guard lock(m);
      errors.push_back({code, text});
    };
    r.ErrorBoxHook = [this](const std::string& text, const std::string&) {
      std::lock_guard lock(m);
      boxes.push_back(text);
    };
    r.OnReceiveServerMsg = [this](TSocketRequest*, THXThread*, const std::string&, const Variant& data) {
      std::lock_guard lock(m);
      delivered.push_back(data.IsArray() ? data.ElementCount() : -1);
    };
    r.OnDisconnected = [this](TSocketRequest*) { ++disconnected; };
    r.OnProgress = [this](int64_t cur, int64_t) { progress.store(cur); };
  }
  size_t ErrorCount() {
    std::lock_guard lock(m);
    return errors.size();
  }
  std::vector<int64_t> Delivered() {
    std::lock_guard lock(m);
    return delivered;
  }
};

std::string Refusal(const char* operation, const std::string& reason) {
  return std::string("Halvex: Connection closed (") + operation + ")\r\n" + reason;
}

const std::string kOverElements = "Halvex: Decoded values exceed the limit of 65536 elements (LoadVariant)";

// Restores the process-wide decoding limits when a test changed them.
struct LimitsGuard {
  THxDecodeLimits saved = DecodeLimits();
  ~LimitsGuard() { SetDecodeLimits(saved); }
};

}  // namespace

// ---- MaxPacketSize --------------------------------------------------------------------------

// A packet of exactly MaxPacketSize is delivered; one byte more is refused as
// soon as its length field arrives: the server sends nothing behind it, and
// the connection still ends at once.
TEST_F(ClientTest, PacketAboveMaxPacketSizeClosesTheConnection) {
  constexpr uint32_t kMax = 256 * 1024;
  for (bool over : {false, true}) {
    SCOPED_TRACE(over ? "one byte over" : "exactly the maximum");
    Client& c = NewClient();
    c->SetMaxPacketSize(kMax);
    Reports reports;
    reports.Attach(*c);
    ASSERT_TRUE(c->Connect(true));
    auto conn = server->Connection(server->ConnectionCount() - 1);
    if (!over) {
      // A byte array that fills the packet to exactly kMax bytes.
      TmList probe = ServerMsg(Bytes{0x11, 0x20, 0, 0, 0, 0, 0, 0});
      const int64_t count = kMax - PacketSize(probe);
      Bytes data = {0x11, 0x20, 0, 0};
      PutU32(data, static_cast<uint32_t>(count));
      data.resize(data.size() + static_cast<size_t>(count), 0x7E);
      TmList list = ServerMsg(data);
      ASSERT_EQ(PacketSize(list), kMax);
      conn->SendList(list);
      ASSERT_TRUE(PumpUntil([&] { return reports.Delivered().size() == 1; }, kSlowMs));
      EXPECT_EQ(reports.Delivered()[0], count);
      EXPECT_TRUE(c->Connected());
      EXPECT_EQ(reports.ErrorCount(), 0u);
      c->Disconnect();
      continue;
    }
    Bytes header;
    PutU32(header, kMax + 1);
    header.resize(100, 0);
    conn->SendBytes(header.data(), header.size());
    ASSERT_TRUE(PumpUntil([&] { return !c->Connected(); }, kSlowMs));
    EXPECT_TRUE(conn->WaitClosed());
    const std::string text =
        Refusal("ReadPacket", "Halvex: Packet length 262145 exceeds the maximum of 262144 bytes (Feed)");
    ASSERT_EQ(reports.ErrorCount(), 1u);
    EXPECT_EQ(reports.errors[0].code, TSocketRequest::kPacketRefusedErrorCode);
    EXPECT_EQ(reports.errors[0].text, text);
    EXPECT_EQ(c->LastError(), text);
    EXPECT_EQ(reports.disconnected.load(), 1);
    EXPECT_TRUE(reports.boxes.empty()) << "no error box without doShowDlgOnFailRequest";
    EXPECT_TRUE(reports.Delivered().empty());
  }
}

// The refusal reaches a request waiting in the blocking wait (which reads the
// socket itself), and the error box when the request shows failed requests.
TEST_F(ClientTest, OversizedReplyEndsABlockingRequest) {
  server->Behaviour().Custom = [](FakeConn& conn, TmList& request) {
    if (request.GetStringByName("COMMAND", "") != "big") return false;
    Bytes header;
    PutU32(header, 0x7FFFFFFF);
    header.resize(64, 0);
    conn.SendBytes(header.data(), header.size());
    return true;
  };
  Client& c = NewClient();
  c->SetMaxPacketSize(kClassroomMaxPacket);
  c->SetOptions({doBlockOnRequest, doShowDlgOnFailRequest});
  Reports reports;
  reports.Attach(*c);
  ASSERT_TRUE(c->Connect(true));
  Variant result;
  EXPECT_FALSE(c->SendClientMsgWait("big", Variant(1), result));
  EXPECT_FALSE(c->Connected());
  const std::string text = Refusal("ReadPacket", "Halvex: Packet length 2147483647 exceeds the maximum of " +
                                                     std::to_string(kClassroomMaxPacket) + " bytes (Feed)");
  EXPECT_EQ(c->LastError(), text);
  ASSERT_EQ(reports.ErrorCount(), 1u);
  EXPECT_EQ(reports.errors[0].code, TSocketRequest::kPacketRefusedErrorCode);
  EXPECT_EQ(reports.boxes, std::vector<std::string>{text});
  EXPECT_TRUE(server->Connection(0)->WaitClosed());
}

// Without a maximum, or below it, a length field announcing a huge packet
// costs only what arrives behind it: the connection waits for the rest
// holding a few kilobytes, not the announced size.
TEST_F(ClientTest, AnnouncedLengthAloneAllocatesNothingLarge) {
  for (uint32_t maximum : {0u, 0x7FFFFFFFu}) {
    SCOPED_TRACE(maximum);
    Client& c = NewClient();
    c->SetMaxPacketSize(maximum);
    Reports reports;
    reports.Attach(*c);
    ASSERT_TRUE(c->Connect(true));
    auto conn = server->Connection(server->ConnectionCount() - 1);
    const int64_t before = lumora_test::HeapInUse();
    Bytes bytes;
    PutU32(bytes, 0x7FFFFFFF);
    bytes.resize(1004, 0x42);
    conn->SendBytes(bytes.data(), bytes.size());
    ASSERT_TRUE(PumpUntil([&] { return reports.progress.load() == 1004; }, kSlowMs));
    const int64_t grown = lumora_test::HeapInUse() - before;
    EXPECT_LT(grown, 4 * 1024 * 1024) << "2 GiB announced, 1004 bytes sent";
    EXPECT_TRUE(c->Connected());
    EXPECT_EQ(reports.ErrorCount(), 0u);
    c->Disconnect();
  }
}

// ---- Decoding budget ------------------------------------------------------------------------

// 2.4 MB of one-byte array elements fits the classroom's packet limit but
// would decode into some 90 MB: the budget refuses it, whatever thread
// processes the packet, and no handler sees it.
TEST_F(ClientTest, HugeVariantArrayIsRefusedByTheBudget) {
  const Bytes huge = OneByteArray(480000);
  ASSERT_GT(huge.size(), 2400000u);
  for (ThxThreadModel model : {tmSingleSession, tmSingleThread}) {
    SCOPED_TRACE(model);
    Client& c = NewClient();
    c->SetThreadModel(model);
    c->SetMaxPacketSize(kClassroomMaxPacket);
    Reports reports;
    reports.Attach(*c);
    ASSERT_TRUE(c->Connect(true));
    auto conn = server->Connection(server->ConnectionCount() - 1);
    conn->SendList(ServerMsg(huge));
    ASSERT_TRUE(PumpUntil([&] { return !c->Connected() && reports.ErrorCount() == 1; }, kSlowMs));
    EXPECT_TRUE(conn->WaitClosed());
    std::lock_guard lock(reports.m);
    EXPECT_EQ(reports.errors[0].code, TSocketRequest::kDecodeLimitErrorCode);
    EXPECT_EQ(reports.errors[0].text, Refusal("ProcessPacket", kOverElements));
    EXPECT_EQ(c->LastError(), Refusal("ProcessPacket", kOverElements));
    EXPECT_TRUE(reports.delivered.empty());
  }
}

// The default caps taken exactly: an array of 65536 elements is delivered,
// one of 65537 refused; and a message's values share one budget, so "DATA"
// and "DATAEX" that each fit are refused together when their sum does not.
TEST_F(ClientTest, ValuesAtTheDefaultCapsAreDeliveredAsBefore) {
  struct Case {
    const char* what;
    int32_t data;
    int32_t extra;  // 0: no "DATAEX"
    bool delivered;
  };
  const Case cases[] = {
      {"exactly the cap", int32_t{kDefaultMaxDecodedElements}, 0, true},
      {"one over the cap", int32_t{kDefaultMaxDecodedElements} + 1, 0, false},
      {"two values within the cap together", 40000, 25536, true},
      {"two values over the cap together", 40000, 30000, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Client& c = NewClient("alice");
    Reports reports;
    reports.Attach(*c);
    std::vector<std::pair<int64_t, int64_t>> got;
    c->OnReceiveMsg = [&](TSocketRequest*, THXThread*, const std::string&, int32_t, const std::string&,
                          const Variant& data, const Variant& extra) {
      got.emplace_back(data.ElementCount(), extra.IsNull() ? 0 : extra.ElementCount());
    };
    ASSERT_TRUE(c->Connect(true));
    auto conn = server->Connection(server->ConnectionCount() - 1);
    TmList list;
    list.AddString("TYPE", "BROADCAST");
    list.AddString("SENDER", "bob");
    list.AddString("COMMAND", "VOC");
    AddRaw(list, "DATA", OneByteArray(k.data));
    if (k.extra > 0) AddRaw(list, "DATAEX", OneByteArray(k.extra));
    conn->SendList(list);
    if (k.delivered) {
      ASSERT_TRUE(PumpUntil([&] { return got.size() == 1; }, kSlowMs));
      EXPECT_EQ(got[0], std::make_pair(int64_t{k.data}, int64_t{k.extra}));
      EXPECT_TRUE(c->Connected());
      // The connection carries on as before.
      Variant result;
      EXPECT_TRUE(c->SendClientMsgWait("yes", Variant(2), result));
      EXPECT_EQ(reports.ErrorCount(), 0u);
      c->Disconnect();
    } else {
      ASSERT_TRUE(PumpUntil([&] { return !c->Connected() && reports.ErrorCount() == 1; }, kSlowMs));
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(reports.errors[0].code, TSocketRequest::kDecodeLimitErrorCode);
      EXPECT_EQ(c->LastError(), Refusal("ProcessPacket", kOverElements));
    }
  }
}

// A program may set its own bound: with a small one, the log-in reply's
// parameters over it refuse the log-in (the connection is closed, the reason
// kept), with and without doSilentException.
TEST_F(ClientTest, LogInParametersOverTheBudgetRefuseTheLogIn) {
  LimitsGuard guard;
  SetDecodeLimits(THxDecodeLimits{100, kDefaultMaxDecodedBytes});
  server->Behaviour().Custom = [](FakeConn& conn, TmList& request) {
    if (request.GetStringByName("TYPE", "") != "LOGIN") return false;
    auto reply = Reply(request.GetIntegerByName("ID", 0), true);
    std::vector<Variant> users;
    for (int i = 0; i < 101; ++i) users.emplace_back("student" + std::to_string(i));
    ThxParams params;
    params.AddValue("UID", Variant("0123456789ABCDEF0123456789ABCDEF"));
    params.AddValue("USERS", Variant::ArrayOf(std::move(users)));
    params.SaveToList("DATA", *reply);
    conn.SendList(*reply);
    return true;
  };
  const std::string text =
      Refusal("DoConnected", "Halvex: Decoded values exceed the limit of 100 elements (LoadVariant)");
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "raising");
    Client& c = NewClient();
    c->SetOptions(silent ? TRequestOptions{doBlockOnRequest, doSilentException} : TRequestOptions{doBlockOnRequest});
    Reports reports;
    reports.Attach(*c);
    int connected = 0;
    c->OnConnected = [&](TSocketRequest*) { ++connected; };
    if (silent) {
      EXPECT_FALSE(c->Connect(false));
    } else {
      try {
        c->Connect(true);
        ADD_FAILURE() << "no exception";
      } catch (const HxException& e) {
        EXPECT_STREQ(e.what(), "Halvex: Can not open connection (SetConencted)");
      }
    }
    EXPECT_FALSE(c->Connected());
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(c->LastError(), text);
    ASSERT_EQ(reports.ErrorCount(), 1u);
    EXPECT_EQ(reports.errors[0].code, TSocketRequest::kDecodeLimitErrorCode);
    EXPECT_EQ(c->LoginParams().Count(), 0);
    EXPECT_TRUE(server->Connection(server->ConnectionCount() - 1)->WaitClosed());
  }
}

// The reply of a blocking client message is decoded by the caller; over the
// budget it fails the request and closes the connection.
TEST_F(ClientTest, ClientMessageReplyOverTheBudgetFailsTheRequest) {
  server->Behaviour().Custom = [](FakeConn& conn, TmList& request) {
    if (request.GetStringByName("COMMAND", "") != "big") return false;
    auto reply = Reply(request.GetIntegerByName("ID", 0), true);
    reply->AddByte("MSGRLT", 1);
    AddRaw(*reply, "DATA", OneByteArray(int32_t{kDefaultMaxDecodedElements} + 1));
    conn.SendList(*reply);
    return true;
  };
  Client& c = NewClient();
  Reports reports;
  reports.Attach(*c);
  ASSERT_TRUE(c->Connect(true));
  Variant result = Variant(5);
  EXPECT_FALSE(c->SendClientMsgWait("big", Variant(1), result));
  EXPECT_TRUE(result.IsNull());
  EXPECT_FALSE(c->Connected());
  EXPECT_EQ(c->LastError(), Refusal("SendClientMsgWait", kOverElements));
  ASSERT_EQ(reports.ErrorCount(), 1u);
  EXPECT_EQ(reports.errors[0].code, TSocketRequest::kDecodeLimitErrorCode);
  EXPECT_TRUE(server->Connection(0)->WaitClosed());
}
