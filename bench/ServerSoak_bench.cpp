// Soak driver for the server engine: one server (this process) against a crowd
// of clients in a second process that connect, log in, relay, ask, ping, go
// silent and leave at random, round after round. After every round it prints
// what the server reports once the crowd has gone (users still listed, open
// connections, parked users, log-ins against OnDisconnect calls) and the
// server process's resident memory, so that growth across rounds shows.
//
//   ServerSoak_bench [--rounds N] [--seconds S] [--clients C]
//     defaults: 6 rounds of 10 seconds, 200 clients (60 seconds of churn)
//
// The server runs with the classroom's settings (tmSingleThread, soSyncLogin,
// swoConnect, ExpectedMaxUsers 50) and a 3-second idle time-out, which the
// clients that go silent run into. The exit code is 1 when an invariant
// fails: a user still listed or connected, an OnDisconnect without a log-in,
// a log-in without its OnDisconnect, or a user object never freed. Figures,
// not a unit test; build it with sanitizers to have them watch the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EpollLoop.h"
#include "HalvexBase.h"
#include "HalvexNative.h"
#include "HxList.h"
#include "HxPacket.h"
#include "HxReader.h"
#include "HxUserBase.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

long ResidentKb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// ---- The crowd (second process) --------------------------------------------------------

std::string Packet(hx::TmList& list) {
  hx::TgStream packet;
  list.SaveToStream(packet);
  return std::string(reinterpret_cast<const char*>(packet.Memory()), static_cast<size_t>(packet.Size()));
}

struct Crowd {
  enum class State { Off, Connecting, LoggingIn, Ready, Silent };
  struct Client {
    int fd = -1;
    State state = State::Off;
    int64_t next = 0;  // time of the next step
    std::string out;   // bytes waiting to be written
    std::unique_ptr<hx::TByteReader> reader;
    bool answered = false;
  };

  Crowd(uint16_t port, int count, unsigned seed) : port(port), clients(count), random(seed) {}

  int Pick(int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); }

  void Close(Client& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.state = State::Off;
    c.out.clear();
    c.reader.reset();
    c.next = NowMs() + Pick(0, 200);
    ++closes;
  }

  void Connect(Client& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
      Close(c);
      return;
    }
    c.state = State::Connecting;
    c.answered = false;
    c.reader = std::make_unique<hx::TByteReader>();
    c.reader->OnPacket = [&c](void*, std::unique_ptr<hx::TgStream>&) { c.answered = true; };
    ++connects;
  }

  // One random step of a client that is logged in.
  void Act(Client& c, size_t index) {
    const int dice = Pick(0, 99);
    hx::TmList list;
    list.AddInteger("ID", Pick(1, 1000000));
    if (dice < 35) {
      // A voice-sized relay to a few named users, answered.
      list.AddString("TYPE", "BROADCAST");
      list.AddString("USERS", "u" + std::to_string(Pick(0, static_cast<int>(clients.size()) - 1)) + ", u" +
                                  std::to_string(Pick(0, static_cast<int>(clients.size()) - 1)));
      list.AddString("COMMAND", "VOC");
      list.AddVariant("DATA", hx::Variant::ByteArray(std::vector<uint8_t>(400, 0x80)));
      ++relays;
    } else if (dice < 42) {
      // To everybody else, without an answer.
      list.AddString("TYPE", "BROADCAST");
      list.AddString("COMMAND", "HELLO");
      list.AddByte("NORESULT", 1);
      list.AddVariant("DATA", hx::Variant("hi"));
      ++relays;
    } else if (dice < 62) {
      list.AddString("TYPE", "CLIENTMSG");
      list.AddString("COMMAND", "ECHO");
      list.AddVariant("DATA", hx::Variant(static_cast<int32_t>(index)));
    } else if (dice < 72) {
      hx::TgStream ping;
      hx::BuildPingPacket(ping);
      c.out.append(reinterpret_cast<const char*>(ping.Memory()), static_cast<size_t>(ping.Size()));
      return;
    } else if (dice < 82) {
      list.AddString("TYPE", "USERLIST");
    } else if (dice < 88) {
      list.AddString("TYPE", "NOSUCHCOMMAND");
    } else if (dice < 91) {
      // Leaves in the middle of a packet.
      list.AddString("TYPE", "CLIENTMSG");
      std::string half = Packet(list);
      c.out.append(half.substr(0, half.size() / 2));
      Flush(c);
      Close(c);
      return;
    } else if (dice < 92) {
      c.state = State::Silent;  // the idle time-out ends it
      return;
    } else {
      Close(c);
      return;
    }
    c.out += Packet(list);
  }

  void Step(Client& c, size_t index) {
    switch (c.state) {
      case State::Off:
        Connect(c);
        break;
      case State::Connecting:
      case State::LoggingIn:
      case State::Silent:
        break;
      case State::Ready:
        if (c.out.size() < 256 * 1024) Act(c, index);
        c.next = NowMs() + Pick(20, 250);
        break;
    }
  }

  void Flush(Client& c) {
    while (!c.out.empty() && c.fd >= 0) {
      ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out.erase(0, static_cast<size_t>(n));
      } else {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        Close(c);
        return;
      }
    }
  }

  // The connection is up: log in, or misbehave now and then.
  void Connected(Client& c, size_t index) {
    const int dice = Pick(0, 99);
    if (dice < 5) {
      Close(c);  // leaves without a word
      return;
    }
    hx::TmList first;
    first.AddInteger("ID", 1);
    if (dice < 10) {
      first.AddString("TYPE", "CLIENTMSG");  // not logged in: the server closes
    } else {
      first.AddString("TYPE", "LOGIN");
      first.AddString("USERNAME", "u" + std::to_string(index));
      first.AddString("PASSWORD", "pw");
      ++logins;
    }
    c.out += Packet(first);
    c.state = State::LoggingIn;
    Flush(c);
  }

  void Run(int seconds) {
    const int64_t end = NowMs() + seconds * 1000L;
    std::vector<pollfd> fds(clients.size());
    std::vector<char> buffer(65536);
    while (NowMs() < end) {
      const int64_t now = NowMs();
      for (size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        if (c.next <= now) Step(c, i);
        fds[i].fd = c.fd;
        fds[i].events = static_cast<short>(POLLIN | (c.state == State::Connecting || !c.out.empty() ? POLLOUT : 0));
        fds[i].revents = 0;
      }
      ::poll(fds.data(), fds.size(), 5);
      for (size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        if (c.fd < 0 || fds[i].fd != c.fd || fds[i].revents == 0) continue;
        if (c.state == State::Connecting && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) {
          int error = 0;
          socklen_t len = sizeof error;
          ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
          if (error != 0) {
            Close(c);
            continue;
          }
          Connected(c, i);
          continue;
        }
        if (fds[i].revents & POLLIN) {
          // Every socket is drained, so the server never waits on a full one.
          ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            Close(c);
            continue;
          }
          if (n > 0 && !c.reader->Feed(reinterpret_cast<const uint8_t*>(buffer.data()), n)) {
            Close(c);
            continue;
          }
          if (c.state == State::LoggingIn && c.answered) {
            c.state = State::Ready;
            c.next = NowMs() + Pick(0, 100);
          }
        }
        if (fds[i].revents & (POLLERR | POLLHUP)) {
          Close(c);
          continue;
        }
        if (fds[i].revents & POLLOUT) Flush(c);
      }
    }
    for (Client& c : clients)
      if (c.fd >= 0) ::close(c.fd);
  }

  uint16_t port;
  std::vector<Client> clients;
  std::mt19937 random;
  long connects = 0, closes = 0, logins = 0, relays = 0;
};

