// Load driver for the server engine on loopback, with the server in one
// process and the clients in another (fork). Prints, per scenario:
//   voice fan-out: one sender relays 400-byte "VOC"-shaped user messages to
//     every other user (50 and 200 receivers): deliveries per second at full
//     speed beside a plain TCP fan-out of the same packets in the same run,
//     and p50/p99 latency from send to receipt at a paced rate;
//   picture fan-out: one 1 MiB user message to 50 receivers: time until the
//     last receiver has it, beside a plain TCP push of the same bytes to 50
//     sockets in the same run (the loopback limit), and their ratio; once
//     written by the sender's worker, once by each receiver's ("THREADED");
//     the server's resident memory during the pictures above its idle level;
//   voice at the real rate (360 bytes, 10 blocks a second) to 200 receivers,
//     with and without one receiver that stopped reading: the others' p99
//     delay in both runs and their ratio;
//   TLS beside plain ("tls"): the flat-out voice to 50 and 200 receivers, the
//     voice p99 at the real rate to 200 and the 1 MiB picture to 50, each run
//     once over plain connections and once over TLS 1.3 on the same build,
//     with the ratios; and 500 students, each from an address of its own,
//     joining at once (the handshake and the log-in), over plain and over
//     TLS: the time until the last is in and the server's CPU time for it;
//   the server process's peak resident memory and CPU seconds.
// Figures to compare over time, not pass/fail.
//
// The receivers are kept cheap, so that the figures are the server's: one
// thread reads every receiver socket, cuts packets by their length fields and
// keeps only their first bytes. Over TLS it decrypts too (it must, to find
// the packets), into one buffer it reuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <openssl/ssl.h>

#include "EpollLoop.h"
#include "HalvexBase.h"
#include "HalvexNative.h"
#include "HxList.h"
#include "HxTls.h"
#include "HxTlsIdentity.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kMarker[8] = {'L', 'U', 'M', 'O', 'R', 'A', 'T', 'S'};

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// ---- The server process -------------------------------------------------------

struct ServerFigures {
  long maxRssKb = 0;
  double cpuSeconds = 0;
};

// How the server of a run is set up.
struct ServerSetup {
  hx::ThxTlsMode tls = hx::tlsOff;
  uint32_t maxPendingLogins = 64;  // the engine's default
};

// Runs a server until the control pipe closes; reports the port first and the
// resource figures last.
[[noreturn]] void ServerProcess(int portOut, int control, int figuresOut, ServerSetup setup) {
  // Its threads take the name, so that a profile tells server from driver.
  prctl(PR_SET_NAME, "lm-server");
  hx::EpollLoop loop;
  hx::THalvex server;
  hx::THalvexNative engine;
  server.SetEngine(&engine);
  server.ConnectProp().SetPort(0);
  server.ConnectProp().SetThreadModel(hx::tmSingleThread);
  server.ConnectProp().SetMaxPendingLogins(setup.maxPendingLogins);
  // The classroom server's own limit for its default class of 1000 students
  // (the students, the teacher, a teacher replacing its older connection).
  server.ConnectProp().SetMaxUsers(1002);
  server.DBProp().SetUseDB(false);
  if (setup.tls != hx::tlsOff) {
    const hx::TTlsIdentity identity = hx::MakeSelfSignedIdentity("ServerLoad_bench");
    server.TlsProp().SetMode(setup.tls);
    server.TlsProp().SetContext(hx::TTlsContext::Server(identity.certificatePem, identity.privateKeyPem));
  }
  server.SetActive(true);
  uint16_t port = engine.BoundPort();
  if (write(portOut, &port, sizeof port) != sizeof port) _exit(1);
  std::thread watcher([&] {
    char c;
    while (read(control, &c, 1) > 0) {
    }
    loop.Stop();
  });
  loop.Run();
  watcher.join();
  server.SetActive(false);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  ServerFigures figures;
  figures.maxRssKb = usage.ru_maxrss;
  figures.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (write(figuresOut, &figures, sizeof figures) != sizeof figures) _exit(1);
  _exit(0);
}

// CPU seconds (user and system) a process has used so far, from /proc.
double ProcessCpuSeconds(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  char text[1024] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = 0;
  // Fields after the command's closing parenthesis: state is the 3rd, utime
  // the 14th and stime the 15th.
  const char* p = std::strrchr(text, ')');
  if (!p) return 0;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds this process (the driver: senders and receivers) has used.
double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct ServerChild {
  pid_t pid = -1;
  uint16_t port = 0;
  int control = -1;
  int figures = -1;

  void Start(ServerSetup setup = {}) {
    int portPipe[2], controlPipe[2], figuresPipe[2];
    if (pipe(portPipe) || pipe(controlPipe) || pipe(figuresPipe)) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      close(portPipe[0]);
      close(controlPipe[1]);
      close(figuresPipe[0]);
      ServerProcess(portPipe[1], controlPipe[0], figuresPipe[1], setup);
    }
    close(portPipe[1]);
    close(controlPipe[0]);
    close(figuresPipe[1]);
    if (read(portPipe[0], &port, sizeof port) != sizeof port) throw std::runtime_error("server did not start");
    close(portPipe[0]);
    control = controlPipe[1];
    figures = figuresPipe[0];
  }
  ServerFigures Stop() {
    close(control);
    ServerFigures f;
    if (read(figures, &f, sizeof f) != sizeof f) f = {};
    close(figures);
    waitpid(pid, nullptr, 0);
    return f;
  }
};

