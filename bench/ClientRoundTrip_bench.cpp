// Round trips of SendClientMsgWait against our server engine on loopback
// (1 client, then 50 clients in parallel), beside a plain TCP echo of the
// same request bytes in the same run. Prints round trips per second, the
// median and 99th-percentile latency, and the ratio echo / request.
//
// The server runs as a process of its own (ClientRoundTripPeer), as it would
// in use. Each client is a TRequest in blocking mode on a thread of its own;
// the main thread runs the message loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ClientNative.h"
#include "EpollLoop.h"
#include "HxList.h"
#include "HxRequest.h"

namespace {

using Clock = std::chrono::steady_clock;

// Used both for the payload each request sends and for RequestBytes(), so the TCP echo moves
// exactly the bytes of one request packet.
constexpr int kPayloadBytes = 100;

// One run's result: round trips per second and the median and 99th-percentile latency in
// microseconds. count is the number of latencies recorded, and a failed round trip still records
// one.
struct Figures {
  double perSecond = 0;
  double p50Us = 0;
  double p99Us = 0;
  size_t count = 0;
};

// Sorts the caller's vector in place. With no latencies or a non-positive duration, only count is
// set and the rest stays 0.
Figures Summarize(std::vector<double>& latencies, double seconds) {
  Figures f;
  f.count = latencies.size();
  if (latencies.empty() || seconds <= 0) return f;
  std::sort(latencies.begin(), latencies.end());
  f.perSecond = static_cast<double>(latencies.size()) / seconds;
  f.p50Us = latencies[latencies.size() / 2];
  // The min keeps the index inside the vector. With 5000 samples this picks index 4950, with 50
  // samples index 49, and with 1 sample index 0, the same as p50.
  f.p99Us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  return f;
}

// ---- The peer server process ------------------------------------------------------------------

class Peer {
 public:
  // The child's standard input is the in pipe, which carries no data: closing its write end is
  // what stops the peer. The out pipe carries only the "PORT n" line. The descriptors are
  // close-on-exec so the child keeps only the ones that dup2 places on 0 and 1.
  Peer() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // In the child, exit code 127 is reached only if execl fails. The parent then reads
    // end-of-file, gets an empty line and throws below.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(LUMORA_ROUND_TRIP_PEER, LUMORA_ROUND_TRIP_PEER, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Kept open for the Peer's lifetime, since the peer runs until its standard input closes.
    to_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // rfind at position 0 tests for the prefix. The port follows the 5 characters of "PORT ".
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("peer did not start");
    port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }
  // Closing to_ signals end-of-file to the peer. The loop then polls for its exit up to 2000 × 10
  // ms = 20 s, and only after that does the process get SIGKILL and a blocking wait.
  ~Peer() {
    ::close(to_);
    int status;
    for (int i = 0; i < 2000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  uint16_t port_ = 0;
};

// ---- Requests ---------------------------------------------------------------------------------

Figures RunRequests(uint16_t port, int clients, int perClient) {
  // latencies is shared by all client threads and written only under m.
  std::vector<double> latencies;
  std::mutex m;
  std::atomic<int> finished{0};
  // ready and go form a start barrier: every client connects first, then all begin sending at
  // once.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  Clock::time_point start, end;
  std::vector<std::thread> threads;
  // Built once and only read by the threads.
  const hx::Variant payload(std::string(kPayloadBytes, 'v'));
  for (int i = 0; i < clients; ++i) {
    // Each client has its own engine and request. i is copied so each thread logs in under its own
    // user name.
    threads.emplace_back([&, i] {
      hx::TClientNative engine;
      auto request = std::make_unique<hx::TRequest>();
      request->SetClientEngine(&engine);
      request->ConnectProp().SetHost("127.0.0.1");
      request->ConnectProp().SetPort(port);
      request->ConnectProp().SetUserName("bench" + std::to_string(i));
      request->SetTimeOut(30);
      // Connecting happens before the barrier, so connect time is never part of a latency.
      const bool connected = request->Connect(false);
      // Counted even when the connect failed, otherwise the main thread would wait forever. A
      // failed client adds one failure and no latencies.
      ++ready;
      while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::vector<double> mine;
      mine.reserve(static_cast<size_t>(perClient));
      if (connected) {
        hx::Variant result;
        for (int k = 0; k < perClient; ++k) {
          const auto t0 = Clock::now();
          // A failed round trip still pushes its time, so failures show in the figures as well as
          // in the printed count.
          if (!request->SendClientMsgWait("echo", payload, result)) ++failures;
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      } else {
        ++failures;
      }
      {
        // Each thread merges its local vector once, so the lock is taken only once per client.
        std::lock_guard lock(m);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      }
      ++finished;
      request.reset();
    });
  }
  // The main thread runs the loop that delivers the connect events.
  while (ready.load() < clients) hx::ProcessMainThreadMessages(std::chrono::milliseconds(5));
  // The clock starts only after all clients are connected and stops once the last one finishes.
  // The loop's 5 ms slices and the 1 ms spin bound how much idle time is added.
  start = Clock::now();
  go = true;
  while (finished.load() < clients) hx::ProcessMainThreadMessages(std::chrono::milliseconds(5));
  end = Clock::now();
  for (auto& t : threads) t.join();
  if (failures.load() > 0) std::printf("  (%d failed round trips)\n", failures.load());
  return Summarize(latencies, std::chrono::duration<double>(end - start).count());
}

// ---- Plain TCP echo ---------------------------------------------------------------------------

class EchoServer {
 public:
  // The address is zeroed, so sin_port is 0 and the kernel picks a free loopback port; getsockname
  // reads it back.
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 128);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The 50 ms poll timeout lets the acceptor notice stop_ within about 50 ms.
    acceptor_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(m_);
        conns_.emplace_back([c] {
          char buffer[65536];
          for (;;) {
            ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
              ssize_t w = ::send(c, buffer + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
              if (w <= 0) break;
              off += w;
            }
          }
          ::close(c);
        });
      }
    });
  }
  // The acceptor is stopped first so conns_ no longer grows while it is being joined. Connection
  // threads end only when their clients close, which RunEcho does.
  ~EchoServer() {
    stop_ = true;
    acceptor_.join();
    ::close(fd_);
    std::lock_guard lock(m_);
    for (auto& t : conns_) t.join();
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<std::thread> conns_;
};

