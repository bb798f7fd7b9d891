// The request over TLS against the fake server speaking TLS, on both message
// loops (the built-in epoll loop and the Qt loop): the log-in, messages both
// ways, a blocking request on the main thread and on a worker, 2 MB packets
// in pieces both ways, writers from several threads, the check of the
// server's certificate before any byte of the log-in, a handshake that never
// finishes, plain servers, a session that breaks later, and the packet limit
// on the decrypted bytes.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "ClientFixture.h"
#include "HxException.h"
#include "HxPacket.h"
#include "HxTls.h"
#include "HxTlsIdentity.h"
#include "QtLoop.h"
#include "support/SilentListener.h"

using namespace hx;
using namespace testing_client;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Created on first use and then shared by every test and both loop types, so each fake server in
// the suite presents the same self-signed certificate.
const TTlsIdentity& Identity() {
  static const TTlsIdentity identity = MakeSelfSignedIdentity("Lumora test server");
  return identity;
}

// Derived from the same certificate PEM that ServerContext serves, so pinning this value makes a
// client accept any fake server built on ServerContext.
const std::string& Fingerprint() {
  static const std::string fingerprint = CertificateFingerprint(Identity().certificatePem);
  return fingerprint;
}

// Built once from Identity(); SetUp hands it to each FakeServer through FakeBehaviour::Tls, so the
// served certificate and Fingerprint() always agree.
std::shared_ptr<const TTlsContext> ServerContext() {
  static const std::shared_ptr<const TTlsContext> context =
      TTlsContext::Server(Identity().certificatePem, Identity().privateKeyPem);
  return context;
}

// Searches raw wire bytes for a text; the tests use it to prove that passwords and payloads never
// crossed the socket in clear.
bool Contains(const Bytes& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Deterministic bytes: the low part repeats every 256 bytes, and the i >> 9 term changes the XOR
// every 512 bytes. With seed 5, byte 0 is 5 ^ 0 = 5, while byte 512 gives 512 * 31 + 5 = 15877,
// XOR 1 = 15876, low byte 4, so a misplaced piece shows up.
Bytes Pattern(size_t size, uint32_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 31 + seed) ^ (i >> 9));
  return bytes;
}

/// The message loop of a test: the built-in one, or Qt's.
struct EpollEnv {
  // Only the loop; TearDown destroys the environment last, so no request or connection outlives
  // it.
  EpollLoop loop;
};
// Members are initialised in declaration order, so argc and argv exist before the application that
// keeps a reference to argc, and the QtLoop is built after the application and destroyed before
// it.
struct QtEnv {
  int argc = 1;
  char name[8] = "tls";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
  QtLoop loop;
};

