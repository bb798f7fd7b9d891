// TLS under the native engine's connections. First the transport alone, on a
// socket in memory with a client session at its other end: the handshake
// answered from within a read, the rule of Write (bytes reported taken only
// once their ciphertext went out whole, each encrypted once), decrypted bytes
// beyond a chunk, plain peers told apart by their first bytes, and garbage.
// Then the engine over loopback with the epoll loop: log-in and relays over
// TLS beside a plain peer, a 2 MB packet in pieces, stalled receivers cut,
// plain peers refused and reported when encryption is required, and
// connections that never finish their handshake closed by the log-in deadline
// and counted in the limits, and peers that ask for new keys without end and
// never read: answered only up to a small amount, then cut as stalled.
#include <gtest/gtest.h>

#include <errno.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HxException.h"
#include "HxTlsFirstBytes.h"
#include "HxTlsTransport.h"
#include "ServerHarness.h"
#include "support/KeyUpdatePeer.h"

namespace hx::test {
namespace {

// ---- The transport on a socket in memory -------------------------------------------

/// Bytes from the peer to read and the bytes written to it; writes take at
/// most what the budget allows.
struct TPipe {
  std::deque<uint8_t> in;
  std::vector<uint8_t> out;
  size_t budget = SIZE_MAX;
  int writes = 0;
  int reads = 0;
  bool shut = false;
};

class TPipeSocket final : public TConnectionSocket {
 public:
  explicit TPipeSocket(TPipe& pipe) : FPipe(pipe) {}
  int Descriptor() const override { return -1; }
  ssize_t Write(const iovec* buffers, int count) override {
    size_t taken = 0;
    for (int i = 0; i < count && FPipe.budget > 0; ++i) {
      const size_t n = std::min(buffers[i].iov_len, FPipe.budget);
      const auto* p = static_cast<const uint8_t*>(buffers[i].iov_base);
      FPipe.out.insert(FPipe.out.end(), p, p + n);
      FPipe.budget -= n;
      taken += n;
    }
    if (taken == 0 && count > 0) {
      errno = EAGAIN;
      return -1;
    }
    if (taken > 0) ++FPipe.writes;
    return static_cast<ssize_t>(taken);
  }
  ssize_t Read(uint8_t* buffer, size_t size) override {
    ++FPipe.reads;
    if (FPipe.in.empty()) {
      errno = EAGAIN;
      return -1;
    }
    const size_t n = std::min(size, FPipe.in.size());
    std::copy_n(FPipe.in.begin(), n, buffer);
    FPipe.in.erase(FPipe.in.begin(), FPipe.in.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<ssize_t>(n);
  }
  void Shutdown() override { FPipe.shut = true; }

 private:
  TPipe& FPipe;
};

struct TransportFixture : ::testing::Test {
  void Make(bool required) {
    transport = std::make_unique<TTlsTransport>(std::make_unique<TPipeSocket>(pipe), TestServerContext(), required);
  }
  /// What the client session has for the server goes into the pipe.
  void ClientToServer() {
    std::vector<uint8_t> bytes;
    client.TakeOutgoing(bytes);
    pipe.in.insert(pipe.in.end(), bytes.begin(), bytes.end());
  }
  /// What the server wrote reaches the client session; its plain bytes.
  std::vector<uint8_t> ServerToClient() {
    std::vector<uint8_t> plain;
    EXPECT_TRUE(client.Receive(pipe.out.data(), pipe.out.size(), plain));
    pipe.out.clear();
    return plain;
  }
  /// Reads once; the bytes returned, or errno when it failed.
  std::vector<uint8_t> ReadOnce(int* error = nullptr, size_t size = TNativeConnection::kReadChunk) {
    std::vector<uint8_t> buffer(size);
    errno = 0;
    const ssize_t n = transport->Read(buffer.data(), buffer.size());
    if (error) *error = n < 0 ? errno : 0;
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
  }
  /// Runs the handshake through the pipe; the transport's first plain bytes
  /// are first.
  void Handshake(const std::string& first = "hello") {
    Make(false);
    ClientToServer();
    int error = 0;
    EXPECT_TRUE(ReadOnce(&error).empty());
    EXPECT_EQ(error, EAGAIN);
    // The server's flight went out from within the read, with nothing queued.
    ASSERT_FALSE(pipe.out.empty());
    EXPECT_FALSE(transport->CanWrite());
    EXPECT_FALSE(transport->Encrypted());
    ServerToClient();
    ASSERT_TRUE(client.HandshakeDone());
    ASSERT_TRUE(client.Send(reinterpret_cast<const uint8_t*>(first.data()), first.size()));
    ClientToServer();
    const std::vector<uint8_t> got = ReadOnce();
    EXPECT_EQ(std::string(got.begin(), got.end()), first);
    EXPECT_TRUE(transport->Encrypted());
    EXPECT_TRUE(transport->CanWrite());
  }

