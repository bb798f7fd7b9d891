// One connection of the native engine on a socket that counts its writes:
// a run of relayed voice blocks inside a send batch leaves in one write; a
// socket that takes nothing keeps the bytes for the write watch and starts
// the stall clock; a failed socket or a passed bound closes the connection
// once, on the main thread, and drops what waited.
#include <gtest/gtest.h>

#include <errno.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "HxNativeConnection.h"
#include "ServerHarness.h"

namespace hx::test {
namespace {

/// What a socket under test did: its writes and the bytes they carried.
struct TWriteLog {
  std::mutex lock;
  int writes = 0;  // calls that took bytes
  std::vector<uint8_t> bytes;
  int shutdowns = 0;

  int Writes() {
    std::lock_guard<std::mutex> guard(lock);
    return writes;
  }
  void Record(const iovec* buffers, int count, size_t taken) {
    std::lock_guard<std::mutex> guard(lock);
    ++writes;
    for (int i = 0; i < count && taken > 0; ++i) {
      const size_t n = std::min(taken, buffers[i].iov_len);
      const auto* p = static_cast<const uint8_t*>(buffers[i].iov_base);
      bytes.insert(bytes.end(), p, p + n);
      taken -= n;
    }
  }
};

/// The accepted socket, with every write counted.
class TCountingSocket final : public TConnectionSocket {
 public:
  TCountingSocket(std::unique_ptr<TConnectionSocket> inner, std::shared_ptr<TWriteLog> log)
      : FInner(std::move(inner)), FLog(std::move(log)) {}
  int Descriptor() const override { return FInner->Descriptor(); }
  ssize_t Write(const iovec* buffers, int count) override {
    const ssize_t n = FInner->Write(buffers, count);
    if (n > 0) FLog->Record(buffers, count, static_cast<size_t>(n));
    return n;
  }
  ssize_t Read(uint8_t* buffer, size_t size) override { return FInner->Read(buffer, size); }
  void Shutdown() override { FInner->Shutdown(); }