/// A listener that answers every connection at once with a plain Halvex
/// packet (a pong), as a peer that does not speak TLS would answer with
/// something of its own.
class TPlainTalker {
 public:
  // Binds to loopback with port 0 (addr is zeroed), lets the kernel choose a free port and reads
  // it back with getsockname; any failing step throws.
  TPlainTalker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("plain talker");
    port_ = ntohs(addr.sin_port);
    // Serves one connection only: it sends a pong packet where the client expects a handshake
    // reply, then reads until the client closes.
    thread_ = std::thread([this] {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // accept4 fails when the destructor shuts the listening socket down before any client came;
      // the thread then just ends.
      if (conn < 0) return;
      TMemoryStream pong;
      BuildPongPacket(pong, 1);
      (void)::send(conn, pong.Memory(), static_cast<size_t>(pong.Size()), MSG_NOSIGNAL);
      char buffer[4096];
      while (::recv(conn, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(conn);
    });
  }
  // The shutdown wakes a thread still blocked in accept4, so the join cannot hang there. If the
  // thread is already serving a connection, the join waits until the client closes it. The socket
  // is closed only after the join, so the thread never uses a closed descriptor.
  ~TPlainTalker() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

/// Counts the writes the request makes of its packets (plain bytes).
class CountingEngine : public TClientNative {
 public:
  // Counts each call before forwarding it. The counter is atomic so the test can reset and read it
  // while the request writes.
  void Write(const void* buffer, int64_t count) override {
    ++writes;
    TClientNative::Write(buffer, count);
  }
  std::atomic<int> writes{0};
};

template <typename Env>
class TlsClientTest : public ::testing::Test {
 protected:
  // The loop environment comes first, then the server; TearDown destroys clients, then the server,
  // then the loop, the reverse order.
  void SetUp() override {
    env = std::make_unique<Env>();
    FakeBehaviour behaviour;
    behaviour.Tls = ServerContext();
    server = std::make_unique<FakeServer>(behaviour);
  }
  void TearDown() override {
    clients.clear();
    server.reset();
    env.reset();
  }

  /// A request for the TLS fake server with its fingerprint pinned.
  Client& NewClient(const std::string& user = "alice", const std::string& password = "s3cret-pw") {
    // Held by unique_ptr so the references returned stay valid as the vector grows.
    clients.push_back(std::make_unique<Client>());
    Client& c = *clients.back();
    c->ConnectProp().SetHost("127.0.0.1");
    c->ConnectProp().SetPort(server->Port());
    c->ConnectProp().SetUserName(user);
    c->ConnectProp().SetPassword(password);
    c->TlsProp().SetEnabled(true);
    // Every client starts pinned to the fake server's fingerprint; the certificate test overrides
    // the pin per case.
    c->TlsProp().SetFingerprint(Fingerprint());
    return c;
  }

  std::unique_ptr<Env> env;
  std::unique_ptr<FakeServer> server;
  std::vector<std::unique_ptr<Client>> clients;
};

using Loops = ::testing::Types<EpollEnv, QtEnv>;
// Gives the typed tests the suffixes "Epoll" and "Qt" instead of indices; any type other than
// EpollEnv is named "Qt".
class LoopNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, EpollEnv> ? "Epoll" : "Qt";
  }
};
TYPED_TEST_SUITE(TlsClientTest, Loops, LoopNames);

TYPED_TEST(TlsClientTest, LogInMessagesBothWaysAndBlockingRequests) {
  Client& c = this->NewClient();
  std::string presented;
  // The handler is reached with accept already true because the pin matches; it only records what
  // was presented.
  c->OnServerCertificate = [&](TSocketRequest*, const std::string& fingerprint, bool& accept) {
    presented = fingerprint;
    EXPECT_TRUE(accept) << "the pin matches";
  };
  std::vector<std::string> commands;
  c->OnReceiveServerMsg = [&](TSocketRequest*, THXThread*, const std::string& command, const Variant&) {
    commands.push_back(command);
  };
  ASSERT_TRUE(c->Connect(true)) << c->LastError();
  EXPECT_TRUE(c->Encrypted());
  EXPECT_EQ(c->ServerFingerprint(), Fingerprint());
  EXPECT_EQ(presented, Fingerprint());
  EXPECT_EQ(c->ServerBanner(), "fake banner");
  // The first connection the fake server accepted, which is this client's.
  auto conn = this->server->Connection(0);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->HandshakeDone());
  auto lists = conn->Lists();
  ASSERT_FALSE(lists.empty());
  // The server sees the password only after decryption; the RawBytes check below proves it never
  // crossed in clear.
  EXPECT_EQ(lists[0]->GetStringByName("PASSWORD", ""), "s3cret-pw");

  // A blocking request on the main thread, and one on a worker while the
  // main thread runs its loop.
  Variant result;
  ASSERT_TRUE(c->SendClientMsgWait("yes", Variant("question one"), result));
  EXPECT_EQ(result.AsString(), "question one");
  // Written by the worker and read by the main thread's pump, hence atomic; the main thread keeps
  // pumping its loop, with a limit of 20000, while the worker blocks.
  std::atomic<bool> done{false};
  bool workerOk = false;
  Variant workerResult;
  std::thread worker([&] {
    workerOk = c->SendClientMsgWait("yes", Variant("question two"), workerResult);
    done = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }, 20000));
  worker.join();
  EXPECT_TRUE(workerOk);
  EXPECT_EQ(workerResult.AsString(), "question two");

  // The server's message reaches the request; the request's reaches the server.
  TmList message;
  message.AddString("TYPE", "SERVERMSG");
  message.AddString("COMMAND", "hello");
  message.AddVariant("DATA", Variant(42));
  conn->SendList(message);
  ASSERT_TRUE(PumpUntil([&] { return !commands.empty(); }));
  EXPECT_EQ(commands, std::vector<std::string>{"hello"});
  // Counting first makes WaitPackets wait for exactly one more packet, the note.
  const size_t before = conn->Packets().size();
  c->SendClientMsg("note", Variant("for the server"));
  ASSERT_TRUE(conn->WaitPackets(before + 1));
  EXPECT_EQ(conn->Lists().back()->GetStringByName("COMMAND", ""), "note");

  // Nothing of it crossed in clear.
  const Bytes raw = conn->RawBytes();
  // "LOGIN" is the TYPE of the log-in list, so its absence shows that even the packet kind was
  // encrypted.
  for (const char* secret : {"s3cret-pw", "question one", "question two", "for the server", "LOGIN"})
    EXPECT_FALSE(Contains(raw, secret)) << secret;

  // The end of the connection ends the server's side too, without a failure.
  c->Disconnect();
  EXPECT_TRUE(conn->WaitClosed());
  // An empty TLS error on the server side means the close was orderly.
  EXPECT_EQ(conn->TlsError(), "");
}

