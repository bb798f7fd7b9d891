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
//   the server process's peak resident memory and CPU seconds.
// Figures to compare over time, not pass/fail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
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

#include "EpollLoop.h"
#include "HalvexBase.h"
#include "HalvexNative.h"
#include "HxList.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kMarker[8] = {'L', 'U', 'M', 'O', 'R', 'A', 'T', 'S'};

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// ---- The server process -------------------------------------------------------

struct ServerFigures {
  long maxRssKb = 0;
  double cpuSeconds = 0;
};

// Runs a server until the control pipe closes; reports the port first and the
// resource figures last.
[[noreturn]] void ServerProcess(int portOut, int control, int figuresOut) {
  hx::EpollLoop loop;
  hx::THalvex server;
  hx::THalvexNative engine;
  server.SetEngine(&engine);
  server.ConnectProp().SetPort(0);
  server.ConnectProp().SetThreadModel(hx::tmSingleThread);
  server.DBProp().SetUseDB(false);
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

struct ServerChild {
  pid_t pid = -1;
  uint16_t port = 0;
  int control = -1;
  int figures = -1;

  void Start() {
    int portPipe[2], controlPipe[2], figuresPipe[2];
    if (pipe(portPipe) || pipe(controlPipe) || pipe(figuresPipe)) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      close(portPipe[0]);
      close(controlPipe[1]);
      close(figuresPipe[0]);
      ServerProcess(portPipe[1], controlPipe[0], figuresPipe[1]);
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

// A loopback connection with Nagle off; receiveBuffer > 0 sets a small
// receive buffer first (a receiver that stalls sooner).
int Connect(uint16_t port, int receiveBuffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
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

void SendList(int fd, hx::TmList& list) {
  hx::TgStream packet;
  list.SaveToStream(packet);
  SendAll(fd, packet.Memory(), static_cast<size_t>(packet.Size()));
}

// Reads one packet (blocking).
bool ReadList(int fd, hx::TmList& list) {
  uint32_t length = 0;
  if (recv(fd, &length, 4, MSG_WAITALL) != 4) return false;
  hx::TgStream packet;
  packet.SetSize(length);
  std::memcpy(packet.Memory(), &length, 4);
  if (length > 4 && recv(fd, packet.Memory() + 4, length - 4, MSG_WAITALL) != static_cast<ssize_t>(length - 4))
    return false;
  return list.LoadFromStream(packet);
}

int LoggedIn(uint16_t port, const std::string& name, int receiveBuffer = 0) {
  int fd = Connect(port, receiveBuffer);
  hx::TmList login;
  login.AddInteger("ID", 1);
  login.AddString("TYPE", "LOGIN");
  login.AddString("USERNAME", name);
  SendList(fd, login);
  hx::TmList reply;
  if (!ReadList(fd, reply) || reply.GetByteByName("RESULT", 0) != 1) throw std::runtime_error("login");
  return fd;
}

// Waits until the server lists count users.
void WaitListed(int fd, int count) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    hx::TmList request;
    request.AddInteger("ID", 2);
    request.AddString("TYPE", "USERLIST");
    SendList(fd, request);
    hx::TmList reply;
    ReadList(fd, reply);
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
  explicit Receivers(const std::vector<int>& fds) : fds_(fds), framers_(fds.size()) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < fds.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fds[i], &ev);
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
    epoll_event events[64];
    while (!stop_) {
      int n = epoll_wait(epoll_, events, 64, 20);
      for (int e = 0; e < n; ++e) {
        size_t i = events[e].data.u64;
        ssize_t got = recv(fds_[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got <= 0) continue;
        framers_[i].Feed(buffer.data(), static_cast<size_t>(got),
                         [this](const uint8_t* head, size_t size) { OnPacket(head, size); });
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

  std::vector<int> fds_;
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
void SendStamped(int fd, hx::TgStream& packet) {
  uint8_t* p = packet.Memory();
  void* hit = memmem(p, static_cast<size_t>(packet.Size()), kMarker, sizeof kMarker);
  int64_t now = NowNs();
  std::memcpy(static_cast<uint8_t*>(hit) + sizeof kMarker, &now, sizeof now);
  SendAll(fd, p, static_cast<size_t>(packet.Size()));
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

void VoiceScenario(int receivers) {
  ServerChild server;
  server.Start();
  int sender = LoggedIn(server.port, "teacher");
  std::vector<int> fds;
  for (int i = 0; i < receivers; ++i) fds.push_back(LoggedIn(server.port, "s" + std::to_string(i)));
  WaitListed(sender, receivers + 1);
  Receivers rx(fds);
  hx::TmList voice = VoiceMessage();
  hx::TgStream packet;
  voice.SaveToStream(packet);

  // Paced like a real speaker, a little faster: 200 blocks a second for 2 s.
  rx.RecordLatency(true);
  const int paced = 400;
  for (int m = 0; m < paced; ++m) {
    SendStamped(sender, packet);
    std::this_thread::sleep_for(std::chrono::microseconds(5000));
  }
  const int64_t pacedTotal = int64_t{paced} * receivers;
  for (int i = 0; i < 2000 && rx.Packets() < pacedTotal; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  rx.RecordLatency(false);
  std::vector<int64_t> latencies = rx.TakeLatencies();

  // Full speed: as many blocks as the server relays.
  const int burst = receivers >= 200 ? 2000 : 8000;
  const int64_t before = rx.Packets();
  const int64_t start = NowNs();
  for (int m = 0; m < burst; ++m) SendStamped(sender, packet);
  const int64_t expected = before + int64_t{burst} * receivers;
  for (int i = 0; i < 6000 && rx.Packets() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double seconds = static_cast<double>(rx.LastNs() - start) / 1e9;
  const int64_t delivered = rx.Packets() - before;

  close(sender);
  for (int fd : fds) close(fd);
  ServerFigures figures = server.Stop();
  // The relayed packet is the sender's plus the "SENDER"/"COUNTER" items: the
  // same size to within a few bytes; the plain fan-out sends the sender's.
  const double plain = PlainFanOut(receivers, packet, burst);
  const double rate = static_cast<double>(delivered) / seconds;
  std::printf("voice fan-out, %3d receivers: %10.0f deliveries/s (%lld of %lld in %.2f s); plain TCP fan-out "
              "%10.0f/s; ratio %.2f; paced 200/s latency p50 %.0f us, p99 %.0f us; server peak RSS %ld KiB, "
              "CPU %.2f s\n",
              receivers, rate, static_cast<long long>(delivered), static_cast<long long>(int64_t{burst} * receivers),
              seconds, plain, rate / plain, Percentile(latencies, 0.5), Percentile(latencies, 0.99),
              figures.maxRssKb, figures.cpuSeconds);
}

// Voice at the real rate to receivers; with stalled, one more receiver with
// a small receive buffer that reads nothing, its buffers first filled by two
// pictures. Returns the reading receivers' p99 delay in microseconds.
double RealRateVoiceP99(int receivers, bool stalled) {
  ServerChild server;
  server.Start();
  int sender = LoggedIn(server.port, "teacher");
  int stuck = stalled ? LoggedIn(server.port, "stalled", 4096) : -1;
  std::vector<int> fds;
  for (int i = 0; i < receivers; ++i) fds.push_back(LoggedIn(server.port, "s" + std::to_string(i)));
  WaitListed(sender, receivers + 1 + (stalled ? 1 : 0));
  Receivers rx(fds);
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
  const int blocks = 60;  // six seconds of speech
  const int64_t before = rx.Packets();
  for (int m = 0; m < blocks; ++m) {
    SendStamped(sender, packet);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int i = 0; i < 2000 && rx.Packets() < before + int64_t{blocks} * receivers; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  rx.RecordLatency(false);
  std::vector<int64_t> latencies = rx.TakeLatencies();
  const int64_t delivered = rx.Packets() - before;
  close(sender);
  if (stuck >= 0) close(stuck);
  for (int fd : fds) close(fd);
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
  std::atomic<int64_t> done{0};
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

// threaded: the relay asks for "THREADED", so each receiver's own worker
// writes its copy (in parallel) instead of the sender's worker writing all.
void PictureScenario(int receivers, bool threaded) {
  ServerChild server;
  server.Start();
  int sender = LoggedIn(server.port, "teacher");
  std::vector<int> fds;
  for (int i = 0; i < receivers; ++i) fds.push_back(LoggedIn(server.port, "s" + std::to_string(i)));
  WaitListed(sender, receivers + 1);
  Receivers rx(fds);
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
  for (int round = 0; round < 5; ++round) {
    const int64_t before = rx.Packets();
    const int64_t start = NowNs();
    SendAll(sender, packet.Memory(), packetSize);
    for (int i = 0; i < 4000 && rx.Packets() < before + receivers; ++i) {
      peakKb = std::max(peakKb, ProcStatusKb(server.pid, "VmRSS"));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    halvex.push_back(static_cast<double>(rx.LastNs() - start) / 1e9);
    plain.push_back(PlainPush(receivers, packetSize));
  }
  std::sort(halvex.begin(), halvex.end());
  std::sort(plain.begin(), plain.end());
  close(sender);
  for (int fd : fds) close(fd);
  ServerFigures figures = server.Stop();
  std::printf("picture fan-out%s, 1 MiB to %d receivers: last receipt after %.1f ms (median of 5); plain TCP push "
              "%.1f ms; ratio %.2f; server resident memory %ld KiB above idle during the pictures; server peak RSS "
              "%ld KiB, CPU %.2f s\n",
              threaded ? " (THREADED)" : "", receivers, halvex[2] * 1e3, plain[2] * 1e3, halvex[2] / plain[2],
              peakKb - idleKb, figures.maxRssKb, figures.cpuSeconds);
}

}  // namespace

// With no arguments every scenario runs; otherwise only the named ones
// (voice50, voice200, picture, threaded, stalled), in the order given.
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> names(argv + 1, argv + argc);
  if (names.empty()) names = {"voice50", "voice200", "picture", "threaded", "stalled"};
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