// ---- Clients ------------------------------------------------------------------------

// A loopback connection with Nagle off, from a loopback address of its own
// (127.3.x.y, as the users of a class each have one, so that limits per
// address apply as they would); receiveBuffer > 0 sets a small receive
// buffer first (a receiver that stalls sooner).
int Connect(uint16_t port, int receiveBuffer = 0) {
  static uint32_t next = 0;
  const uint32_t n = next++ % (250u * 256u);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7F030000u | ((n / 250u) << 8) | (n % 250u + 1u));
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// The driver's client context. Its sessions keep their record buffers
// between records, as the server's do: the receivers stand for a class of
// machines, and the driver's own allocations per record would only take CPU
// from the server that shares this machine with it.
const std::shared_ptr<const hx::TTlsContext>& ClientContext() {
  static const std::shared_ptr<const hx::TTlsContext> context = [] {
    std::shared_ptr<const hx::TTlsContext> made = hx::TTlsContext::Client();
    SSL_CTX_clear_mode(made->Native(), SSL_MODE_RELEASE_BUFFERS);  // before any session uses it
    return made;
  }();
  return context;
}

// One client connection, plain or inside a TLS session.
struct Peer {
  int fd = -1;
  std::unique_ptr<hx::TTlsChannel> tls;
  std::vector<uint8_t> plain;  // received plain bytes not yet read (TLS)
  size_t plainRead = 0;
  std::vector<uint8_t> out;  // ciphertext being sent (TLS)

  // Sends the ciphertext the session has for the server.
  void Flush() {
    out.clear();
    tls->TakeOutgoing(out);
    ::SendAll(fd, out.data(), out.size());
  }
  void SendAll(const uint8_t* data, size_t size) {
    if (!tls) return ::SendAll(fd, data, size);
    if (!tls->Send(data, size)) throw std::runtime_error("TLS send");
    Flush();
  }
  // Receives exactly size plain bytes (blocking).
  bool RecvExact(uint8_t* data, size_t size) {
    if (!tls) return size == 0 || recv(fd, data, size, MSG_WAITALL) == static_cast<ssize_t>(size);
    while (size > 0) {
      if (plainRead == plain.size()) {
        plain.clear();
        plainRead = 0;
        uint8_t cipher[16384];
        const ssize_t n = recv(fd, cipher, sizeof cipher, 0);
        if (n <= 0 || !tls->Receive(cipher, static_cast<size_t>(n), plain)) return false;
        continue;
      }
      const size_t take = std::min(size, plain.size() - plainRead);
      std::memcpy(data, plain.data() + plainRead, take);
      plainRead += take;
      data += take;
      size -= take;
    }
    return true;
  }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// A connection to the server, over TLS with its handshake done when tls.
Peer ConnectPeer(uint16_t port, bool tls, int receiveBuffer = 0) {
  Peer peer;
  peer.fd = Connect(port, receiveBuffer);
  if (!tls) return peer;
  peer.tls = std::make_unique<hx::TTlsChannel>(ClientContext());
  peer.Flush();
  while (!peer.tls->HandshakeDone()) {
    uint8_t cipher[16384];
    const ssize_t n = recv(peer.fd, cipher, sizeof cipher, 0);
    if (n <= 0 || !peer.tls->Receive(cipher, static_cast<size_t>(n), peer.plain)) throw std::runtime_error("handshake");
    peer.Flush();
  }
  return peer;
}

void SendList(Peer& peer, hx::TmList& list) {
  hx::TgStream packet;
  list.SaveToStream(packet);
  peer.SendAll(packet.Memory(), static_cast<size_t>(packet.Size()));
}

// Reads one packet (blocking).
bool ReadList(Peer& peer, hx::TmList& list) {
  uint32_t length = 0;
  if (!peer.RecvExact(reinterpret_cast<uint8_t*>(&length), 4)) return false;
  hx::TgStream packet;
  packet.SetSize(length);
  std::memcpy(packet.Memory(), &length, 4);
  if (length > 4 && !peer.RecvExact(packet.Memory() + 4, length - 4)) return false;
  return list.LoadFromStream(packet);
}

hx::TmList LoginRequest(const std::string& name) {
  hx::TmList login;
  login.AddInteger("ID", 1);
  login.AddString("TYPE", "LOGIN");
  login.AddString("USERNAME", name);
  return login;
}

Peer LoggedIn(uint16_t port, const std::string& name, bool tls, int receiveBuffer = 0) {
  Peer peer = ConnectPeer(port, tls, receiveBuffer);
  hx::TmList login = LoginRequest(name);
  SendList(peer, login);
  hx::TmList reply;
  if (!ReadList(peer, reply) || reply.GetByteByName("RESULT", 0) != 1) throw std::runtime_error("login");
  return peer;
}

// Waits until the server lists count users.
void WaitListed(Peer& peer, int count) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    hx::TmList request;
    request.AddInteger("ID", 2);
    request.AddString("TYPE", "USERLIST");
    SendList(peer, request);
    hx::TmList reply;
    ReadList(peer, reply);
    std::string names = reply.GetStringByName("DATA", "");
    if (std::count(names.begin(), names.end(), '\n') >= count) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("users not listed");
}

