#include "ClientSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "HxException.h"
#include "MainLoop.h"

namespace hx {

namespace client_socket_detail {

/// The descriptor, closed when the last user lets go of it.
struct FdHolder {
  explicit FdHolder(int f) : fd(f) {}
  ~FdHolder() {
    if (fd >= 0) ::close(fd);
  }
  FdHolder(const FdHolder&) = delete;
  FdHolder& operator=(const FdHolder&) = delete;
  const int fd;
};

enum class State { Closed, Connecting, Connected };

/// The shared state of a socket. The loop's watch handler and posted error
/// events hold it weakly, so they never outlive it.
///
/// Locking contract: lock guards every field; it is never held while an event
/// handler runs or while a call blocks.
struct Core : std::enable_shared_from_this<Core> {
  std::mutex lock;
  State state = State::Closed;
  std::shared_ptr<FdHolder> fd;
  MainLoop* loop = nullptr;  // the loop the watch belongs to
  WatchId watch = 0;
  bool watching = false;
  bool readEnabled = true;
  bool broken = false;       // a hard error happened; the connection is finished
  bool errorPosted = false;  // the error event for this connection is queued
  uint64_t generation = 0;   // counts connections, so a late error event finds its own
  TSocketNotifyEvent onConnect, onDisconnect, onRead;
  TSocketErrorEvent onError;
  /// The addresses the host resolved to, tried in order until one connects;
  /// next is the one to try after the current.
  std::vector<sockaddr_storage> candidates;
  size_t next = 0;
  /// The address to connect from (family AF_UNSPEC: the system chooses).
  sockaddr_storage local{};
  /// The address being connected to, then the connected one, as text.
  std::string peer;

  std::shared_ptr<FdHolder> Descriptor() {
    std::lock_guard guard(lock);
    return state == State::Closed ? nullptr : fd;
  }

  // Stops the watch and shuts the connection down. lock held.
  void TearDownLocked() {
    if (watching && loop != nullptr && MainLoop::Current() == loop) loop->Unwatch(watch);
    watching = false;
    if (fd) ::shutdown(fd->fd, SHUT_RDWR);
    fd.reset();
    state = State::Closed;
  }

  // Closes; raises OnDisconnect when the connection had been established and
  // raiseEvent is set. Any thread.
  void Close(bool raiseEvent) {
    TSocketNotifyEvent handler;
    {
      std::lock_guard guard(lock);
      if (state == State::Closed) return;
      const bool wasConnected = state == State::Connected;
      TearDownLocked();
      if (wasConnected && raiseEvent) handler = onDisconnect;
    }
    if (handler) handler();
  }

  // Reports an error of the current connection on the main thread, once.
  void PostError(int error) {
    uint64_t gen;
    {
      std::lock_guard guard(lock);
      broken = true;
      if (errorPosted || state == State::Closed) return;
      errorPosted = true;
      gen = generation;
    }
    std::weak_ptr<Core> weak = weak_from_this();
    bool posted = PostToMainThread([weak, error, gen] {
      if (auto core = weak.lock()) core->FireError(error, gen);
    });
    if (!posted) Close(true);
  }

  // Main thread: raises OnError for the connection of generation gen (when
  // it is still the current one), then closes.
  void FireError(int error, uint64_t gen) {
    TSocketErrorEvent handler;
    {
      std::lock_guard guard(lock);
      if (state == State::Closed || generation != gen) return;
      handler = onError;
    }
    int code = error;
    if (handler) handler(code);
    Close(true);
  }

  // Starts connecting to the next candidate address: true when a connect
  // is under way (its end shows as the descriptor becoming writable), false
  // with error set when no candidate is left. lock held; loop set.
  bool ConnectNextLocked(int& error) {
    while (next < candidates.size()) {
      const sockaddr_storage& target = candidates[next++];
      peer = AddressText(target);
      const int sock = ::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (sock < 0) {
        error = errno;
        continue;
      }
      // Requests are small and answered one by one; Nagle's delay would only
      // add latency, and packets are written whole or in large pieces anyway.
      int one = 1;
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd = std::make_shared<FdHolder>(sock);
      const socklen_t length = target.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      if (local.ss_family != AF_UNSPEC && ::bind(sock, reinterpret_cast<const sockaddr*>(&local), length) != 0) {
        error = errno;
        fd.reset();
        continue;
      }
      int rc;
      do {
        rc = ::connect(sock, reinterpret_cast<const sockaddr*>(&target), length);
      } while (rc < 0 && errno == EINTR);
      if (rc < 0 && errno != EINPROGRESS) {
        error = errno;
        fd.reset();
        continue;
      }
      std::weak_ptr<Core> weak = weak_from_this();
      watch = loop->Watch(sock, weWrite, [weak](int, unsigned events) {
        if (auto core = weak.lock()) core->HandleEvents(events);
      });
      watching = true;
      return true;
    }
    return false;
  }