  TPipe pipe;
  std::unique_ptr<TTlsTransport> transport;
  TTlsChannel client{TestClientContext()};
};

TEST_F(TransportFixture, WriteReportsBytesOnlyOnceTheirCiphertextIsOutAndEncryptsEachOnce) {
  Handshake();
  std::vector<uint8_t> first(5000), second(300);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 13);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 7 + 1);
  iovec offer[2] = {{first.data(), first.size()}, {second.data(), second.size()}};

  // The socket takes 1000 bytes a time: the queue's offer is answered EAGAIN
  // until the last ciphertext byte of it went out, and offered again unchanged.
  pipe.budget = 1000;
  int attempts = 0;
  ssize_t taken = -1;
  while (true) {
    ++attempts;
    errno = 0;
    taken = transport->Write(offer, 2);
    if (taken >= 0) break;
    ASSERT_EQ(errno, EAGAIN);
    EXPECT_GT(transport->Unsent(), 0u);
    pipe.budget = 1000;
    ASSERT_LT(attempts, 100);
  }
  EXPECT_EQ(taken, 5300);
  EXPECT_EQ(attempts, 6);  // 5300 bytes and their records in pieces of 1000
  EXPECT_EQ(transport->Unsent(), 0u);
  // The client decrypts each byte once, in order.
  std::vector<uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(ServerToClient(), expected);

  // A socket that takes all at once: one write for the whole offer.
  pipe.budget = SIZE_MAX;
  const int before = pipe.writes;
  EXPECT_EQ(transport->Write(offer, 2), 5300);
  EXPECT_EQ(pipe.writes - before, 1);
  EXPECT_EQ(ServerToClient(), expected);
}

TEST_F(TransportFixture, WriteTakesAtMostItsLimitAtATime) {
  Handshake();
  std::vector<uint8_t> big(3 * TTlsTransport::kMaxEncrypt + 100, 0x5A);
  iovec offer{big.data(), big.size()};
  EXPECT_EQ(transport->Write(&offer, 1), static_cast<ssize_t>(TTlsTransport::kMaxEncrypt));
  EXPECT_EQ(ServerToClient().size(), TTlsTransport::kMaxEncrypt);
}

TEST_F(TransportFixture, BytesDecryptedBeyondTheChunkAreHandedOverWithoutReadingAgain) {
  Handshake();
  std::vector<uint8_t> record(8000);
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(client.Send(record.data(), record.size()));
  ClientToServer();
  // Small reads: the one that completes the record returns 100 of its 8000
  // bytes and keeps the rest; the rest comes without the socket.
  std::vector<uint8_t> got;
  while (got.size() < record.size()) {
    int error = 0;
    const std::vector<uint8_t> part = ReadOnce(&error, 100);
    ASSERT_TRUE(error == 0 || error == EAGAIN) << error;
    ASSERT_LE(part.size(), 100u);
    got.insert(got.end(), part.begin(), part.end());
    if (transport->Buffered() > 0) {
      EXPECT_TRUE(pipe.in.empty());
      const int reads = pipe.reads;
      const std::vector<uint8_t> more = ReadOnce(nullptr, 100);
      EXPECT_EQ(pipe.reads, reads);  // from the buffer, not the socket
      got.insert(got.end(), more.begin(), more.end());
    }
  }
  EXPECT_EQ(got, record);
}

TEST_F(TransportFixture, PlainPeersPassThroughWhateverTheirFirstBytesLookLike) {
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"a log-in packet", {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}},
      // A packet of 66 326 bytes starts like a TLS record; its sixth byte
      // (the second of its kind) is 0, not a ClientHello's 1.
      {"a packet of 66 326 bytes", {0x16, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 7, 7}},
      {"a record that is no ClientHello", {0x16, 0x03, 0x03, 0x00, 0x40, 0x02, 9}},
  };
  for (const auto& c : cases) {
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (byteByByte ? ", a byte at a time" : ""));
      pipe = TPipe();
      Make(false);
      std::vector<uint8_t> got;
      for (size_t i = 0; i < c.bytes.size();) {
        const size_t n = byteByByte ? 1 : c.bytes.size();
        pipe.in.insert(pipe.in.end(), c.bytes.begin() + static_cast<std::ptrdiff_t>(i),
                       c.bytes.begin() + static_cast<std::ptrdiff_t>(i + n));
        i += n;
        int error = 0;
        const std::vector<uint8_t> part = ReadOnce(&error);
        if (part.empty()) {
          ASSERT_EQ(error, EAGAIN);
        }
        got.insert(got.end(), part.begin(), part.end());
      }
      EXPECT_EQ(got, c.bytes);
      EXPECT_FALSE(transport->Encrypted());
      // Writes pass through as they are.
      const uint8_t reply[] = {1, 2, 3};
      iovec offer{const_cast<uint8_t*>(reply), sizeof reply};
      EXPECT_EQ(transport->Write(&offer, 1), 3);
      EXPECT_EQ(pipe.out, std::vector<uint8_t>(reply, reply + 3));

      // The same peer where encryption is required is refused.
      pipe = TPipe();
      Make(true);
      pipe.in.assign(c.bytes.begin(), c.bytes.end());
      int error = 0;
      EXPECT_TRUE(ReadOnce(&error).empty());
      EXPECT_EQ(error, ECONNREFUSED);
      EXPECT_EQ(transport->Refusal(), TTlsTransport::kPlainRefused);
      EXPECT_TRUE(pipe.out.empty());
    }
  }
}

