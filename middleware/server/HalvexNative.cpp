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
#include "HxPeerAddress.h"
#include "HxTls.h"
#include "HxTlsTransport.h"
#include "HxUserBase.h"
#include "HxSwallow.h"

namespace hx {

namespace {

// How often the main thread looks for connections whose socket has taken
// nothing for too long.
constexpr std::chrono::milliseconds kStallCheckInterval{1000};
// Connections accepted at most per readiness report of the listening socket.
constexpr int kAcceptBatch = 32;
// A refused connection is reported at most this often per peer address.
constexpr std::chrono::seconds kRefusalReportInterval{60};

using Clock = std::chrono::steady_clock;

}  // namespace

THalvexNative::THalvexNative() = default;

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

void THalvexNative::SetTransport(TTransportFactory factory) {
  assert(IsMainThread());
  FTransport = std::move(factory);
}

// ---- Listening --------------------------------------------------------------------

void THalvexNative::SetActive(bool Value) {
  if (Value) {
    if (FActive) return;
    THalvexBase* server = Server();
    const uint32_t port = server ? server->ConnectProp().Port() : 0;
    if (port > 65535)
      throw HxException::Format("Can not listen on port " + std::to_string(port) + ": invalid port", "SetActive");
    // The encryption of this activation: connections accepted from now on
    // are wrapped as the mode says, with this context.
    const ThxTlsMode tlsMode = server ? server->TlsProp().Mode() : tlsOff;
    std::shared_ptr<const TTlsContext> tlsContext = server ? server->TlsProp().Context() : nullptr;
    if (tlsMode != tlsOff && (!tlsContext || !tlsContext->IsServer()))
      throw HxException::Format("Encryption is switched on, but no server certificate is set", "SetActive");
    FLoop = MainLoop::Current();
    if (FLoop == nullptr) throw HxException::Format("No message loop to watch sockets", "SetActive");
    FTlsMode = tlsMode;
    FTlsContext = tlsMode == tlsOff ? nullptr : std::move(tlsContext);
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
    last->Close();
  }
  StopListening();
  if (FLoop && FStallTimer != 0) FLoop->StopTimer(FStallTimer);
  FStallTimer = 0;
  FActive = false;
}

namespace {

// A listening socket on every address of the given family, non-blocking; -1
// with errno set when it cannot be made or bound. An IPv6 socket also takes
// IPv4 peers (as IPv4-mapped addresses), whatever the system's default says.
int ListenOn(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t length;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    addr->sin6_addr = in6addr_any;
    addr->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_ANY);
    addr->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) < 0 || ::listen(fd, SOMAXCONN) < 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

void THalvexNative::Listen(uint16_t port) {
  // One dual-stack socket serves IPv6 and IPv4 peers; where the system has
  // no IPv6 at all, an IPv4 socket serves the IPv4 ones.
  int fd = ListenOn(AF_INET6, port);
  if (fd < 0 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL || errno == EPROTONOSUPPORT)) {
    fd = ListenOn(AF_INET, port);
  }
  if (fd < 0) {
    throw HxException::Format("Can not listen on port " + std::to_string(port) + ": " + std::strerror(errno),
                              "SetActive");
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  FBoundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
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
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(FListenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or a resource limit: try again on the next event
    }
    const std::string address = PeerAddressText(reinterpret_cast<sockaddr*>(&peer), len);
    // The server's own address of this connection tells whether the peer
    // shares its network (see HxPeerAddress.h).
    sockaddr_storage own{};
    socklen_t ownLength = sizeof own;
    std::string local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0)
      local = PeerAddressText(reinterpret_cast<sockaddr*>(&own), ownLength);
    ClientConnect(fd, address, AddressLimitKey(address, local), local);
  }
}

// ---- Connections --------------------------------------------------------------------

bool THalvexNative::IsPendingLogin(TNativeConnection& connection) {
  std::shared_ptr<ThxUser> user = connection.User();
  return user && !user->LoggedIn() && !user->UnBound() && !connection.IsClosed();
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
    if (connection->LimitKey() == address) ++result.fromAddress;
    // FConnections is in the order of acceptance, so the first one seen of
    // an address is its oldest.
    TPerAddress& entry = perAddress[connection->LimitKey()];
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
      better = recent > mostOpened || (recent == mostOpened && entry.oldest->Accepted() < result.victim->Accepted());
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
  const std::string victimAddress = pending.victim->LimitKey();
  ReportRefusal(server, victimAddress,
                "closed to make room: " + std::to_string(pending.all) + " connections have not logged in (limit " +
                    std::to_string(total) + ")");
  pending.victim->Close();
  return true;
}