  static std::string AddressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      // A link-local address reaches nothing without its interface; the
      // interface's number is what the resolver takes back ("fe80::1%2").
      if (v6->sin6_scope_id != 0) return std::string(text) + "%" + std::to_string(v6->sin6_scope_id);
    } else {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    }
    return text;
  }

  // Main thread: what the loop reports for the descriptor.
  void HandleEvents(unsigned events) {
    std::unique_lock guard(lock);
    if (state == State::Connecting) {
      int error = 0;
      socklen_t len = sizeof error;
      if (fd && ::getsockopt(fd->fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0) error = errno;
      if (error == 0 && (events & weWrite) != 0) {
        state = State::Connected;
        if (watching) loop->SetWatchEvents(watch, readEnabled ? weRead : 0u);
        TSocketNotifyEvent handler = onConnect;
        guard.unlock();
        if (handler) handler();
        return;
      }
      if (error == 0) error = ECONNREFUSED;
      // The host's next address, if it has one, before giving up.
      if (watching && loop != nullptr) loop->Unwatch(watch);
      watching = false;
      fd.reset();
      if (ConnectNextLocked(error)) return;
      // A connect that failed never raises OnDisconnect.
      TSocketErrorEvent handler = onError;
      TearDownLocked();
      guard.unlock();
      int code = error;
      if (handler) handler(code);
      return;
    }
    if (state != State::Connected) return;
    if ((events & weRead) != 0) {
      TSocketNotifyEvent handler = onRead;
      if (!handler) {
        // Nobody reads: stop the events instead of spinning on them.
        readEnabled = false;
        if (watching) loop->SetWatchEvents(watch, 0u);
        return;
      }
      guard.unlock();
      handler();
      return;
    }
    if ((events & weError) != 0) {
      int error = 0;
      socklen_t len = sizeof error;
      if (fd) ::getsockopt(fd->fd, SOL_SOCKET, SO_ERROR, &error, &len);
      guard.unlock();
      PostError(error != 0 ? error : ECONNRESET);
      return;
    }
    if ((events & weHangUp) != 0) {
      guard.unlock();
      Close(true);
    }
  }
};

}  // namespace client_socket_detail

using client_socket_detail::Core;
using client_socket_detail::FdHolder;
using client_socket_detail::State;