TYPED_TEST(TlsClientTest, TwoMegabytePacketsInPiecesBothWays) {
  auto engine = std::make_unique<CountingEngine>();
  TRequest r;
  r.SetClientEngine(engine.get());
  r.ConnectProp().SetHost("127.0.0.1");
  r.ConnectProp().SetPort(this->server->Port());
  r.TlsProp().SetEnabled(true);
  r.TlsProp().SetFingerprint(Fingerprint());
  // Makes the request write its packets in pieces of 40960 bytes, which the writes count below
  // checks.
  r.SetBulkPacketSize(40960);
  Variant received;
  int progressReports = 0;
  r.OnProgress = [&](int64_t, int64_t total) {
    // Only progress for the 2 MB packet counts (total above 1,000,000), so small packets cannot
    // inflate the number.
    if (total > 1000000) ++progressReports;
  };
  r.OnReceiveServerMsg = [&](TSocketRequest*, THXThread*, const std::string&, const Variant& data) { received = data; };
  ASSERT_TRUE(r.Connect(true)) << r.LastError();
  auto conn = this->server->Connection(0);

  const Bytes picture = Pattern(2 * 1024 * 1024, 5);
  // Reset after connecting, so the log-in's writes are not counted.
  engine->writes = 0;
  r.SendClientMsg("PIC", Variant::ByteArray(picture));
  // Two packets: the log-in, then the picture.
  ASSERT_TRUE(conn->WaitPackets(2, 30000));
  // Written in pieces of 40960 bytes, each encrypted on its own.
  const size_t packetSize = conn->Packets().back().size();
  // A rounded-up division: a packet of 2,097,200 bytes gives (2,097,200 + 40959) / 40960 = 52
  // writes, the last one partial.
  EXPECT_EQ(engine->writes.load(), static_cast<int>((packetSize + 40959) / 40960));
  auto lists = conn->Lists();
  EXPECT_EQ(lists.back()->GetVariantByName("DATA", Variant::Null()), Variant::ByteArray(picture));

  const Bytes back = Pattern(2 * 1024 * 1024, 9);
  TmList message;
  message.AddString("TYPE", "SERVERMSG");
  message.AddString("COMMAND", "PIC");
  message.AddVariant("DATA", Variant::ByteArray(back));
  conn->SendList(message);
  ASSERT_TRUE(PumpUntil([&] { return !received.IsEmptyOrNull(); }, 30000));
  EXPECT_EQ(received, Variant::ByteArray(back));
  EXPECT_GT(progressReports, 10) << "the packet arrived in many reads";
  r.Disconnect();
  // Detaches the counting engine before the request is destroyed.
  r.SetClientEngine(nullptr);
}

