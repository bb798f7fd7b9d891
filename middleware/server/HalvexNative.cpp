#include "HalvexNative.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>

#include "HxException.h"
#include "HxUserBase.h"
#include "HxSwallow.h"

namespace hx {

namespace {

// Bytes one read job receives at most; the buffer lives on the job's stack.
constexpr size_t kReadChunk = 10240;
// How often the main thread looks for connections whose socket has taken
// nothing for too long.
constexpr std::chrono::milliseconds kStallCheckInterval{1000};
// Connections accepted at most per readiness report of the listening socket.
constexpr int kAcceptBatch = 32;
// A refused connection is reported at most this often per peer address.
constexpr std::chrono::seconds kRefusalReportInterval{60};

using Clock = std::chrono::steady_clock;

// A send batch holds back at most this many bytes before it writes them.
constexpr size_t kMaxHeldBytes = 1024 * 1024;

}  // namespace

/// One accepted connection: its descriptor, its watch, the peer address and
/// the per-connection data slot holding its user.
class TNativeConnection : public THxConnection {
 public:
  TNativeConnection(int fd, std::string address) : fd(fd), address(std::move(address)), accepted(Clock::now()) {}
  ~TNativeConnection() override {
    if (fd >= 0) ::close(fd);
  }

  /// Takes the user out of the data slot (once).
  std::shared_ptr<ThxUser> TakeUser() {
    std::lock_guard<std::mutex> lock(slotLock);
    return std::move(slot);
  }
  std::shared_ptr<ThxUser> User() {
    std::lock_guard<std::mutex> lock(slotLock);
    return slot;
  }

  /// A gathered write of the queue's buffers; never waits, never raises
  /// SIGPIPE.
  ssize_t Write(const iovec* buffers, int count) const {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(buffers);
    message.msg_iovlen = static_cast<size_t>(count);
    return ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  const int fd;
  const std::string address;
  const Clock::time_point accepted;
  std::atomic<WatchId> watch{0};
  std::atomic<bool> closed{false};
  /// The read watch is on (no read job queued). Main thread and read job.
  std::atomic<bool> readArmed{true};
  std::mutex slotLock;
  std::shared_ptr<ThxUser> slot;

  // The outgoing side. sendLock guards the fields below; it is held while
  // bytes go to the socket, so packets never interleave, and never while
  // anything waits.
  std::mutex sendLock;
  TOutgoingQueue queue;
  bool writeArmed = false;   // the loop's write watch is on; set while queue is not empty
  Clock::time_point lastProgress;  // when the socket last took bytes (or the queue started)
};

namespace {

// The calling thread's open send batch: the connections whose first bytes it
// holds back, and how many bytes it queued while open.
struct TSendBatchState {
  THalvexNative* engine = nullptr;
  int depth = 0;
  size_t heldBytes = 0;
  std::vector<std::shared_ptr<TNativeConnection>> held;
};
thread_local TSendBatchState tBatch;

}  // namespace

THalvexNative::THalvexNative() : FSelf(std::make_shared<THalvexNative*>(this)) {}

THalvexNative::~THalvexNative() {
  UnbindServer();
  try {
    if (FActive || FListenFd >= 0) SetActive(false);
  } catch (...) {
    LogSwallowed("THalvexNative::~THalvexNative");
  }
}

std::shared_ptr<TNativeConnection> THalvexNative::ConnectionOf(ThxUser& user) {
  return std::static_pointer_cast<TNativeConnection>(user.Connection());
}

size_t THalvexNative::ConnectionCount() {
  std::lock_guard<std::mutex> lock(FConnLock);
  return FConnections.size();
}

// ---- Listening --------------------------------------------------------------------

void THalvexNative::SetActive(bool Value) {
  if (Value) {
    if (FActive) return;
    THalvexBase* server = Server();
    const uint32_t port = server ? server->ConnectProp().Port() : 0;
    if (port > 65535)
      throw HxException::Format("Can not listen on port " + std::to_string(port) + ": invalid port", "SetActive");
    FLoop = MainLoop::Current();
    if (FLoop == nullptr) throw HxException::Format("No message loop to watch sockets", "SetActive");
    Listen(static_cast<uint16_t>(port));
    FStallTimer = FLoop->StartTimer(kStallCheckInterval, [this] {
      CheckStalls();
      CheckLoginDeadlines();
    });
    FActive = true;
    return;
  }
  // Close every client connection, from the last to the first, then the listener.
  while (true) {
    std::shared_ptr<TNativeConnection> last;
    {
      std::lock_guard<std::mutex> lock(FConnLock);
      if (FConnections.empty()) break;
      last = FConnections.back();
    }
    CloseNative(last);
  }
  StopListening();
  if (FLoop && FStallTimer != 0) FLoop->StopTimer(FStallTimer);
  FStallTimer = 0;
  FActive = false;
}

void THalvexNative::Listen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw HxException::Format(std::string("Can not create socket: ") + std::strerror(errno), "SetActive");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, SOMAXCONN) < 0) {
    const int error = errno;
    ::close(fd);
    throw HxException::Format("Can not listen on port " + std::to_string(port) + ": " + std::strerror(error),
                              "SetActive");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  FBoundPort = ntohs(addr.sin_port);
  FListenFd = fd;
  FListenWatch = FLoop->Watch(fd, weRead, [this](int, unsigned events) { OnListenEvent(events); });
}