TEST_F(TransportFixture, AClientHelloInSmallPiecesStartsTheSession) {
  Make(true);
  std::vector<uint8_t> hello;
  client.TakeOutgoing(hello);
  for (uint8_t byte : hello) {
    pipe.in.push_back(byte);
    int error = 0;
    EXPECT_TRUE(ReadOnce(&error).empty());
    ASSERT_EQ(error, EAGAIN);
  }
  EXPECT_TRUE(transport->Refusal().empty());
  ASSERT_FALSE(pipe.out.empty());  // the server's flight
  ServerToClient();
  EXPECT_TRUE(client.HandshakeDone());
}

TEST_F(TransportFixture, GarbageAfterAClientHelloFailsTheSessionAndItsWrites) {
  const std::vector<uint8_t> garbage = {0x17, 0x03, 0x03, 0x00, 0x05, 1, 2, 3, 4, 5, 0xFF, 0xFF, 0xFF};
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "after a whole ClientHello" : "after a ClientHello's first bytes");
    pipe = TPipe();
    Make(false);
    TTlsChannel fresh(TestClientContext());
    std::vector<uint8_t> hello;
    fresh.TakeOutgoing(hello);
    if (!whole) {
      // Six bytes that promise a ClientHello, then a record that is none.
      hello = {0x16, 0x03, 0x01, 0x00, 0x08, 0x01};
      hello.insert(hello.end(), 8, 0xEE);
    }
    pipe.in.assign(hello.begin(), hello.end());
    pipe.in.insert(pipe.in.end(), garbage.begin(), garbage.end());
    int error = 0;
    ReadOnce(&error);
    if (error == EAGAIN) ReadOnce(&error);
    EXPECT_EQ(error, EPROTO);
    EXPECT_TRUE(transport->CanWrite());  // so the connection learns it failed
    const uint8_t plain[] = {1};
    iovec offer{const_cast<uint8_t*>(plain), 1};
    errno = 0;
    EXPECT_EQ(transport->Write(&offer, 1), -1);
    EXPECT_EQ(errno, EPIPE);
  }
}