// Splits one socket's bytes into packets by their length fields, keeping only
// the first bytes of each (where the marker and its time stamp are) in a fixed
// buffer. The receivers allocate nothing per packet: a reader that allocated
// every 1 MiB picture would measure this process's page faults (expensive on
// a virtual machine, and dependent on the allocator's history) instead of the
// server.
class Framer {
 public:
  static constexpr size_t kHead = 512;

  template <class OnPacket>
  void Feed(const uint8_t* data, size_t size, OnPacket&& onPacket) {
    while (size > 0) {
      if (headerGot_ < 4) {
        const size_t take = std::min(size, 4 - headerGot_);
        std::memcpy(header_ + headerGot_, data, take);
        headerGot_ += take;
        data += take;
        size -= take;
        if (headerGot_ < 4) return;
        uint32_t length;
        std::memcpy(&length, header_, 4);
        if (length < 4) throw std::runtime_error("bad packet length");
        left_ = length - 4;
        headSize_ = 0;
      }
      const size_t take = std::min<size_t>(size, left_);
      const size_t keep = std::min(take, kHead - headSize_);
      std::memcpy(head_ + headSize_, data, keep);
      headSize_ += keep;
      data += take;
      size -= take;
      left_ -= take;
      if (left_ == 0) {
        onPacket(head_, headSize_);
        headerGot_ = 0;
      }
    }
  }

 private:
  uint8_t header_[4] = {};
  size_t headerGot_ = 0;
  size_t left_ = 0;
  uint8_t head_[kHead] = {};
  size_t headSize_ = 0;
};

// Reads every receiver socket; counts packets and records latencies from the
// send time stamped after the marker.
class Receivers {
 public:
  explicit Receivers(std::vector<Peer>& peers) : peers_(peers), framers_(peers.size()) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < peers.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, peers[i].fd, &ev);
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~Receivers() {
    stop_ = true;
    thread_.join();
    close(epoll_);
  }
  int64_t Packets() const { return packets_; }
  int64_t LastNs() const { return lastNs_; }
  void RecordLatency(bool on) { recordLatency_ = on; }
  std::vector<int64_t> TakeLatencies() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return latencies_;
  }

 private:
  void Loop() {
    std::vector<uint8_t> buffer(1 << 16);
    std::vector<uint8_t> plain;
    plain.reserve(1 << 17);
    epoll_event events[64];
    while (!stop_) {
      int n = epoll_wait(epoll_, events, 64, 20);
      for (int e = 0; e < n; ++e) {
        size_t i = events[e].data.u64;
        Peer& peer = peers_[i];
        ssize_t got = recv(peer.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got <= 0) continue;
        const uint8_t* bytes = buffer.data();
        size_t size = static_cast<size_t>(got);
        if (peer.tls) {
          // Plain bytes that came with the end of the log-in go first.
          plain.assign(peer.plain.begin() + static_cast<std::ptrdiff_t>(peer.plainRead), peer.plain.end());
          peer.plain.clear();
          peer.plainRead = 0;
          if (!peer.tls->Receive(buffer.data(), size, plain)) continue;
          bytes = plain.data();
          size = plain.size();
        }
        framers_[i].Feed(bytes, size, [this](const uint8_t* head, size_t length) { OnPacket(head, length); });
      }
    }
  }

  void OnPacket(const uint8_t* head, size_t size) {
    const void* hit = memmem(head, size, kMarker, sizeof kMarker);
    if (hit && static_cast<const uint8_t*>(hit) + sizeof kMarker + sizeof(int64_t) <= head + size) {
      int64_t stamp;
      std::memcpy(&stamp, static_cast<const uint8_t*>(hit) + sizeof kMarker, sizeof stamp);
      if (recordLatency_) latencies_.push_back(NowNs() - stamp);
    }
    ++packets_;
    lastNs_ = NowNs();
  }

  std::vector<Peer>& peers_;
  std::vector<Framer> framers_;
  int epoll_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> packets_{0};
  std::atomic<int64_t> lastNs_{0};
  std::atomic<bool> recordLatency_{false};
  std::vector<int64_t> latencies_;  // written by the reader thread only
};