int RunCrowd(uint16_t port, int count, int seconds, unsigned seed) {
  Crowd crowd(port, count, seed);
  crowd.Run(seconds);
  std::printf("%ld %ld %ld %ld\n", crowd.connects, crowd.logins, crowd.relays, crowd.closes);
  return 0;
}

// ---- The server (this process) ----------------------------------------------------------------

std::atomic<long> gUsersCreated{0}, gUsersFreed{0};

class TSoakUser : public hx::ThxUser {
 public:
  TSoakUser(hx::THalvexBase* server, std::shared_ptr<hx::THxConnection> connection)
      : ThxUser(server, std::move(connection)) {
    ++gUsersCreated;
  }
  ~TSoakUser() override { ++gUsersFreed; }
};

// The message loop on a thread of its own; that thread is the main thread.
class LoopThread {
 public:
  LoopThread() {
    thread_ = std::thread([this] {
      hx::EpollLoop loop;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        loop_ = &loop;
      }
      ready_.notify_all();
      loop.Run();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return loop_ != nullptr; });
  }
  ~LoopThread() {
    loop_->Invoke([this] { loop_->Stop(); });
    thread_.join();
  }
  void Run(const std::function<void()>& f) { loop_->Invoke(f); }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  hx::MainLoop* loop_ = nullptr;
  std::thread thread_;
};

struct Ledger {
  std::mutex lock;
  std::set<const hx::ThxUser*> loggedIn;
  long logins = 0, disconnects = 0, unmatched = 0, sweeps = 0;
};