// The outgoing queue's worker, the ping timer and two application threads
// write at once over one session: every record decrypts and no packet is
// torn.
TYPED_TEST(TlsClientTest, WritersFromSeveralThreadsShareTheSession) {
#if defined(__SANITIZE_THREAD__)
  // The outgoing queue's worker wakes Qt's loop with a posted event as it
  // ends; Qt hands the event over under its own futex-based lock, which
  // ThreadSanitizer does not see. The session's locking is the same on both
  // loops and is checked on the epoll loop.
  if constexpr (std::is_same_v<TypeParam, QtEnv>) GTEST_SKIP() << "Qt's event posting is not instrumented";
#endif
  // The predicate is true for every list except the log-in.
  this->server->Behaviour().Custom = [](FakeConn&, TmList& request) {
    return request.GetStringByName("TYPE", "") != "LOGIN";
  };
  Client& c = this->NewClient("w");
  // A ping interval of 1 lets the timer write during the burst. A bulk size of 997 cuts each
  // 3000–5000 byte packet into several pieces, so pieces from different writers could interleave.
  c->SetOptions({doBlockOnRequest, doStreaming});
  c->SetPingInterval(1);
  c->SetBulkPacketSize(997);
  std::atomic<int> pongs{0};
  c->OnPong = [&](TSocketRequest*, int32_t) { ++pongs; };
  ASSERT_TRUE(c->Connect(true)) << c->LastError();
  constexpr int kEach = 20;
  std::atomic<int> done{0};
  auto writer = [&](char fill) {
    for (int i = 0; i < kEach; ++i) {
      TmList list;
      list.AddInteger("ID", 0);
      list.AddByte("NORESULT", 1);
      list.AddString("TYPE", "CLIENTMSG");
      // Sizes run from 4000 to 4000 + 19 * 53 = 5007 characters, each string filled with one
      // writer's letter.
      list.AddVariant("DATA", Variant(std::string(static_cast<size_t>(4000 + i * 53), fill)));
      c->Send(list);
    }
    ++done;
  };
  std::thread t1(writer, 'x');
  std::thread t2(writer, 'y');
  std::thread queued([&] {
    // Queued broadcasts of 3000 to 3019 'q' characters, written by the outgoing queue's worker
    // rather than by this thread.
    for (int i = 0; i < kEach; ++i) c->BroadcastMsg("queued", Variant(std::string(3000 + i, 'q')), "");
    ++done;
  });
  // done reaches 3 once both writers and the queueing thread have finished.
  ASSERT_TRUE(PumpUntil([&] { return done.load() == 3; }, 60000));
  t1.join();
  t2.join();
  queued.join();
  auto conn = this->server->Connection(0);
  // 1 + 3 * 20 = 61 lists: the log-in plus 60 sent packets.
  ASSERT_TRUE(PumpUntil([&] { return conn->Lists().size() >= 1 + 3 * kEach; }, 60000));
  ASSERT_TRUE(PumpUntil([&] { return pongs.load() > 0; }, 10000)) << "a ping went through the session";
  for (const std::unique_ptr<TmList>& list : conn->Lists()) {
    const std::string data = list->GetVariantByName("DATA", Variant("")).AsString();
    if (!data.empty()) {
      // Each DATA is a run of one character, so any byte differing from the first means pieces of
      // two packets were spliced together.
      EXPECT_EQ(data.find_first_not_of(data[0]), std::string::npos) << "packets were mixed";
    }
  }
  EXPECT_EQ(conn->TlsError(), "");
  EXPECT_TRUE(c->Connected());
}