// The bytes of one request as the request sends them.
std::vector<uint8_t> RequestBytes() {
  // The same fields and payload a request carries, serialized the same way, so the echo moves a
  // packet of identical size.
  hx::TmList list;
  list.AddInteger("ID", 12345);
  list.AddString("COMMAND", "echo");
  list.AddString("TYPE", "CLIENTMSG");
  list.AddVariant("DATA", hx::Variant(std::string(kPayloadBytes, 'v')));
  hx::TMemoryStream s;
  list.SaveToStream(s);
  return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
}

// Unlike RunRequests, this needs no message pump: plain blocking sockets on each thread.
Figures RunEcho(uint16_t port, int clients, int perClient) {
  const std::vector<uint8_t> bytes = RequestBytes();
  std::vector<double> latencies;
  std::mutex m;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++ready;
      while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::vector<double> mine;
      std::vector<uint8_t> back(bytes.size());
      for (int k = 0; k < perClient; ++k) {
        const auto t0 = Clock::now();
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // One round trip means reading back as many bytes as were sent. A close or error ends the
        // wait early and still records a time.
        size_t got = 0;
        while (got < back.size()) {
          ssize_t n = ::recv(fd, back.data() + got, back.size() - got, 0);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      ::close(fd);
      std::lock_guard lock(m);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = Clock::now();
  go = true;
  // The end time is taken after the joins, so thread teardown falls inside this duration.
  for (auto& t : threads) t.join();
  return Summarize(latencies, std::chrono::duration<double>(Clock::now() - start).count());
}

void Print(const char* what, int clients, const Figures& f) {
  std::printf("%-22s %3d clients  %9.0f round trips/s  p50 %8.1f us  p99 %8.1f us  (%zu)\n", what, clients,
              f.perSecond, f.p50Us, f.p99Us, f.count);
}

}  // namespace

int main() {
  hx::EpollLoop loop;
  Peer peer;
  EchoServer echo;
  std::printf("SendClientMsgWait (%d-byte payload, %zu-byte request packet) against our server, beside a TCP echo\n",
              kPayloadBytes, RequestBytes().size());
  struct Round {
    int clients;
    int perClient;
  };
  // Each measured round is 5000 round trips (1 × 5000 or 50 × 400).
  for (const Round& r : {Round{1, 5000}, Round{50, 400}}) {
    // Warm up connections and caches, then measure.
    RunRequests(peer.Port(), r.clients, 50);
    const Figures halvex = RunRequests(peer.Port(), r.clients, r.perClient);
    RunEcho(echo.Port(), r.clients, 50);
    const Figures plain = RunEcho(echo.Port(), r.clients, r.perClient);
    Print("request", r.clients, halvex);
    Print("tcp echo", r.clients, plain);
    // Throughput is given as echo/request and latency as request/echo, so values above 1 mean the
    // request path is slower than plain TCP.
    if (halvex.perSecond > 0 && halvex.p50Us > 0) {
      std::printf("%-22s %3d clients  throughput echo/request x%.2f, latency request/echo p50 x%.2f p99 x%.2f\n", "ratio", r.clients,
                  plain.perSecond / halvex.perSecond, halvex.p50Us / plain.p50Us, halvex.p99Us / plain.p99Us);
    }
  }
  return 0;
}