namespace {

bool PollFor(const std::shared_ptr<FdHolder>& fd, short what, int milliseconds) {
  if (!fd) return false;
  pollfd p{fd->fd, what, 0};
  int n;
  do {
    n = ::poll(&p, 1, milliseconds < 0 ? 0 : milliseconds);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// The text of a numeric address or host name without the brackets that an
// IPv6 address may come in ("[::1]").
std::string Unbracketed(const std::string& text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
  return text;
}

// The local address to connect from: family AF_UNSPEC for none. 0 or the
// error number.
int ResolveLocal(const std::string& text, sockaddr_storage& out) {
  out = sockaddr_storage{};
  out.ss_family = AF_UNSPEC;
  if (text.empty()) return 0;
  const std::string name = Unbracketed(text);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (::inet_pton(AF_INET, name.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return 0;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET6, name.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return 0;
  }
  out.ss_family = AF_UNSPEC;
  return EINVAL;
}

// Resolves what to connect to: every IPv6 and IPv4 address of the host, in
// the order the system prefers them. 0 or the error number.
int Resolve(const std::string& address, const std::string& host, uint32_t port,
            std::vector<sockaddr_storage>& out) {
  out.clear();
  if (port == 0 || port > 65535) return EINVAL;
  const std::string name = Unbracketed(address.empty() ? host : address);
  if (name.empty()) return EINVAL;
  sockaddr_storage one{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&one);
  // inet_aton takes the classic short forms too ("127.1").
  if (::inet_aton(name.c_str(), &v4->sin_addr) != 0) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    out.push_back(one);
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A numeric address is never looked up as a name.
  if (!address.empty()) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &result) != 0 || result == nullptr)
    return address.empty() ? EHOSTUNREACH : EINVAL;
  for (addrinfo* a = result; a != nullptr; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage entry{};
    std::memcpy(&entry, a->ai_addr, a->ai_addrlen);
    // The same address comes once per socket type the system knows.
    bool seen = false;
    for (const sockaddr_storage& known : out) seen = seen || std::memcmp(&known, &entry, sizeof entry) == 0;
    if (!seen) out.push_back(entry);
  }
  ::freeaddrinfo(result);
  return out.empty() ? EHOSTUNREACH : 0;
}

}  // namespace

TClientSocket::TClientSocket() : core_(std::make_shared<Core>()) {}

TClientSocket::~TClientSocket() {
  {
    std::lock_guard guard(core_->lock);
    core_->onConnect = nullptr;
    core_->onDisconnect = nullptr;
    core_->onRead = nullptr;
    core_->onError = nullptr;
  }
  core_->Close(false);
}

void TClientSocket::Open() {
  MainLoop* loop = MainLoop::Current();
  if (loop == nullptr) throw Exception("No message loop to deliver the socket's events");
  std::vector<sockaddr_storage> targets;
  int resolved = Resolve(Address, Host, Port, targets);
  sockaddr_storage local{};
  if (resolved == 0) resolved = ResolveLocal(LocalAddress, local);
  if (resolved == 0 && local.ss_family != AF_UNSPEC) {
    // From an address of one family only that family's addresses are reached.
    std::erase_if(targets, [&](const sockaddr_storage& t) { return t.ss_family != local.ss_family; });
    if (targets.empty()) resolved = EAFNOSUPPORT;
  }

  std::lock_guard guard(core_->lock);
  if (core_->state != State::Closed) return;
  core_->onConnect = OnConnect;
  core_->onDisconnect = OnDisconnect;
  core_->onRead = OnRead;
  core_->onError = OnError;
  core_->broken = false;
  core_->errorPosted = false;
  ++core_->generation;
  core_->loop = loop;
  core_->candidates = std::move(targets);
  core_->next = 0;
  core_->local = local;
  core_->peer.clear();

  int error = resolved;
  core_->state = State::Connecting;
  if (error == 0 && core_->ConnectNextLocked(error)) return;
  // Reported like an asynchronous failure: OnError on the main thread.
  core_->fd.reset();
  std::weak_ptr<Core> weak = core_;
  const uint64_t gen = core_->generation;
  PostToMainThread([weak, error, gen] {
    auto core = weak.lock();
    if (!core) return;
    TSocketErrorEvent handler;
    {
      std::lock_guard g(core->lock);
      if (core->state != State::Connecting || core->generation != gen) return;
      core->TearDownLocked();
      handler = core->onError;
    }
    int code = error;
    if (handler) handler(code);
  });
}

void TClientSocket::Close() { core_->Close(true); }

bool TClientSocket::Active() const {
  std::lock_guard guard(core_->lock);
  return core_->state == State::Connected;
}

std::string TClientSocket::PeerAddress() const {
  std::lock_guard guard(core_->lock);
  return core_->state == State::Connected ? core_->peer : std::string();
}

bool TClientSocket::Connecting() const {
  std::lock_guard guard(core_->lock);
  return core_->state == State::Connecting;
}

int64_t TClientSocket::ReceiveBuf(void* buffer, int64_t count) {
  std::shared_ptr<FdHolder> fd;
  {
    std::lock_guard guard(core_->lock);
    if (core_->state != State::Connected) return -1;
    // After a hard error the connection is over: report its end.
    if (core_->broken) return 0;
    fd = core_->fd;
  }
  if (!fd || count <= 0) return -1;
  for (;;) {
    ssize_t n = ::recv(fd->fd, buffer, static_cast<size_t>(count), MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    core_->PostError(errno);
    return 0;
  }
}

int64_t TClientSocket::SendBuf(const void* buffer, int64_t count) {
  std::shared_ptr<FdHolder> fd;
  {
    std::lock_guard guard(core_->lock);
    if (core_->state != State::Connected || core_->broken) return -1;
    fd = core_->fd;
  }
  if (!fd) return -1;
  if (count <= 0) return 0;
  for (;;) {
    ssize_t n = ::send(fd->fd, buffer, static_cast<size_t>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    core_->PostError(errno);
    return -1;
  }
}

bool TClientSocket::WaitReadable(int milliseconds) { return PollFor(core_->Descriptor(), POLLIN, milliseconds); }

bool TClientSocket::WaitWritable(int milliseconds) { return PollFor(core_->Descriptor(), POLLOUT, milliseconds); }

void TClientSocket::EnableReadEvents(bool enabled) {
  std::lock_guard guard(core_->lock);
  core_->readEnabled = enabled;
  if (core_->state == State::Connected && core_->watching && MainLoop::Current() == core_->loop) {
    core_->loop->SetWatchEvents(core_->watch, enabled ? weRead : 0u);
  }
}

}  // namespace hx