void THalvexNative::StopListening() {
  if (FListenFd < 0) return;
  if (FLoop) FLoop->Unwatch(FListenWatch);
  ::close(FListenFd);
  FListenFd = -1;
  FListenWatch = 0;
  FBoundPort = 0;
}

void THalvexNative::OnListenEvent(unsigned) {
  assert(IsMainThread());
  // Accept a batch of what is waiting, then let the loop run everything
  // else: the watch fires again while connections wait. A flood that opens
  // connections as fast as they are accepted would otherwise keep this
  // loop going and starve every other socket and every posted log-in.
  for (int accepted = 0; accepted < kAcceptBatch && FListenFd >= 0; ++accepted) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(FListenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or a resource limit: try again on the next event
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    ClientConnect(fd, text);
  }
}

// ---- Connections --------------------------------------------------------------------

bool THalvexNative::IsPendingLogin(TNativeConnection& connection) {
  std::shared_ptr<ThxUser> user = connection.User();
  return user && !user->LoggedIn() && !user->UnBound() && !connection.closed;
}

THalvexNative::TPendingLogins THalvexNative::CountPendingLogins(const std::string& address) {
  TPendingLogins result;
  struct TPerAddress {
    size_t count = 0;
    std::shared_ptr<TNativeConnection> oldest;
  };
  std::unordered_map<std::string, TPerAddress> perAddress;
  std::lock_guard<std::mutex> lock(FConnLock);
  for (const std::shared_ptr<TNativeConnection>& connection : FConnections) {
    if (!IsPendingLogin(*connection)) continue;
    ++result.all;
    if (connection->address == address) ++result.fromAddress;
    // FConnections is in the order of acceptance, so the first one seen of
    // an address is its oldest.
    TPerAddress& entry = perAddress[connection->address];
    if (entry.count++ == 0) entry.oldest = connection;
  }
  // The address that holds the most. A crowd of many addresses holds one
  // place each as often as a newcomer does, so among equals the one that
  // opened the most connections lately is the crowd; after that, the one
  // whose oldest connection is the oldest.
  size_t most = 0, mostOpened = 0;
  for (auto& [peer, entry] : perAddress) {
    auto opened = FOpened.find(peer);
    const size_t recent = opened == FOpened.end() ? 0 : opened->second.count;
    bool better = !result.victim || entry.count > most;
    if (!better && entry.count == most)
      better = recent > mostOpened || (recent == mostOpened && entry.oldest->accepted < result.victim->accepted);
    if (better) {
      most = entry.count;
      mostOpened = recent;
      result.victim = entry.oldest;
    }
  }
  return result;
}

void THalvexNative::CountOpened(const std::string& address) {
  const Clock::time_point now = Clock::now();
  // Addresses whose minute is over are forgotten once the table grows, so
  // it holds about the addresses of the last minute.
  if (FOpened.size() > 1024)
    std::erase_if(FOpened, [&](const auto& item) { return now - item.second.since >= kRefusalReportInterval; });
  TOpened& entry = FOpened[address];
  if (entry.count == 0 || now - entry.since >= kRefusalReportInterval) {
    entry.since = now;
    entry.count = 0;
  }
  ++entry.count;
}

void THalvexNative::ReportRefusal(THalvexBase& server, const std::string& address, const std::string& reason) {
  const Clock::time_point now = Clock::now();
  // Addresses whose last report is older than the interval are forgotten,
  // so the table holds only the addresses refused in the last minute.
  if (FRefusals.size() > 64) {
    for (auto it = FRefusals.begin(); it != FRefusals.end();)
      it = now - it->second.reported >= kRefusalReportInterval ? FRefusals.erase(it) : std::next(it);
  }
  auto [it, added] = FRefusals.try_emplace(address);
  TRefusals& entry = it->second;
  ++entry.count;
  if (!added && now - entry.reported < kRefusalReportInterval) return;
  const size_t count = entry.count;
  entry.reported = now;
  entry.count = 0;
  if (!server.OnConnectionRefused) return;
  try {
    server.OnConnectionRefused(&server, address, count, reason);
  } catch (...) {
    LogSwallowed("THalvexNative::ReportRefusal");
  }
}