TEST(TransportKeyUpdates, APeerThatNeverReadsIsAnsweredOnlyUpToTheCapThenNotReadFrom) {
  TPipe pipe;
  TTlsTransport transport(std::make_unique<TPipeSocket>(pipe), TestServerContext(), false);
  KeyUpdatePeer peer;
  auto toServer = [&] {
    const std::vector<uint8_t> bytes = peer.TakeOutgoing();
    pipe.in.insert(pipe.in.end(), bytes.begin(), bytes.end());
  };
  auto toPeer = [&] {
    ASSERT_TRUE(peer.Receive(pipe.out.data(), pipe.out.size(), nullptr));
    pipe.out.clear();
  };
  std::vector<uint8_t> buffer(TNativeConnection::kReadChunk);
  // Reads until the transport returns nothing; the plain bytes it returned.
  auto readAll = [&] {
    size_t plain = 0;
    while (true) {
      const ssize_t n = transport.Read(buffer.data(), buffer.size());
      if (n <= 0) {
        EXPECT_EQ(errno, EAGAIN);
        return plain;
      }
      plain += static_cast<size_t>(n);
    }
  };
  toServer();
  readAll();
  toPeer();
  ASSERT_TRUE(peer.HandshakeDone());
  toServer();  // the client's Finished
  readAll();

  // 20 000 key updates, each asking for the server's, each with a byte, from
  // a peer whose socket takes nothing more.
  constexpr size_t kUpdates = 20000;
  for (size_t i = 0; i < kUpdates; ++i) peer.KeyUpdateThenSend('k');
  toServer();
  pipe.budget = 0;
  size_t plain = readAll();
  EXPECT_TRUE(transport.ReadHeld());
  EXPECT_LE(transport.Unsent(), TTlsTransport::kMaxOwnUnsent + TNativeConnection::kReadChunk);
  EXPECT_EQ(transport.OwnUnsent(), transport.Unsent());
  ASSERT_FALSE(pipe.in.empty()) << "the rest waits in the peer's socket";
  const size_t left = pipe.in.size();
  const uint64_t written = transport.Written();
  EXPECT_LT(transport.Read(buffer.data(), buffer.size()), 0);
  EXPECT_EQ(pipe.in.size(), left) << "nothing more is read while the answers wait";
  std::printf("read %zu of %zu key updates before holding, %zu bytes of answers waiting\n", plain, kUpdates,
              transport.Unsent());

  // Once the peer reads, the answers go out and reading goes on, to the end:
  // every key update was answered, none lost.
  while (plain < kUpdates) {
    pipe.budget = SIZE_MAX;
    ASSERT_EQ(transport.Write(nullptr, 0), 0);
    EXPECT_FALSE(transport.ReadHeld());
    toPeer();
    const size_t more = readAll();
    ASSERT_GT(more, 0u);
    plain += more;
  }
  EXPECT_EQ(plain, kUpdates);
  EXPECT_GT(transport.Written(), written);
  ASSERT_EQ(transport.Write(nullptr, 0), 0);
  toPeer();
  EXPECT_FALSE(peer.Failed());
}

// ---- The engine over loopback -------------------------------------------------------

/// A server whose connections are encrypted as mode says, with its refusal
/// reports recorded.
struct TlsServer {
  explicit TlsServer(ThxTlsMode mode, ThxThreadModel model = tmSingleThread) : h(model) {
    h.server->TlsProp().SetMode(mode);
    h.server->TlsProp().SetContext(TestServerContext());
    h.server->OnConnectionRefused = [this](THalvexBase*, const std::string& address, size_t refused,
                                           const std::string& reason) {
      std::lock_guard<std::mutex> lock(mutex);
      reports.push_back(address + " " + std::to_string(refused) + " " + reason);
    };
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
  }
  std::shared_ptr<ThxUser> User(const std::string& name) { return h.server->FindUser(name, true, nullptr); }

  ServerHarness h;
  std::mutex mutex;
  std::vector<std::string> reports;
};