bool WaitUntil(const std::function<bool()>& cond, int millis) {
  const int64_t end = NowMs() + millis;
  while (!cond()) {
    if (NowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int Arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "--crowd") == 0)
    return RunCrowd(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]),
                    static_cast<unsigned>(std::atoi(argv[5])));
  const int rounds = Arg(argc, argv, "--rounds", 6);
  const int seconds = Arg(argc, argv, "--seconds", 10);
  const int count = Arg(argc, argv, "--clients", 200);

  auto loop = std::make_unique<LoopThread>();
  std::unique_ptr<hx::THalvex> server;
  std::unique_ptr<hx::THalvexNative> engine;
  Ledger ledger;
  loop->Run([&] {
    server = std::make_unique<hx::THalvex>();
    engine = std::make_unique<hx::THalvexNative>();
    server->SetEngine(engine.get());
    server->ConnectProp().SetPort(0);
    server->ConnectProp().SetThreadModel(hx::tmSingleThread);
    server->ConnectProp().SetIdleTimeout(3);
    server->DBProp().SetUseDB(false);
    server->SetExpectedMaxUsers(50);
    server->SetSweepOption(hx::swoConnect);
    server->SetUserClass([](hx::THalvexBase* s, std::shared_ptr<hx::THxConnection> connection) {
      return std::make_shared<TSoakUser>(s, std::move(connection));
    });
    server->OnUserLogin = [&](hx::THalvexBase*, hx::ThxUser* user, const std::string&, const std::string& password,
                              hx::ThxParams*, hx::ThxParams*, bool&, bool& accept) {
      accept = password == "pw";
      if (!accept) return;
      std::lock_guard<std::mutex> lock(ledger.lock);
      ++ledger.logins;
      ledger.loggedIn.insert(user);
    };
    server->OnDisconnect = [&](hx::THalvexBase*, hx::ThxUser* user) {
      std::lock_guard<std::mutex> lock(ledger.lock);
      ++ledger.disconnects;
      if (ledger.loggedIn.erase(user) == 0) ++ledger.unmatched;
    };
    server->OnClientMsg = [](hx::THalvexBase*, hx::ThxUser*, const std::string&, const hx::Variant& params,
                             hx::Variant& result, bool& ok) {
      result = params;
      ok = true;
    };
    server->OnSweep = [&](hx::THalvexBase*) {
      std::lock_guard<std::mutex> lock(ledger.lock);
      ++ledger.sweeps;
    };
    server->SetActive(true);
  });
  const uint16_t port = engine->BoundPort();
  bool ok = true;
  const long baseline = ResidentKb();
  std::printf("server soak: %d rounds of %d s, %d clients, port %u; resident memory at start %ld KiB\n", rounds,
              seconds, count, port, baseline);
  std::printf("%5s %9s %9s %9s %9s %7s %7s %7s %7s %9s %12s\n", "round", "connects", "logins", "relays", "disconn",
              "unmatch", "listed", "conns", "parked", "sweeps", "resident KiB");
  std::vector<long> resident;
  for (int round = 1; round <= rounds; ++round) {
    int out[2];
    if (pipe(out) != 0) return 2;
    const std::string portText = std::to_string(port), countText = std::to_string(count),
                      secondsText = std::to_string(seconds), seedText = std::to_string(round * 7919);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      execl("/proc/self/exe", argv[0], "--crowd", portText.c_str(), countText.c_str(), secondsText.c_str(),
            seedText.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(out[1]);
    char text[256] = {};
    ssize_t got = read(out[0], text, sizeof text - 1);
    ::close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    long connects = 0, logins = 0, relays = 0, closes = 0;
    if (got <= 0 || std::sscanf(text, "%ld %ld %ld %ld", &connects, &logins, &relays, &closes) != 4 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("round %d: the crowd failed (status %d)\n", round, status);
      ok = false;
    }
    // The crowd is gone: every connection ends, every log-in is reported.
    const bool settled = WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(ledger.lock);
          return engine->ConnectionCount() == 0 && server->GetUserCount(true) == 0 && ledger.loggedIn.empty();
        },
        30000);
    long serverLogins, disconnects, unmatched, sweeps;
    size_t open;
    {
      std::lock_guard<std::mutex> lock(ledger.lock);
      serverLogins = ledger.logins;
      disconnects = ledger.disconnects;
      unmatched = ledger.unmatched;
      sweeps = ledger.sweeps;
      open = ledger.loggedIn.size();
    }
    const size_t parked = server->Released().Count() + server->Released().StagedCount();
    resident.push_back(ResidentKb());
    std::printf("%5d %9ld %9ld %9ld %9ld %7ld %7d %7zu %7zu %9ld %12ld\n", round, connects, serverLogins, relays,
                disconnects, unmatched, server->GetUserCount(true), engine->ConnectionCount(), parked, sweeps,
                resident.back());
    std::fflush(stdout);
    if (!settled || unmatched != 0 || open != 0 || disconnects != serverLogins) ok = false;
  }
  loop->Run([&] {
    server.reset();
    engine.reset();
  });
  loop.reset();
  const long created = gUsersCreated.load(), freed = gUsersFreed.load();
  std::printf("user objects created %ld, freed %ld; resident memory after the server went %ld KiB\n", created, freed,
              ResidentKb());
  if (created != freed) ok = false;
  if (resident.size() >= 2) {
    // The first round warms up (thread stacks, reuse pools, allocator arenas);
    // growth is measured from the second.
    const long growth = resident.back() - resident[1];
    std::printf("resident memory: round 2 %ld KiB, last round %ld KiB, growth %+ld KiB\n", resident[1],
                resident.back(), growth);
  }
  std::printf("%s\n", ok ? "soak: every invariant held" : "soak: an invariant FAILED");
  return ok ? 0 : 1;
}