bool THalvexNative::AdmitPendingLogin(THalvexBase& server, const std::string& address) {
  const uint32_t total = server.ConnectProp().MaxPendingLogins();
  const uint32_t perAddress = server.ConnectProp().MaxPendingLoginsPerAddress();
  if (total == 0 && perAddress == 0) return true;
  CountOpened(address);
  TPendingLogins pending = CountPendingLogins(address);
  if (perAddress > 0 && pending.fromAddress >= perAddress) {
    ReportRefusal(server, address,
                  std::to_string(pending.fromAddress) + " connections from this address have not logged in (limit " +
                      std::to_string(perAddress) + ")");
    return false;
  }
  if (total == 0 || pending.all < total) return true;
  // Every place is taken. Refusing the newcomer would let a crowd of
  // addresses keep everybody else out for as long as it renews itself, so
  // the crowd pays instead: the oldest waiting connection of the address
  // that holds the most places is closed, and the newcomer takes its place.
  if (!pending.victim) return false;
  const std::string victimAddress = pending.victim->address;
  ReportRefusal(server, victimAddress,
                "closed to make room: " + std::to_string(pending.all) + " connections have not logged in (limit " +
                    std::to_string(total) + ")");
  CloseNative(pending.victim);
  return true;
}

void THalvexNative::ClientConnect(int fd, const std::string& address) {
  THalvexBase* server = Server();
  if (server == nullptr) {
    ::close(fd);
    return;
  }
  // Connections that have not logged in cost a worker each and are free to
  // open: beyond the limits a new one is closed before anything is set up
  // for it. Unbound streams log in at accept and are not counted.
  if (!server->UnBoundOptions().Enabled() && !AdmitPendingLogin(*server, address)) {
    ::close(fd);
    return;
  }
  // Small messages (voice) leave at once instead of waiting to be merged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto connection = std::make_shared<TNativeConnection>(fd, address);
  {
    std::lock_guard<std::mutex> lock(FConnLock);
    FConnections.push_back(connection);
  }
  std::shared_ptr<ThxUser> user;
  try {
    user = server->CreateUser(connection);
  } catch (...) {
    LogSwallowed("THalvexNative::ClientConnect");
  }
  if (!user) {
    CloseNative(connection);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(connection->slotLock);
    connection->slot = user;
  }
  try {
    server->ConnectUser(user);
    bool accept = true;
    if (server->OnAccept) server->OnAccept(user.get(), accept);
    if (!accept) {
      user->Disconnect();
      return;
    }
  } catch (...) {
    CloseNative(connection);
    return;
  }
  if (connection->closed) return;
  std::weak_ptr<TNativeConnection> weak = connection;
  connection->watch = FLoop->Watch(fd, weRead, [this, weak](int, unsigned events) {
    if (std::shared_ptr<TNativeConnection> c = weak.lock()) OnClientEvent(c, events);
  });
  // A close from another thread may have come between the check and the
  // watch; it found no watch to end, so end it here.
  if (connection->closed) {
    FLoop->Unwatch(connection->watch);
    return;
  }
  // Bytes queued before the watch existed (a reply from the accept-time
  // log-in) wait for the socket like any others.
  std::lock_guard<std::mutex> lock(connection->sendLock);
  if (connection->writeArmed) FLoop->EnableWrite(connection->watch, true);
}

void THalvexNative::OnClientEvent(const std::shared_ptr<TNativeConnection>& connection, unsigned events) {
  assert(IsMainThread());
  if (connection->closed) return;
  if (events & weError) {
    // Client error: close the connection; nothing is raised.
    CloseNative(connection);
    return;
  }
  if (events & (weWrite | weHangUp)) {
    if (!Flush(connection)) {
      CloseNative(connection);
      return;
    }
  }
  if (!(events & (weRead | weHangUp)) || !connection->readArmed) return;
  std::shared_ptr<ThxUser> user = connection->User();
  if (!user) return;
  // The read job re-arms the watch when it is done.
  connection->readArmed = false;
  FLoop->EnableRead(connection->watch, false);
  THalvexBase* server = Server();
  if (server == nullptr) return;
  server->QueueWork(user, [this, connection, user](THXThread*) { ReadJob(connection, user); });
}