/// A raw connection that sends what it is told and never logs in.
class RawPeer {
 public:
  RawPeer(uint16_t port, const char* source = "127.0.0.1") : fd_(ConnectLoopbackFrom(port, source)) {}
  ~RawPeer() { ::close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  void Send(const std::vector<uint8_t>& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  /// The server closed the connection within millis (whatever it sent
  /// before, an alert for instance, is skipped).
  bool Closed(int millis = kWaitMillis) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      uint8_t buffer[4096];
      if (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return true;
    }
  }

 private:
  int fd_;
};

/// A client's first flight: its ClientHello record.
std::vector<uint8_t> ClientHello() {
  TTlsChannel channel(TestClientContext());
  std::vector<uint8_t> hello;
  channel.TakeOutgoing(hello);
  return hello;
}

TEST(TlsEngine, UsersLogInAndRelayOverTlsBesideAPlainPeer) {
  TlsServer s(tlsOn);
  s.h.Start();
  const char* names[] = {"ann", "bob", "cid"};
  std::vector<std::unique_ptr<TestClient>> clients;
  for (const char* name : names) {
    clients.push_back(std::make_unique<TestClient>(s.h.port, TWire::Tls));
    ASSERT_TRUE(clients.back()->Login(name, ""));
  }
  TestClient plain(s.h.port);  // today's protocol, let in under "on"
  ASSERT_TRUE(plain.Login("dan", ""));
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return s.h.server->GetUserCount(true) == 4; }));
  for (const char* name : names) EXPECT_TRUE(s.User(name)->IsEncrypted()) << name;
  EXPECT_FALSE(s.User("dan")->IsEncrypted());

  // Each sends a run of relays to everybody else; every receiver, encrypted
  // or not, gets each whole and in its sender's order.
  constexpr int kRuns = 20;
  for (size_t sender = 0; sender < clients.size(); ++sender)
    for (int i = 0; i < kRuns; ++i) {
      TmList message = Request("BROADCAST");
      message.AddString("COMMAND", "N");
      message.AddVariant("DATA", Variant::ArrayOf({Variant(static_cast<int32_t>(sender)), Variant(i),
                                                   Variant::ByteArray(std::vector<uint8_t>(500 + i * 300, 1))}));
      message.AddByte("NORESULT", 1);
      clients[sender]->Send(message);
    }
  auto check = [&](TestClient& receiver, size_t self) {
    std::vector<int> next(clients.size(), 0);
    for (size_t n = 0; n < (clients.size() - (self < clients.size() ? 1 : 0)) * kRuns; ++n) {
      TmList got;
      ASSERT_TRUE(receiver.Read(got)) << n;
      const Variant data = got.GetVariantByName("DATA", Variant::Null());
      const size_t sender = static_cast<size_t>(data.Element(0).AsInteger());
      ASSERT_LT(sender, clients.size());
      ASSERT_NE(sender, self);
      const int i = data.Element(1).AsInteger();
      EXPECT_EQ(i, next[sender]++);
      EXPECT_EQ(data.Element(2).Bytes().size(), static_cast<size_t>(500 + i * 300));
    }
  };
  for (size_t i = 0; i < clients.size(); ++i) check(*clients[i], i);
  check(plain, clients.size());
}

TEST(TlsEngine, ATwoMegabytePacketCrossesWholeInPiecesBothWays) {
  for (ThxThreadModel model : {tmSingleThread, tmSingleSession}) {
    SCOPED_TRACE(model == tmSingleThread ? "a worker per user" : "everything on the main thread");
    TlsServer s(tlsRequired, model);
    s.h.server->PacketOptions().SetUseSegmentPacket(true);
    s.h.Start();
    TestClient ann(s.h.port, TWire::Tls), bob(s.h.port, TWire::Tls), cid(s.h.port, TWire::Tls);
    ASSERT_TRUE(ann.Login("ann", ""));
    ASSERT_TRUE(bob.Login("bob", ""));
    ASSERT_TRUE(cid.Login("cid", ""));
    ASSERT_TRUE(ServerHarness::WaitFor([&] { return s.h.server->GetUserCount(true) == 3; }));
    std::vector<uint8_t> picture(2 << 20);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7 + i / 4099);
    TmList message = Request("BROADCAST");
    message.AddString("COMMAND", "SCR");
    message.AddVariant("DATA", Variant::ByteArray(picture));
    message.AddByte("NORESULT", 1);
    ann.Send(message);
    for (TestClient* receiver : {&bob, &cid}) {
      TmList got;
      ASSERT_TRUE(receiver->Read(got));
      EXPECT_EQ(got.GetVariantByName("DATA", Variant::Null()).Bytes(), picture);
    }
    // The sender's connection still answers.
    ann.SendPing();
    EXPECT_TRUE(ann.ReadPacket() != nullptr);
  }
}