TYPED_TEST(TlsClientTest, TheServersCertificateIsCheckedBeforeAnyByteOfTheLogIn) {
  // Grouped and in lower case, to show that pin matching ignores case and grouping.
  std::string lowerGrouped = FormatFingerprint(Fingerprint());
  for (char& ch : lowerGrouped) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A second, unrelated identity, so its fingerprint cannot match the served certificate.
  const std::string other = CertificateFingerprint(MakeSelfSignedIdentity("another").certificatePem);
  struct Case {
    const char* what;
    std::string pin;
    std::function<void(bool&)> check;  // empty: no handler
    bool connects;
  };
  const Case cases[] = {
      {"the pinned fingerprint", Fingerprint(), nullptr, true},
      {"the pin grouped and in lower case", lowerGrouped, nullptr, true},
      {"another server's fingerprint", other, nullptr, false},
      {"no pin and no check: refused", "", nullptr, false},
      {"no pin and a check that accepts", "", [](bool& accept) { accept = true; }, true},
      {"the pin and a check that refuses", Fingerprint(), [](bool& accept) { accept = false; }, false},
      {"a check that raises", Fingerprint(), [](bool&) { throw std::runtime_error("no"); }, false},
  };
  // Each case opens a new connection to the same server, so Connection(index) is that case's
  // connection.
  size_t index = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Client& c = this->NewClient();
    c->TlsProp().SetFingerprint(k.pin);
    if (k.check) {
      c->OnServerCertificate = [&k](TSocketRequest*, const std::string&, bool& accept) { k.check(accept); };
    }
    std::vector<int32_t> codes;
    c->OnError = [&](TSocketRequest*, bool, int32_t code, const std::string&, bool& handled) {
      codes.push_back(code);
      handled = true;
    };
    int disconnects = 0;
    c->OnDisconnected = [&](TSocketRequest*) { ++disconnects; };
    std::string raised;
    try {
      // Refusals may throw; the message is kept so it can be compared with LastError below.
      c->Connect(true);
    } catch (const std::exception& e) {
      raised = e.what();
    }
    auto conn = this->server->Connection(index++);
    ASSERT_TRUE(conn);
    EXPECT_EQ(c->Connected(), k.connects);
    if (k.connects) {
      EXPECT_EQ(raised, "");
      // One packet, the log-in, reached the server after the certificate was accepted.
      ASSERT_TRUE(conn->WaitPackets(1));
      c->Disconnect();
      continue;
    }
    // Refused: closed before a byte of the log-in, and said clearly.
    EXPECT_TRUE(conn->WaitClosed());
    // Zero packets proves the certificate was judged before any log-in byte was written.
    EXPECT_TRUE(conn->Packets().empty()) << "the server received part of the log-in";
    EXPECT_EQ(disconnects, 0) << "a refused server never connected";
    // Exactly one error per refusal, with the certificate code, whatever made the refusal (pin,
    // handler or exception).
    EXPECT_EQ(codes, std::vector<int32_t>{TSocketRequest::kCertificateRefusedErrorCode});
    // The message always names the fingerprint the server presented, formatted, never the pin that
    // was configured.
    const std::string expected = "Halvex: Server certificate refused (Open)\r\nThe server at 127.0.0.1:" +
                                 std::to_string(this->server->Port()) +
                                 " presented a certificate with the SHA-256 fingerprint " +
                                 FormatFingerprint(Fingerprint()) + ", which was not accepted";
    EXPECT_EQ(c->LastError(), expected);
    // The raised exception puts one more line before the same text that LastError holds.
    EXPECT_EQ(raised, "Halvex: Can not open connection(SetConnected)\r\n" + expected);
  }
}

TYPED_TEST(TlsClientTest, AHandshakeThatNeverFinishesEndsWithinTheTimeOut) {
  lumora::test::TSilentListener silent;
  Client& c = this->NewClient();
  c->ConnectProp().SetPort(silent.Port());
  // One second, the limit the expected message names.
  c->SetTimeOut(1);
  std::vector<int32_t> codes;
  c->OnError = [&](TSocketRequest*, bool, int32_t code, const std::string&, bool&) { codes.push_back(code); };
  int disconnects = 0;
  c->OnDisconnected = [&](TSocketRequest*) { ++disconnects; };
  const auto start = Clock::now();
  EXPECT_FALSE(c->Connect(false));
  const auto took = Clock::now() - start;
  // At least 900 ms shows the client waited out the time-out instead of failing at once; under 10
  // s shows the time-out did end the wait.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_FALSE(c->Connected());
  EXPECT_EQ(codes, std::vector<int32_t>{TSocketRequest::kTlsErrorCode});
  EXPECT_EQ(c->LastError(), "Halvex: TLS handshake failed (Open)\r\nThe server at 127.0.0.1:" +
                                std::to_string(silent.Port()) +
                                " did not finish the TLS handshake within 1 s; it may not speak TLS");
  // The connection was never established, so there is no disconnect event.
  EXPECT_EQ(disconnects, 0);
}