void THalvexNative::ReadJob(const std::shared_ptr<TNativeConnection>& connection,
                            const std::shared_ptr<ThxUser>& user) {
  if (user->IsClosed() || connection->closed) return;
  uint8_t buffer[kReadChunk];
  ssize_t n;
  do {
    n = ::recv(connection->fd, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    user->DataReceived(buffer, n);
    // A full chunk means more is probably waiting (a picture arriving): on a
    // worker the next read job goes straight behind this one instead of
    // through the loop, so a large packet does not pay a hop to the main
    // thread per chunk. Each job still receives one chunk only.
    THalvexBase* server = Server();
    if (static_cast<size_t>(n) == kReadChunk && server != nullptr && !IsMainThread() && !connection->closed &&
        !user->IsClosed()) {
      server->QueueWork(user, [this, connection, user](THXThread*) { ReadJob(connection, user); });
      return;
    }
    RearmRead(connection);
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    RearmRead(connection);
    return;
  }
  // The peer closed (0) or the connection failed: the close is noticed on the
  // main thread, like every end that the peer causes.
  CloseOnMainThread(connection);
}

void THalvexNative::RearmRead(const std::shared_ptr<TNativeConnection>& connection) {
  if (connection->closed) return;
  connection->readArmed = true;
  FLoop->EnableRead(connection->watch, true);
}

void THalvexNative::CloseOnMainThread(const std::shared_ptr<TNativeConnection>& connection) {
  if (IsMainThread()) {
    CloseNative(connection);
    return;
  }
  std::weak_ptr<THalvexNative*> self = FSelf;
  PostToMainThread([self, connection] {
    if (std::shared_ptr<THalvexNative*> engine = self.lock()) (*engine)->CloseNative(connection);
  });
}

void THalvexNative::CloseNative(const std::shared_ptr<TNativeConnection>& connection) {
  if (connection->closed.exchange(true)) return;
  if (FLoop && connection->watch != 0) FLoop->Unwatch(connection->watch);
  // Ends the peer's side at once; the descriptor itself is closed with the
  // connection object. What was still queued for it is dropped.
  ::shutdown(connection->fd, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lock(connection->sendLock);
    connection->queue.Clear();
    connection->writeArmed = false;
  }
  {
    std::lock_guard<std::mutex> lock(FConnLock);
    auto it = std::find(FConnections.begin(), FConnections.end(), connection);
    if (it != FConnections.end()) FConnections.erase(it);
  }
  std::shared_ptr<ThxUser> user = connection->TakeUser();
  if (user) ConnectionClosed(user);
}

// ---- Per-user operations ---------------------------------------------------------------

bool THalvexNative::SendPacket(ThxUser& user, TSharedPacket packet) {
  std::shared_ptr<TNativeConnection> connection = ConnectionOf(user);
  if (!connection || user.IsClosed() || connection->closed) return false;
  if (!packet || packet->empty()) return true;
  THalvexBase* server = Server();
  const uint64_t bound = server ? server->PacketOptions().MaxPendingBytes() : 0;
  const bool batching = tBatch.depth > 0 && tBatch.engine == this;
  const size_t size = packet->size();
  size_t pending = 0;
  bool withinBound = true;
  TOutgoingQueue::TFlush result = TOutgoingQueue::TFlush::Drained;
  {
    std::lock_guard<std::mutex> lock(connection->sendLock);
    if (connection->closed) return false;
    pending = connection->queue.Pending() + size;
    withinBound = bound == 0 || pending <= bound;
    if (withinBound) {
      const bool wasEmpty = connection->queue.Empty();
      connection->queue.Push(std::move(packet));
      // With bytes already waiting, whoever waits for the socket (the write
      // watch, or the batch holding the queue) writes these too; an empty
      // queue is written at once on this thread (a voice block leaves
      // without a hop to the loop), or when this thread's batch ends.
      if (wasEmpty) {
        connection->lastProgress = Clock::now();
        if (batching) {
          tBatch.held.push_back(connection);
        } else {
          result = FlushLocked(*connection);
        }
      }
    }
  }
  if (withinBound) {
    if (result == TOutgoingQueue::TFlush::Failed) {
      // A broken connection: it is closed as a client error would close it.
      CloseOnMainThread(connection);
      return false;
    }
    if (batching) {
      tBatch.heldBytes += size;
      if (tBatch.heldBytes > kMaxHeldBytes) FlushSendBatch();
    }
    return true;
  }
  Cut(connection, pending, "more than " + std::to_string(bound) + " bytes waiting to be written");
  return false;
}

void THalvexNative::BeginSendBatch() {
  if (tBatch.depth++ == 0) tBatch.engine = this;
}

void THalvexNative::EndSendBatch() {
  if (tBatch.depth == 0) return;
  if (tBatch.depth == 1) {
    FlushSendBatch();
    tBatch.engine = nullptr;
  }
  --tBatch.depth;
}

void THalvexNative::FlushSendBatch() {
  if (tBatch.depth == 0 || tBatch.engine != this) return;
  std::vector<std::shared_ptr<TNativeConnection>> held;
  held.swap(tBatch.held);
  tBatch.heldBytes = 0;
  for (const std::shared_ptr<TNativeConnection>& connection : held) {
    TOutgoingQueue::TFlush result;
    {
      std::lock_guard<std::mutex> lock(connection->sendLock);
      if (connection->closed) continue;
      result = FlushLocked(*connection);
    }
    if (result == TOutgoingQueue::TFlush::Failed) CloseOnMainThread(connection);
  }
}

TOutgoingQueue::TFlush THalvexNative::FlushLocked(TNativeConnection& connection) {
  const size_t before = connection.queue.Pending();
  TOutgoingQueue::TFlush result = connection.queue.Flush(
      SegmentSize(), [&connection](const iovec* buffers, int count) { return connection.Write(buffers, count); });
  if (connection.queue.Pending() != before) connection.lastProgress = Clock::now();
  const bool wantWrite = result == TOutgoingQueue::TFlush::Blocked;
  if (wantWrite != connection.writeArmed) {
    connection.writeArmed = wantWrite;
    if (connection.watch != 0) FLoop->EnableWrite(connection.watch, wantWrite);
  }
  return result;
}

bool THalvexNative::Flush(const std::shared_ptr<TNativeConnection>& connection) {
  assert(IsMainThread());
  std::lock_guard<std::mutex> lock(connection->sendLock);
  if (connection->closed) return true;
  return FlushLocked(*connection) != TOutgoingQueue::TFlush::Failed;
}

void THalvexNative::CheckStalls() {
  assert(IsMainThread());
  THalvexBase* server = Server();
  const uint32_t seconds = server ? server->PacketOptions().SendStallTimeout() : 0;
  if (seconds == 0) return;
  std::vector<std::shared_ptr<TNativeConnection>> connections;
  {
    std::lock_guard<std::mutex> lock(FConnLock);
    connections = FConnections;
  }
  const Clock::time_point now = Clock::now();
  for (const std::shared_ptr<TNativeConnection>& connection : connections) {
    size_t pending = 0;
    {
      std::lock_guard<std::mutex> lock(connection->sendLock);
      if (connection->queue.Empty() || now - connection->lastProgress < std::chrono::seconds(seconds)) continue;
      pending = connection->queue.Pending();
    }
    Cut(connection, pending, "nothing taken for " + std::to_string(seconds) + " s");
  }
}

void THalvexNative::CheckLoginDeadlines() {
  assert(IsMainThread());
  THalvexBase* server = Server();
  const uint32_t seconds = server ? server->ConnectProp().LoginTimeout() : 0;
  if (seconds == 0) return;
  std::vector<std::shared_ptr<TNativeConnection>> late;
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(FConnLock);
    for (const std::shared_ptr<TNativeConnection>& connection : FConnections)
      if (now - connection->accepted >= std::chrono::seconds(seconds) && IsPendingLogin(*connection))
        late.push_back(connection);
  }
  // Closed like a connection whose first packet is not a log-in.
  for (const std::shared_ptr<TNativeConnection>& connection : late) CloseNative(connection);
}

void THalvexNative::Cut(const std::shared_ptr<TNativeConnection>& connection, size_t pending,
                        const std::string& reason) {
  if (connection->closed) return;
  std::shared_ptr<ThxUser> user = connection->User();
  THalvexBase* server = Server();
  if (server && server->OnSlowConsumer) {
    try {
      server->OnSlowConsumer(server, user.get(), connection->address, pending, reason);
    } catch (...) {
      // The cut goes ahead whatever the handler does.
      LogSwallowed("THalvexNative::Cut");
    }
  }
  CloseOnMainThread(connection);
}

void THalvexNative::GetRemoteAddress(ThxUser& user, std::string& address) {
  std::shared_ptr<TNativeConnection> connection = ConnectionOf(user);
  address = connection ? connection->address : std::string();
}

bool THalvexNative::IsConnected(ThxUser& user) {
  if (user.IsClosed()) return false;
  std::shared_ptr<TNativeConnection> connection = ConnectionOf(user);
  return connection && !connection->closed;
}

void THalvexNative::CloseConnection(ThxUser& user) {
  std::shared_ptr<TNativeConnection> connection = ConnectionOf(user);
  if (connection) CloseNative(connection);
}

}  // namespace hx