TEST(TlsEngine, AStalledReceiverIsCutAndTheOthersServed) {
  const struct {
    uint64_t bound;
    uint32_t stallSeconds;
    const char* reason;
  } cases[] = {
      {4u << 20, 0, "bytes waiting"},
      {0, 1, "nothing taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TlsServer s(tlsRequired);
    s.h.server->PacketOptions().SetMaxPendingBytes(c.bound);
    s.h.server->PacketOptions().SetSendStallTimeout(c.stallSeconds);
    std::mutex reasonsLock;
    std::vector<std::string> reasons;
    s.h.server->OnSlowConsumer = [&](THalvexBase*, ThxUser* user, const std::string&, size_t,
                                     const std::string& why) {
      std::lock_guard<std::mutex> lock(reasonsLock);
      reasons.push_back(user->FUserInfo.UserName() + ": " + why);
    };
    s.h.Start();
    TestClient stalled(s.h.port, TWire::Tls, 4096);
    ASSERT_TRUE(stalled.Login("stalled", ""));
    TestClient reader(s.h.port, TWire::Tls), teacher(s.h.port, TWire::Tls);
    ASSERT_TRUE(reader.Login("reader", ""));
    ASSERT_TRUE(teacher.Login("teacher", ""));
    ASSERT_TRUE(ServerHarness::WaitFor([&] { return s.h.server->GetUserCount(true) == 3; }));
    for (uint8_t round = 0; round < 8; ++round) {
      TmList message = Request("BROADCAST");
      message.AddString("COMMAND", "PIC");
      message.AddVariant("DATA", Variant::ByteArray(std::vector<uint8_t>(1 << 20, round)));
      message.AddByte("NORESULT", 1);
      teacher.Send(message);
      TmList got;
      ASSERT_TRUE(reader.Read(got)) << "round " << int(round);
      EXPECT_EQ(got.GetVariantByName("DATA", Variant::Null()).Bytes().back(), round);
    }
    EXPECT_TRUE(ServerHarness::WaitFor([&] { return s.h.server->GetUserCount(true) == 2; }));
    std::lock_guard<std::mutex> lock(reasonsLock);
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0].rfind("stalled: ", 0), 0u) << reasons[0];
    EXPECT_NE(reasons[0].find(c.reason), std::string::npos) << reasons[0];
  }
}

TEST(TlsEngine, RequiredRefusesPlainPeersAndReportsEachAddressOnceAMinute) {
  TlsServer s(tlsRequired);
  s.h.Start();
  for (const char* source : {"127.0.0.5", "127.0.0.5", "127.0.0.6"}) {
    SCOPED_TRACE(source);
    TestClient plain(s.h.port, source);
    TmList reply;
    EXPECT_FALSE(plain.Login("ann", "", &reply));
    EXPECT_TRUE(plain.WaitClosed());
  }
  // The second refusal from .5 came within the minute: counted, not reported.
  EXPECT_EQ(s.Reports(), (std::vector<std::string>{"127.0.0.5 1 plain connection while encryption is required",
                                                    "127.0.0.6 1 plain connection while encryption is required"}));
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return s.h.engine->ConnectionCount() == 0; }));
  // An encrypted peer from the same address is served.
  TestClient tls(s.h.port, "127.0.0.5", TWire::Tls);
  EXPECT_TRUE(tls.Login("ann", ""));
}

TEST(TlsEngine, GarbageInsteadOfAHandshakeClosesTheConnectionAtOnce) {
  const std::vector<uint8_t> garbage(300, 0xA5);
  std::vector<uint8_t> promise = {0x16, 0x03, 0x01, 0x01, 0x00, 0x01};  // a ClientHello's first bytes
  promise.insert(promise.end(), garbage.begin(), garbage.end());
  std::vector<uint8_t> afterHello = ClientHello();
  afterHello.insert(afterHello.end(), garbage.begin(), garbage.end());
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {{"a ClientHello's first bytes, then garbage", promise},
               {"a whole ClientHello, then garbage", afterHello}};
  TlsServer s(tlsOn);
  s.h.server->ConnectProp().SetLoginTimeout(0);  // only the failure can close it
  s.h.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer peer(s.h.port);
    peer.Send(c.bytes);
    EXPECT_TRUE(peer.Closed());
  }
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return s.h.engine->ConnectionCount() == 0; }));
  // The server still serves.
  TestClient ann(s.h.port, TWire::Tls);
  EXPECT_TRUE(ann.Login("ann", ""));
}