hx::TmList VoiceMessage(size_t blockSize = 400) {
  std::vector<uint8_t> samples(blockSize, 0x80);
  std::memcpy(samples.data(), kMarker, sizeof kMarker);
  hx::TmList list;
  list.AddInteger("ID", 3);
  list.AddByte("NORESULT", 1);
  list.AddString("SENDER", "teacher");
  list.AddString("COMMAND", "VOC");
  list.AddString("TYPE", "BROADCAST");
  list.AddString("USERS", "");
  list.AddVariant("DATA", hx::Variant::ArrayOf({hx::Variant::ByteArray(samples), hx::Variant(int32_t{100}),
                                                hx::Variant(int32_t{200})}));
  return list;
}

// Sends the voice packet with the current time stamped after the marker.
void SendStamped(Peer& peer, hx::TgStream& packet) {
  uint8_t* p = packet.Memory();
  void* hit = memmem(p, static_cast<size_t>(packet.Size()), kMarker, sizeof kMarker);
  int64_t now = NowNs();
  std::memcpy(static_cast<uint8_t*>(hit) + sizeof kMarker, &now, sizeof now);
  peer.SendAll(p, static_cast<size_t>(packet.Size()));
}

double Percentile(std::vector<int64_t> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())));
  return static_cast<double>(values[index]) / 1e3;  // microseconds
}

// n loopback connections for the plain TCP comparisons: the client ends
// (read here) and the accepted ends (written by a pusher thread).
struct PlainPairs {
  std::vector<int> clients, servers;
  explicit PlainPairs(int n) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener, 512);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    for (int i = 0; i < n; ++i) {
      clients.push_back(Connect(ntohs(addr.sin_port)));
      servers.push_back(accept(listener, nullptr, nullptr));
      int one = 1;
      setsockopt(servers.back(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    close(listener);
  }
  ~PlainPairs() {
    for (int fd : clients) close(fd);
    for (int fd : servers) close(fd);
  }
};

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM), or 0.
long ProcStatusKb(pid_t pid, const char* field) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  char line[256];
  long value = 0;
  const size_t len = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, len) == 0 && line[len] == ':') {
      value = std::strtol(line + len + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return value;
}

// Plain TCP fan-out: one thread writes count copies of packet to each of n
// accepted sockets, block by block across the sockets, while this thread
// reads them all; deliveries (whole packets received) per second.
double PlainFanOut(int n, const hx::TgStream& packet, int count) {
  PlainPairs pairs(n);
  std::vector<int>& clients = pairs.clients;
  std::vector<int>& servers = pairs.servers;
  const size_t size = static_cast<size_t>(packet.Size());
  const int64_t start = NowNs();
  std::thread pusher([&] {
    for (int m = 0; m < count; ++m)
      for (int fd : servers) SendAll(fd, packet.Memory(), size);
  });
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < n; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, clients[i], &ev);
  }
  const size_t total = size * static_cast<size_t>(count) * static_cast<size_t>(n);
  size_t got = 0;
  std::vector<uint8_t> buffer(1 << 16);
  epoll_event events[64];
  while (got < total) {
    int k = epoll_wait(ep, events, 64, 100);
    for (int e = 0; e < k; ++e) {
      ssize_t r = recv(clients[events[e].data.u64], buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (r > 0) got += static_cast<size_t>(r);
    }
  }
  const double seconds = static_cast<double>(NowNs() - start) / 1e9;
  pusher.join();
  close(ep);
  return static_cast<double>(count) * n / seconds;
}

struct VoiceFigures {
  double rate = 0;  // deliveries per second at full speed
  double plainTcp = 0;
  double p50 = 0, p99 = 0;  // microseconds, paced at 200 blocks a second
  int64_t delivered = 0, expected = 0;
  double seconds = 0;
  double driverCpu = 0;  // the driver's CPU seconds for the whole run
  ServerFigures server;
};