 private:
  std::unique_ptr<TConnectionSocket> FInner;
  std::shared_ptr<TWriteLog> FLog;
};

/// A relayed voice block as its receivers get it: 400 samples and a number.
TSharedPacket VoiceBlock(int32_t sequence) {
  TmList message = Request("BROADCAST", 0);
  message.AddString("COMMAND", "VOC");
  message.AddVariant("DATA",
                     Variant::ArrayOf({Variant(sequence), Variant::ByteArray(std::vector<uint8_t>(400, 0x80))}));
  TgStream packet;
  message.SaveToStream(packet);
  const auto* p = static_cast<const uint8_t*>(packet.Memory());
  return std::make_shared<const std::vector<uint8_t>>(p, p + packet.Size());
}

// The worker that relays a run of voice blocks from one read holds them in
// its send batch, so each receiver gets the run in one write instead of one
// per block; without the batch every block is a write of its own. Over TLS
// the socket counts writes of ciphertext: the run is encrypted as one piece
// and leaves in one write too.
TEST(NativeConnection, ARunOfRelayedVoiceBlocksInOneSendBatchCostsOneWrite) {
  constexpr int kBlocks = 24;
  const struct {
    bool batch;
    TWire wire;
    int writes;
  } cases[] = {
      {true, TWire::Plain, 1},
      {false, TWire::Plain, kBlocks},
      {true, TWire::Tls, 1},
      {false, TWire::Tls, kBlocks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.batch ? "in a send batch" : "without a batch") +
                 (c.wire == TWire::Tls ? " over TLS" : ""));
    ServerHarness h;
    if (c.wire == TWire::Tls) {
      h.server->TlsProp().SetMode(tlsRequired);
      h.server->TlsProp().SetContext(TestServerContext());
    }
    auto log = std::make_shared<TWriteLog>();
    h.loop.Run([&] {
      h.engine->SetTransport([log](std::unique_ptr<TConnectionSocket> accepted) {
        return std::make_unique<TCountingSocket>(std::move(accepted), log);
      });
    });
    h.Start();
    TestClient bob(h.port, c.wire);
    ASSERT_TRUE(bob.Login("bob", ""));
    std::shared_ptr<ThxUser> receiver;
    // The reply leaves before the user is listed.
    ASSERT_TRUE(ServerHarness::WaitFor([&] { return (receiver = h.server->FindUser("bob", true, nullptr)) != nullptr; }));
    EXPECT_EQ(receiver->IsEncrypted(), c.wire == TWire::Tls);
    const int before = log->Writes();  // the handshake and the log-in reply

    std::thread relaying([&] {
      std::unique_ptr<TSendBatch> batch;
      if (c.batch) batch = std::make_unique<TSendBatch>(h.engine.get());
      for (int32_t i = 0; i < kBlocks; ++i) receiver->SendShared(VoiceBlock(i));
    });
    relaying.join();

    for (int32_t expected = 0; expected < kBlocks; ++expected) {
      TmList got;
      ASSERT_TRUE(bob.Read(got)) << "block " << expected;
      const Variant data = got.GetVariantByName("DATA", Variant::Null());
      EXPECT_EQ(data.Element(0).AsInteger(), expected);
      EXPECT_EQ(data.Element(1).Bytes().size(), 400u);
    }
    EXPECT_EQ(log->Writes() - before, c.writes);
  }
}

// ---- A connection on a socket and host of the test's own ---------------------------

/// A socket without a descriptor: it takes what its budget allows, then
/// answers EAGAIN, or fails every write once told to.
class TFakeSocket final : public TConnectionSocket {
 public:
  explicit TFakeSocket(std::shared_ptr<TWriteLog> log) : FLog(std::move(log)) {}
  int Descriptor() const override { return -1; }
  ssize_t Write(const iovec* buffers, int count) override {
    if (fail) {
      errno = EPIPE;
      return -1;
    }
    size_t offered = 0;
    for (int i = 0; i < count; ++i) offered += buffers[i].iov_len;
    const size_t taken = std::min(offered, budget.load());
    if (taken == 0) {
      errno = EAGAIN;
      return -1;
    }
    budget -= taken;
    FLog->Record(buffers, count, taken);
    return static_cast<ssize_t>(taken);
  }
  ssize_t Read(uint8_t*, size_t) override {
    errno = EAGAIN;
    return -1;
  }
  void Shutdown() override {
    std::lock_guard<std::mutex> guard(FLog->lock);
    ++FLog->shutdowns;
  }

  std::atomic<size_t> budget{SIZE_MAX};
  std::atomic<bool> fail{false};

 private:
  std::shared_ptr<TWriteLog> FLog;
};

class TFakeHost final : public TNativeConnectionHost {
 public:
  size_t PieceSize() const override { return 0; }
  uint64_t PendingBound() const override { return bound; }
  bool QueueRead(const std::shared_ptr<TNativeConnection>&, const std::shared_ptr<ThxUser>&) override {
    return false;
  }
  void ReportSlow(TNativeConnection&, size_t pending, const std::string&) override {
    slowPending = pending;
    ++slow;
  }
  void Closed(const std::shared_ptr<TNativeConnection>&) override { ++closed; }
  void Refused(TNativeConnection&, const std::string&) override { ++refused; }

  uint64_t bound = 0;
  std::atomic<int> slow{0};
  std::atomic<size_t> slowPending{0};
  std::atomic<int> closed{0};
  std::atomic<int> refused{0};
};

struct ConnectionFixture : ::testing::Test {
  ConnectionFixture() {
    SharedLoop();  // closes go to the main thread
    auto owned = std::make_unique<TFakeSocket>(log);
    socket = owned.get();
    connection = std::make_shared<TNativeConnection>(std::move(owned), "127.0.0.1", host, nullptr);
  }
  static TSharedPacket Bytes(size_t size, uint8_t value) {
    return std::make_shared<const std::vector<uint8_t>>(size, value);
  }