TEST(TlsEngine, AHandshakeThatNeverEndsIsClosedByTheDeadlineAndCountsAsNotLoggedIn) {
  TlsServer s(tlsRequired);
  s.h.server->ConnectProp().SetLoginTimeout(1);
  s.h.server->ConnectProp().SetMaxPendingLoginsPerAddress(2);
  s.h.Start();
  // One sends its ClientHello and never its Finished; one only the first
  // six bytes of a ClientHello.
  RawPeer hello(s.h.port, "127.0.0.7"), sixBytes(s.h.port, "127.0.0.7");
  hello.Send(ClientHello());
  sixBytes.Send({0x16, 0x03, 0x01, 0x00, 0x80, 0x01});
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return s.h.engine->ConnectionCount() == 2; }));
  // Both count against the address's limit: a third is closed at once.
  RawPeer third(s.h.port, "127.0.0.7");
  EXPECT_TRUE(third.Closed());
  const std::vector<std::string> reports = s.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("have not logged in"), std::string::npos) << reports[0];
  // The deadline closes the two.
  EXPECT_TRUE(hello.Closed());
  EXPECT_TRUE(sixBytes.Closed());
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return s.h.engine->ConnectionCount() == 0; }));
}

TEST(TlsEngine, APeerThatAsksForNewKeysAndNeverReadsIsCutAndAReadingOneIsServed) {
  TlsServer s(tlsRequired);
  s.h.server->PacketOptions().SetSendStallTimeout(1);
  std::mutex cutLock;
  std::vector<std::pair<std::string, size_t>> cuts;
  s.h.server->OnSlowConsumer = [&](THalvexBase*, ThxUser* user, const std::string&, size_t pending,
                                   const std::string& why) {
    std::lock_guard<std::mutex> lock(cutLock);
    cuts.emplace_back(user->FUserInfo.UserName() + ": " + why, pending);
  };
  auto cutCount = [&] {
    std::lock_guard<std::mutex> lock(cutLock);
    return cuts.size();
  };
  s.h.Start();
  KeyUpdateClient reader(s.h.port, 0), flooder(s.h.port);
  ASSERT_TRUE(reader.Login("reader", ""));
  ASSERT_TRUE(flooder.Login("flooder", ""));

  // A peer that reads asks for new keys before every byte of a few pings:
  // each is answered and each ping gets its pong.
  TgStream ping;
  BuildPingPacket(ping);
  const auto* pingBytes = static_cast<const uint8_t*>(ping.Memory());
  auto keyedPing = [&] {
    for (int64_t i = 0; i < ping.Size(); ++i) reader.KeyUpdate(pingBytes[i]);
    return reader.ReadPacket() != nullptr;
  };
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(keyedPing()) << "round " << round;

  // The other starts a long packet and sends it a byte at a time, each
  // after a key update, and never reads. The server's answers wait for it,
  // but only up to a small amount: the server stops reading from it and
  // cuts it once nothing was taken for the stall timeout. Before that the
  // system's socket buffers take some megabytes of answers (a few seconds).
  std::vector<uint8_t> packet(4096, 0);
  const uint32_t length = 2000000;
  for (int i = 0; i < 4; ++i) packet[i] = static_cast<uint8_t>(length >> (8 * i));
  const KeyUpdateFlood flood = flooder.Flood(packet, [&] { return cutCount() > 0; }, 120000);
  std::printf("%zu key updates sent before the cut\n", flood.keyUpdates);
  ASSERT_TRUE(flood.stopped || flood.closed) << flood.keyUpdates << " key updates and no cut";
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return cutCount() > 0; }));
  {
    std::lock_guard<std::mutex> lock(cutLock);
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0].first, "flooder: nothing taken for 1 s");
    EXPECT_LE(cuts[0].second, TTlsTransport::kMaxOwnUnsent + TNativeConnection::kReadChunk);
    std::printf("cut with %zu bytes waiting\n", cuts[0].second);
  }
  // The reader, idle all the while, is still served.
  ASSERT_TRUE(keyedPing());
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return s.h.server->GetUserCount(true) == 1; }));
}

TEST(TlsEngine, ActivationWithoutACertificateIsRefused) {
  for (ThxTlsMode mode : {tlsOn, tlsRequired}) {
    ServerHarness h;
    h.server->TlsProp().SetMode(mode);
    try {
      h.Start();
      ADD_FAILURE() << "activated without a certificate";
    } catch (const HxException& e) {
      EXPECT_NE(std::string(e.what()).find("no server certificate"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(h.server->Active());
  }
  // Off needs none.
  ServerHarness h;
  h.Start();
  TestClient ann(h.port);
  EXPECT_TRUE(ann.Login("ann", ""));
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return h.server->FindUser("ann", true, nullptr) != nullptr; }));
}

}  // namespace
}  // namespace hx::test