VoiceFigures RunVoice(int receivers, bool tls, bool withPlainTcp) {
  const double driverBefore = OwnCpuSeconds();
  ServerChild server;
  server.Start({tls ? hx::tlsOn : hx::tlsOff});
  Peer sender = LoggedIn(server.port, "teacher", tls);
  std::vector<Peer> peers;
  for (int i = 0; i < receivers; ++i) peers.push_back(LoggedIn(server.port, "s" + std::to_string(i), tls));
  WaitListed(sender, receivers + 1);
  VoiceFigures f;
  hx::TmList voice = VoiceMessage();
  hx::TgStream packet;
  voice.SaveToStream(packet);
  const int burst = receivers >= 200 ? 2000 : 8000;
  {
    Receivers rx(peers);
    // Paced like a real speaker, a little faster: 200 blocks a second for 2 s.
    rx.RecordLatency(true);
    const int paced = 400;
    for (int m = 0; m < paced; ++m) {
      SendStamped(sender, packet);
      std::this_thread::sleep_for(std::chrono::microseconds(5000));
    }
    const int64_t pacedTotal = int64_t{paced} * receivers;
    for (int i = 0; i < 2000 && rx.Packets() < pacedTotal; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rx.RecordLatency(false);
    std::vector<int64_t> latencies = rx.TakeLatencies();
    f.p50 = Percentile(latencies, 0.5);
    f.p99 = Percentile(latencies, 0.99);

    // Full speed: as many blocks as the server relays.
    const int64_t before = rx.Packets();
    const int64_t start = NowNs();
    for (int m = 0; m < burst; ++m) SendStamped(sender, packet);
    f.expected = int64_t{burst} * receivers;
    for (int i = 0; i < 6000 && rx.Packets() < before + f.expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    f.seconds = static_cast<double>(rx.LastNs() - start) / 1e9;
    f.delivered = rx.Packets() - before;
    f.rate = static_cast<double>(f.delivered) / f.seconds;
  }
  sender.Close();
  for (Peer& peer : peers) peer.Close();
  f.server = server.Stop();
  f.driverCpu = OwnCpuSeconds() - driverBefore;
  // The relayed packet is the sender's plus the "SENDER"/"COUNTER" items: the
  // same size to within a few bytes; the plain fan-out sends the sender's.
  if (withPlainTcp) f.plainTcp = PlainFanOut(receivers, packet, burst);
  return f;
}

void VoiceScenario(int receivers) {
  const VoiceFigures f = RunVoice(receivers, false, true);
  std::printf("voice fan-out, %3d receivers: %10.0f deliveries/s (%lld of %lld in %.2f s); plain TCP fan-out "
              "%10.0f/s; ratio %.2f; paced 200/s latency p50 %.0f us, p99 %.0f us; server peak RSS %ld KiB, "
              "CPU %.2f s\n",
              receivers, f.rate, static_cast<long long>(f.delivered), static_cast<long long>(f.expected), f.seconds,
              f.plainTcp, f.rate / f.plainTcp, f.p50, f.p99, f.server.maxRssKb, f.server.cpuSeconds);
}

// Voice at the real rate to receivers; with stalled, one more receiver with
// a small receive buffer that reads nothing, its buffers first filled by two
// pictures. Returns the reading receivers' p99 delay in microseconds.
double RealRateVoiceP99(int receivers, bool stalled, bool tls = false) {
  ServerChild server;
  server.Start({tls ? hx::tlsOn : hx::tlsOff});
  Peer sender = LoggedIn(server.port, "teacher", tls);
  Peer stuck;
  if (stalled) stuck = LoggedIn(server.port, "stalled", tls, 4096);
  std::vector<Peer> peers;
  for (int i = 0; i < receivers; ++i) peers.push_back(LoggedIn(server.port, "s" + std::to_string(i), tls));
  WaitListed(sender, receivers + 1 + (stalled ? 1 : 0));
  std::vector<int64_t> latencies;
  int64_t delivered = 0;
  const int blocks = 60;  // six seconds of speech
  {
    Receivers rx(peers);
    // Two pictures to everybody: the readers take them, the stalled one cannot.
    hx::TmList picture;
    picture.AddInteger("ID", 5);
    picture.AddByte("NORESULT", 1);
    picture.AddString("COMMAND", "PIC");
    picture.AddString("TYPE", "BROADCAST");
    picture.AddVariant("DATA", hx::Variant::ByteArray(std::vector<uint8_t>(1 << 20, 0x44)));
    for (int i = 0; i < 2; ++i) {
      const int64_t before = rx.Packets();
      SendList(sender, picture);
      for (int w = 0; w < 4000 && rx.Packets() < before + receivers; ++w)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    hx::TmList voice = VoiceMessage(360);
    hx::TgStream packet;
    voice.SaveToStream(packet);
    rx.RecordLatency(true);
    const int64_t before = rx.Packets();
    for (int m = 0; m < blocks; ++m) {
      SendStamped(sender, packet);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int i = 0; i < 2000 && rx.Packets() < before + int64_t{blocks} * receivers; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rx.RecordLatency(false);
    latencies = rx.TakeLatencies();
    delivered = rx.Packets() - before;
  }
  sender.Close();
  stuck.Close();
  for (Peer& peer : peers) peer.Close();
  server.Stop();
  if (delivered < int64_t{blocks} * receivers)
    std::printf("  (only %lld of %lld voice blocks arrived%s)\n", static_cast<long long>(delivered),
                static_cast<long long>(int64_t{blocks} * receivers), stalled ? " with a stalled receiver" : "");
  return Percentile(latencies, 0.99);
}

void StalledVoiceScenario(int receivers) {
  const double alone = RealRateVoiceP99(receivers, false);
  const double withStalled = RealRateVoiceP99(receivers, true);
  std::printf("voice at 10 blocks/s of 360 B to %d receivers: p99 delay %.0f us; with one stalled receiver "
              "%.0f us; ratio %.2f\n",
              receivers, alone, withStalled, withStalled / alone);
}

// Plain TCP: one thread writes size bytes to each of n accepted sockets while
// this process reads them; seconds until the last byte arrived.
double PlainPush(int n, size_t size) {
  PlainPairs pairs(n);
  std::vector<int>& clients = pairs.clients;
  std::vector<int>& servers = pairs.servers;
  std::vector<uint8_t> bytes(size, 0x5A);
  const int64_t start = NowNs();
  std::thread pusher([&] {
    for (int fd : servers) SendAll(fd, bytes.data(), bytes.size());
  });
  std::vector<size_t> got(n, 0);
  std::vector<uint8_t> buffer(1 << 16);
  int finished = 0;
  while (finished < n) {
    for (int i = 0; i < n; ++i) {
      if (got[i] >= size) continue;
      ssize_t r = recv(clients[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (r > 0) {
        got[i] += static_cast<size_t>(r);
        if (got[i] >= size) ++finished;
      }
    }
  }
  const double seconds = static_cast<double>(NowNs() - start) / 1e9;
  pusher.join();
  return seconds;
}

struct PictureFigures {
  double seconds = 0;  // median of 5: until the last receiver has it
  double plainTcp = 0;
  long aboveIdleKb = 0;
  double driverCpu = 0;  // the driver's CPU seconds for the whole run
  ServerFigures server;
};

// threaded: the relay asks for "THREADED", so each receiver's own worker
// writes its copy (in parallel) instead of the sender's worker writing all.
PictureFigures RunPicture(int receivers, bool threaded, bool tls, bool withPlainTcp) {
  const double driverBefore = OwnCpuSeconds();
  ServerChild server;
  server.Start({tls ? hx::tlsOn : hx::tlsOff});
  Peer sender = LoggedIn(server.port, "teacher", tls);
  std::vector<Peer> peers;
  for (int i = 0; i < receivers; ++i) peers.push_back(LoggedIn(server.port, "s" + std::to_string(i), tls));
  WaitListed(sender, receivers + 1);
  std::vector<uint8_t> picture(1 << 20, 0x33);
  std::memcpy(picture.data(), kMarker, sizeof kMarker);
  hx::TmList list;
  list.AddInteger("ID", 4);
  list.AddByte("NORESULT", 1);
  list.AddString("COMMAND", "SCR");
  if (threaded) list.AddByte("THREADED", 1);
  list.AddString("TYPE", "BROADCAST");
  list.AddVariant("DATA", hx::Variant::ByteArray(picture));
  hx::TgStream packet;
  list.SaveToStream(packet);
  const size_t packetSize = static_cast<size_t>(packet.Size());

  std::vector<double> halvex, plain;
  const long idleKb = ProcStatusKb(server.pid, "VmRSS");
  long peakKb = idleKb;
  {
    Receivers rx(peers);
    for (int round = 0; round < 5; ++round) {
      const int64_t before = rx.Packets();
      const int64_t start = NowNs();
      sender.SendAll(packet.Memory(), packetSize);
      for (int i = 0; i < 4000 && rx.Packets() < before + receivers; ++i) {
        peakKb = std::max(peakKb, ProcStatusKb(server.pid, "VmRSS"));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      halvex.push_back(static_cast<double>(rx.LastNs() - start) / 1e9);
      if (withPlainTcp) plain.push_back(PlainPush(receivers, packetSize));
    }
  }
  std::sort(halvex.begin(), halvex.end());
  std::sort(plain.begin(), plain.end());
  sender.Close();
  for (Peer& peer : peers) peer.Close();
  PictureFigures f;
  f.server = server.Stop();
  f.driverCpu = OwnCpuSeconds() - driverBefore;
  f.seconds = halvex[2];
  f.plainTcp = plain.empty() ? 0 : plain[2];
  f.aboveIdleKb = peakKb - idleKb;
  return f;
}

void PictureScenario(int receivers, bool threaded) {
  const PictureFigures f = RunPicture(receivers, threaded, false, true);
  std::printf("picture fan-out%s, 1 MiB to %d receivers: last receipt after %.1f ms (median of 5); plain TCP push "
              "%.1f ms; ratio %.2f; server resident memory %ld KiB above idle during the pictures; server peak RSS "
              "%ld KiB, CPU %.2f s\n",
              threaded ? " (THREADED)" : "", receivers, f.seconds * 1e3, f.plainTcp * 1e3, f.seconds / f.plainTcp,
              f.aboveIdleKb, f.server.maxRssKb, f.server.cpuSeconds);
}

// ---- Joining at once ----------------------------------------------------------------------

// students connect at once, each from a loopback address of its own (as a
// class does), run their handshakes side by side on one thread (non-blocking)
// and log in. Returns the seconds until the last got its positive reply and
// the server's CPU seconds over the same span.
struct JoinFigures {
  double seconds = 0;
  double serverCpu = 0;
  int joined = 0;
};

JoinFigures RunJoin(int students, bool tls) {
  ServerChild server;
  // Every student waits for its log-in at once: the total limit on such
  // connections is raised so that none is closed to make room for another.
  server.Start({tls ? hx::tlsOn : hx::tlsOff, static_cast<uint32_t>(students) + 16});
  hx::TmList login = LoginRequest("student");
  hx::TgStream loginPacket;
  login.SaveToStream(loginPacket);

  struct Student {
    Peer peer;
    bool sent = false;
    bool in = false;
    std::vector<uint8_t> received;  // the reply's bytes so far
  };
  std::vector<Student> crowd(static_cast<size_t>(students));
  int ep = epoll_create1(EPOLL_CLOEXEC);
  const double cpuBefore = ProcessCpuSeconds(server.pid);
  const int64_t start = NowNs();
  for (int i = 0; i < students; ++i) {
    Student& s = crowd[static_cast<size_t>(i)];
    s.peer.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000000u | (1u << 16) | static_cast<uint32_t>(i + 1));  // 127.1.x.y
    bind(s.peer.fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s.peer.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
      throw std::runtime_error("connect");
    int one = 1;
    setsockopt(s.peer.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = static_cast<uint64_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, s.peer.fd, &ev);
  }
  // Sends what a student has to send, blocking briefly on a full socket
  // (a few hundred bytes: it does not happen on loopback).
  auto sendAll = [](int fd, const uint8_t* p, size_t size) {
    while (size > 0) {
      ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd w{fd, POLLOUT, 0};
        poll(&w, 1, 100);
        continue;
      }
      if (n <= 0) throw std::runtime_error("send");
      p += n;
      size -= static_cast<size_t>(n);
    }
  };
  int joined = 0;
  epoll_event events[64];
  uint8_t buffer[16384];
  std::vector<uint8_t> plain, out;
  while (joined < students) {
    if (static_cast<double>(NowNs() - start) / 1e9 > 60) throw std::runtime_error("students did not get in");
    const int n = epoll_wait(ep, events, 64, 100);
    for (int e = 0; e < n; ++e) {
      Student& s = crowd[events[e].data.u64];
      if (s.in) continue;
      if (!s.sent && (events[e].events & EPOLLOUT)) {
        // Connected: the first flight, and (plain) the log-in at once.
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = events[e].data.u64;
        epoll_ctl(ep, EPOLL_CTL_MOD, s.peer.fd, &ev);
        if (tls) {
          s.peer.tls = std::make_unique<hx::TTlsChannel>(ClientContext());
          out.clear();
          s.peer.tls->TakeOutgoing(out);
          sendAll(s.peer.fd, out.data(), out.size());
        } else {
          sendAll(s.peer.fd, loginPacket.Memory(), static_cast<size_t>(loginPacket.Size()));
          s.sent = true;
        }
        if (!(events[e].events & EPOLLIN)) continue;
      }
      const ssize_t got = recv(s.peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0) throw std::runtime_error("a student was closed");
      if (got < 0) continue;
      plain.clear();
      if (tls) {
        if (!s.peer.tls->Receive(buffer, static_cast<size_t>(got), plain)) throw std::runtime_error("handshake");
        out.clear();
        s.peer.tls->TakeOutgoing(out);
        if (!s.sent && s.peer.tls->HandshakeDone()) {
          // The handshake's end and the log-in leave in one write.
          s.peer.tls->Send(loginPacket.Memory(), static_cast<size_t>(loginPacket.Size()));
          s.peer.tls->TakeOutgoing(out);
          s.sent = true;
        }
        if (!out.empty()) sendAll(s.peer.fd, out.data(), out.size());
      } else {
        plain.assign(buffer, buffer + got);
      }
      s.received.insert(s.received.end(), plain.begin(), plain.end());
      if (s.received.size() >= 4) {
        uint32_t length;
        std::memcpy(&length, s.received.data(), 4);
        if (s.received.size() >= length) {
          hx::TgStream packet;
          packet.SetSize(length);
          std::memcpy(packet.Memory(), s.received.data(), length);
          hx::TmList reply;
          if (!reply.LoadFromStream(packet) || reply.GetByteByName("RESULT", 0) != 1)
            throw std::runtime_error("log-in refused");
          s.in = true;
          ++joined;
        }
      }
    }
  }
  JoinFigures f;
  f.seconds = static_cast<double>(NowNs() - start) / 1e9;
  f.serverCpu = ProcessCpuSeconds(server.pid) - cpuBefore;
  f.joined = joined;
  close(ep);
  for (Student& s : crowd) s.peer.Close();
  server.Stop();
  return f;
}

// ---- TLS beside plain ---------------------------------------------------------------------

// The machine is shared with the client process (and, on a developer's
// machine, with whatever else runs), so each comparison runs plain and TLS
// alternately three times and reports the medians.
constexpr int kTlsRounds = 3;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void TlsVoice() {
  for (int receivers : {50, 200}) {
    std::vector<double> rate[2], cpu[2], driver[2];
    for (int round = 0; round < kTlsRounds; ++round)
      for (int tls = 0; tls < 2; ++tls) {
        const VoiceFigures f = RunVoice(receivers, tls == 1, false);
        rate[tls].push_back(f.rate);
        cpu[tls].push_back(f.server.cpuSeconds);
        driver[tls].push_back(f.driverCpu);
      }
    const double plain = Median(rate[0]), tls = Median(rate[1]);
    std::printf("  voice flat out to %3d: plain %9.0f deliveries/s, TLS %9.0f/s (medians of %d); TLS/plain %.2f "
                "(target >= 0.6); CPU for the run: server plain %.2f s, TLS %.2f s; driver plain %.2f s, TLS %.2f s\n",
                receivers, plain, tls, kTlsRounds, tls / plain, Median(cpu[0]), Median(cpu[1]), Median(driver[0]),
                Median(driver[1]));
  }
}

void TlsRealRateVoice() {
  const double plain = RealRateVoiceP99(200, false, false);
  const double tls = RealRateVoiceP99(200, false, true);
  std::printf("  voice at 10 blocks/s of 360 B to 200: p99 delay plain %.0f us, TLS %.0f us; TLS/plain %.2f\n", plain,
              tls, tls / plain);
}

// threaded: each receiver's worker encrypts and writes its own copy
// ("THREADED") instead of the sender's worker doing all fifty.
void TlsPicture(bool threaded) {
  std::vector<double> seconds[2], cpu[2], driver[2];
  long aboveIdle[2] = {0, 0};
  for (int round = 0; round < kTlsRounds; ++round)
    for (int tls = 0; tls < 2; ++tls) {
      const PictureFigures f = RunPicture(50, threaded, tls == 1, false);
      seconds[tls].push_back(f.seconds);
      cpu[tls].push_back(f.server.cpuSeconds);
      driver[tls].push_back(f.driverCpu);
      aboveIdle[tls] = std::max(aboveIdle[tls], f.aboveIdleKb);
    }
  const double plain = Median(seconds[0]), tls = Median(seconds[1]);
  std::printf("  picture 1 MiB to 50%s: plain %.1f ms, TLS %.1f ms (medians of %d runs of 5); TLS/plain %.2f (target "
              "<= 1.5); CPU for the run: server plain %.2f s, TLS %.2f s; driver plain %.2f s, TLS %.2f s; server "
              "memory above idle plain %ld KiB, TLS %ld KiB\n",
              threaded ? " (THREADED)" : "", plain * 1e3, tls * 1e3, kTlsRounds, tls / plain, Median(cpu[0]),
              Median(cpu[1]), Median(driver[0]), Median(driver[1]), aboveIdle[0], aboveIdle[1]);
}

void TlsPictures() {
  TlsPicture(false);
  TlsPicture(true);
}

void TlsJoin() {
  for (bool tls : {false, true}) {
    const JoinFigures join = RunJoin(500, tls);
    std::printf("  500 students joining at once%s: all %d in after %.0f ms; server CPU %.2f s\n",
                tls ? " over TLS (handshake and log-in)" : ", plain (log-in)", join.joined, join.seconds * 1e3,
                join.serverCpu);
  }
}

// part: empty for all, else "voice", "p99", "picture" or "join".
bool TlsScenarios(const std::string& part) {
  const struct {
    const char* name;
    void (*run)();
  } parts[] = {{"voice", TlsVoice}, {"p99", TlsRealRateVoice}, {"picture", TlsPictures}, {"join", TlsJoin}};
  bool known = part.empty();
  std::printf("TLS 1.3 beside plain, same build (server with encryption on; TLS receivers decrypt):\n");
  for (const auto& p : parts) {
    if (!part.empty() && part != p.name) continue;
    known = true;
    p.run();
  }
  return known;
}

}  // namespace

// With no arguments every scenario runs; otherwise only the named ones
// (voice50, voice200, picture, threaded, stalled, tls, or one part of tls:
// tls-voice, tls-p99, tls-picture, tls-join), in the order given.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> names(argv + 1, argv + argc);
  if (names.empty()) names = {"voice50", "voice200", "picture", "threaded", "stalled", "tls"};
  try {
    for (const std::string& name : names) {
      if (name == "voice50") {
        VoiceScenario(50);
      } else if (name == "voice200") {
        VoiceScenario(200);
      } else if (name == "picture") {
        PictureScenario(50, false);
      } else if (name == "threaded") {
        PictureScenario(50, true);
      } else if (name == "stalled") {
        StalledVoiceScenario(200);
      } else if (name == "tls" || name.rfind("tls-", 0) == 0) {
        if (!TlsScenarios(name == "tls" ? std::string() : name.substr(4))) {
          std::fprintf(stderr, "ServerLoad_bench: unknown scenario %s\n", name.c_str());
          return 2;
        }
      } else {
        std::fprintf(stderr, "ServerLoad_bench: unknown scenario %s\n", name.c_str());
        return 2;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ServerLoad_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