void THalvexNative::ClientConnect(int fd, const std::string& address, const std::string& key,
                                  const std::string& local) {
  THalvexBase* server = Server();
  if (server == nullptr) {
    ::close(fd);
    return;
  }
  // Connections that have not logged in cost a worker each and are free to
  // open: beyond the limits a new one is closed before anything is set up
  // for it. Unbound streams log in at accept and are not counted.
  if (!server->UnBoundOptions().Enabled() && !AdmitPendingLogin(*server, key)) {
    ::close(fd);
    return;
  }
  // Small messages (voice) leave at once instead of waiting to be merged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::unique_ptr<TConnectionSocket> socket = std::make_unique<TPosixSocket>(fd);
  // A transport that cannot be set up (it raises or returns nothing) ends
  // the connection before a user is made; the accepted socket went with it.
  if (FTransport) {
    try {
      socket = FTransport(std::move(socket));
    } catch (...) {
      LogSwallowed("THalvexNative::ClientConnect");
      socket.reset();
    }
    if (!socket) return;
  }
  if (FTlsMode != tlsOff)
    socket = std::make_unique<TTlsTransport>(std::move(socket), FTlsContext, FTlsMode == tlsRequired);
  TNativeConnectionHost& host = *this;
  auto connection = std::make_shared<TNativeConnection>(std::move(socket), address, host, FLoop, key, local);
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
    connection->Close();
    return;
  }
  connection->SetUser(user);
  try {
    server->ConnectUser(user);
    bool accept = true;
    if (server->OnAccept) server->OnAccept(user.get(), accept);
    if (!accept) {
      user->Disconnect();
      return;
    }
  } catch (...) {
    connection->Close();
    return;
  }
  connection->Start();
}

// ---- The connections' host ---------------------------------------------------------

uint64_t THalvexNative::PendingBound() const {
  THalvexBase* server = Server();
  return server ? server->PacketOptions().MaxPendingBytes() : 0;
}

bool THalvexNative::QueueRead(const std::shared_ptr<TNativeConnection>& connection,
                              const std::shared_ptr<ThxUser>& user) {
  THalvexBase* server = Server();
  if (server == nullptr) return false;
  server->QueueWork(user, [connection, user](THXThread*) { connection->ReadStep(user); });
  return true;
}

void THalvexNative::ReportSlow(TNativeConnection& connection, size_t pending, const std::string& reason) {
  THalvexBase* server = Server();
  if (!server || !server->OnSlowConsumer) return;
  std::shared_ptr<ThxUser> user = connection.User();
  try {
    server->OnSlowConsumer(server, user.get(), connection.Address(), pending, reason);
  } catch (...) {
    // The cut goes ahead whatever the handler does.
    LogSwallowed("THalvexNative::ReportSlow");
  }
}

void THalvexNative::Closed(const std::shared_ptr<TNativeConnection>& connection) {
  {
    std::lock_guard<std::mutex> lock(FConnLock);
    auto it = std::find(FConnections.begin(), FConnections.end(), connection);
    if (it != FConnections.end()) FConnections.erase(it);
  }
  std::shared_ptr<ThxUser> user = connection->TakeUser();
  if (user) ConnectionClosed(user);
}

void THalvexNative::Refused(TNativeConnection& connection, const std::string& reason) {
  assert(IsMainThread());
  if (THalvexBase* server = Server()) ReportRefusal(*server, connection.LimitKey(), reason);
}

// ---- Per-user operations ---------------------------------------------------------------

bool THalvexNative::SendPacket(ThxUser& user, TSharedPacket packet) {
  std::shared_ptr<TNativeConnection> connection = ConnectionOf(user);
  if (!connection || user.IsClosed()) return false;
  return connection->Send(std::move(packet));
}

void THalvexNative::BeginSendBatch() { TNativeSendBatch::Begin(*this); }

void THalvexNative::EndSendBatch() { TNativeSendBatch::End(*this); }

void THalvexNative::FlushSendBatch() { TNativeSendBatch::Flush(*this); }

// ---- Timers -------------------------------------------------------------------------------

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
  const std::string reason = "nothing taken for " + std::to_string(seconds) + " s";
  for (const std::shared_ptr<TNativeConnection>& connection : connections) {
    const size_t pending = connection->Stalled(now, std::chrono::seconds(seconds));
    if (pending > 0) connection->Cut(pending, reason);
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
      if (now - connection->Accepted() >= std::chrono::seconds(seconds) && IsPendingLogin(*connection))
        late.push_back(connection);
  }
  // Closed like a connection whose first packet is not a log-in.
  for (const std::shared_ptr<TNativeConnection>& connection : late) connection->Close();
}

void THalvexNative::GetRemoteAddress(ThxUser& user, std::string& address) {
  std::shared_ptr<TNativeConnection> connection = ConnectionOf(user);
  address = connection ? connection->Address() : std::string();
}

void THalvexNative::GetAddressKey(ThxUser& user, std::string& key) {
  std::shared_ptr<TNativeConnection> connection = ConnectionOf(user);
  key = connection ? connection->LimitKey() : std::string();
}

void THalvexNative::GetLocalAddress(ThxUser& user, std::string& address) {
  std::shared_ptr<TNativeConnection> connection = ConnectionOf(user);
  address = connection ? connection->LocalAddress() : std::string();
}

bool THalvexNative::IsConnected(ThxUser& user) {
  if (user.IsClosed()) return false;
  std::shared_ptr<TNativeConnection> connection = ConnectionOf(user);
  return connection && !connection->IsClosed();
}

bool THalvexNative::IsEncrypted(ThxUser& user) {
  std::shared_ptr<TNativeConnection> connection = ConnectionOf(user);
  return connection && connection->IsEncrypted();
}

void THalvexNative::CloseConnection(ThxUser& user) {
  std::shared_ptr<TNativeConnection> connection = ConnectionOf(user);
  if (connection) connection->Close();
}

}  // namespace hx