  std::shared_ptr<TWriteLog> log = std::make_shared<TWriteLog>();
  TFakeHost host;
  TFakeSocket* socket = nullptr;
  std::shared_ptr<TNativeConnection> connection;
};

TEST_F(ConnectionFixture, BytesTheSocketDoesNotTakeWaitForItAndStartTheStallClock) {
  socket->budget = 50;  // half the first packet
  EXPECT_TRUE(connection->Send(Bytes(100, 1)));
  EXPECT_TRUE(connection->Send(Bytes(100, 2)));  // queued behind: written by the watch, not here
  EXPECT_TRUE(connection->Send(Bytes(100, 3)));
  EXPECT_EQ(log->Writes(), 1);
  const auto now = TNativeConnection::Clock::now();
  EXPECT_EQ(connection->Stalled(now, std::chrono::seconds(30)), 0u);
  EXPECT_EQ(connection->Stalled(now + std::chrono::seconds(31), std::chrono::seconds(30)), 250u);

  socket->budget = SIZE_MAX;
  SharedLoop().Run([&] { connection->OnWritable(); });
  EXPECT_EQ(connection->Stalled(now + std::chrono::seconds(31), std::chrono::seconds(30)), 0u);
  std::vector<uint8_t> expected;
  for (uint8_t value : {1, 2, 3}) expected.insert(expected.end(), 100, value);
  std::lock_guard<std::mutex> guard(log->lock);
  EXPECT_EQ(log->bytes, expected);
  EXPECT_EQ(host.slow.load(), 0);
}

TEST_F(ConnectionFixture, AFailedOrOverfullConnectionClosesOnceAndDropsWhatWaited) {
  const struct {
    const char* what;
    bool fail;
    uint64_t bound;
    int slow;
  } cases[] = {
      {"a write fails", true, 0, 0},
      {"the pending bound is passed", false, 1000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log = std::make_shared<TWriteLog>();
    auto owned = std::make_unique<TFakeSocket>(log);
    socket = owned.get();
    host.bound = c.bound;
    host.slow = 0;
    host.closed = 0;
    connection = std::make_shared<TNativeConnection>(std::move(owned), "127.0.0.1", host, nullptr);
    socket->fail = c.fail;
    socket->budget = 0;
    EXPECT_EQ(connection->Send(Bytes(600, 1)), !c.fail);
    if (!c.fail) {
      EXPECT_FALSE(connection->Send(Bytes(600, 2)));
    }
    ASSERT_TRUE(ServerHarness::WaitFor([&] { return host.closed.load() == 1; }));
    EXPECT_TRUE(connection->IsClosed());
    EXPECT_EQ(host.slow.load(), c.slow);
    if (c.slow) {
      EXPECT_EQ(host.slowPending.load(), 1200u);
    }
    // Closed: nothing more is queued or written, and a second close does nothing.
    socket->fail = false;
    socket->budget = SIZE_MAX;
    EXPECT_FALSE(connection->Send(Bytes(10, 3)));
    SharedLoop().Run([&] {
      connection->OnWritable();
      connection->Close();
    });
    EXPECT_EQ(log->Writes(), 0);
    EXPECT_EQ(host.closed.load(), 1);
    std::lock_guard<std::mutex> guard(log->lock);
    EXPECT_EQ(log->shutdowns, 1);
  }
}

// A thread's batch holds the connections of the host it was opened for; a
// connection of another host (the other channel's engine) is written at once.
TEST_F(ConnectionFixture, ABatchHoldsOnlyTheConnectionsOfItsOwnHost) {
  TFakeHost other;
  TNativeSendBatch::Begin(other);
  EXPECT_TRUE(connection->Send(Bytes(10, 1)));
  EXPECT_EQ(log->Writes(), 1);
  TNativeSendBatch::End(other);

  TNativeSendBatch::Begin(host);
  EXPECT_TRUE(connection->Send(Bytes(10, 2)));
  EXPECT_TRUE(connection->Send(Bytes(10, 3)));
  EXPECT_EQ(log->Writes(), 1);
  TNativeSendBatch::End(host);
  EXPECT_EQ(log->Writes(), 2);
}

}  // namespace
}  // namespace hx::test