TYPED_TEST(TlsClientTest, APlainServerFailsClearlyAndNothingFallsBackToPlain) {
  // One that answers with a plain packet at once, and one that says nothing
  // (the fake server without TLS, which waits for a packet that never ends).
  TPlainTalker talker;
  FakeServer plain;
  struct Case {
    uint16_t port;
    std::string reason;
  };
  // The talker's pong is read as a broken handshake, so only the prefix up to "failed: " is fixed
  // and the TLS library's reason follows. The plain fake server sends nothing, so the time-out
  // decides.
  const Case cases[] = {
      {talker.Port(), "The TLS handshake with the server at 127.0.0.1:" + std::to_string(talker.Port()) + " failed: "},
      {plain.Port(), "The server at 127.0.0.1:" + std::to_string(plain.Port()) +
                         " did not finish the TLS handshake within 1 s; it may not speak TLS"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reason);
    Client& c = this->NewClient();
    c->ConnectProp().SetPort(k.port);
    c->SetTimeOut(1);
    std::string raised;
    try {
      c->Connect(true);
    } catch (const HxException& e) {
      raised = e.what();
    }
    EXPECT_FALSE(c->Connected());
    // rfind at position 0 returning 0 is a starts-with test.
    EXPECT_EQ(c->LastError().rfind("Halvex: TLS handshake failed (Open)\r\n" + k.reason, 0), 0u) << c->LastError();
    // The raised text must contain the whole LastError.
    EXPECT_NE(raised.find(c->LastError()), std::string::npos) << raised;
  }
  auto conn = plain.Connection(0);
  ASSERT_TRUE(conn);
  // The plain server received no list, so the client did not retry the log-in without TLS.
  EXPECT_TRUE(conn->Lists().empty()) << "no log-in in plain after the failed handshake";
  EXPECT_FALSE(Contains(conn->RawBytes(), "s3cret-pw"));
}

TYPED_TEST(TlsClientTest, ASessionThatBreaksLaterClosesTheConnectionWithTheReason) {
  Client& c = this->NewClient();
  std::vector<int32_t> codes;
  c->OnError = [&](TSocketRequest*, bool, int32_t code, const std::string&, bool&) { codes.push_back(code); };
  int disconnects = 0;
  c->OnDisconnected = [&](TSocketRequest*) { ++disconnects; };
  ASSERT_TRUE(c->Connect(true)) << c->LastError();
  // An application data record whose authentication tag cannot match.
  Bytes record = {0x17, 0x03, 0x03, 0x00, 0x20};
  // A fixed seed gives the same 32 body bytes on every run.
  const Bytes body = Pattern(32, 3);
  record.insert(record.end(), body.begin(), body.end());
  // Written straight into the TLS stream, bypassing the server's encryption, so the client must
  // reject it when it decrypts.
  this->server->Connection(0)->SendUnencrypted(record.data(), record.size());
  ASSERT_TRUE(PumpUntil([&] { return !c->Connected(); }));
  EXPECT_EQ(codes, std::vector<int32_t>{TSocketRequest::kTlsErrorCode});
  EXPECT_EQ(c->LastError().rfind("Halvex: Connection closed (Decrypt)\r\nTLS session failed: ", 0), 0u)
      << c->LastError();
  // Unlike a refused handshake, the session had connected, so exactly one disconnect is reported.
  EXPECT_EQ(disconnects, 1);
}

TYPED_TEST(TlsClientTest, ThePacketLimitAppliesToTheDecryptedBytes) {
  Client& c = this->NewClient();
  // The 5000-character DATA below exceeds 1000 once decrypted, so the limit is checked on plain
  // bytes rather than on encrypted records.
  c->SetMaxPacketSize(1000);
  std::vector<int32_t> codes;
  c->OnError = [&](TSocketRequest*, bool, int32_t code, const std::string&, bool&) { codes.push_back(code); };
  ASSERT_TRUE(c->Connect(true)) << c->LastError();
  TmList message;
  message.AddString("TYPE", "SERVERMSG");
  message.AddString("COMMAND", "big");
  message.AddVariant("DATA", Variant(std::string(5000, 'b')));
  this->server->Connection(0)->SendList(message);
  ASSERT_TRUE(PumpUntil([&] { return !c->Connected(); }));
  EXPECT_EQ(codes, std::vector<int32_t>{TSocketRequest::kPacketRefusedErrorCode});
}

}  // namespace
