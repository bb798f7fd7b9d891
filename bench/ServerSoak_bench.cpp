// Soak driver for the server engine: one server (this process) against a crowd
// of clients in a second process that connect, log in, relay, ask, ping, go
// silent and leave at random, round after round. After every round it prints
// what the server reports once the crowd has gone (users still listed, open
// connections, parked users, log-ins against OnDisconnect calls), the most
// connections, threads and descriptors of the server process seen during the
// round and its threads, descriptors and resident memory once the crowd has
// gone, so that growth across rounds shows. The clients of the crowd come
// from addresses of their own (127.0.1.x), as the students of a class do.
//
// Then two floods of 1000 connections that send two bytes and never log in,
// from one address and from 100: the peak thread count while they are held,
// the settled count after the log-in deadline has closed them, and how long
// a teacher logging in from an address of its own meanwhile waits for its
// reply ("teacher ms"; the run fails when it is refused).
//
//   ServerSoak_bench [--rounds N] [--seconds S] [--clients C] [--flood N]
//     defaults: 6 rounds of 10 seconds, 200 clients (60 seconds of churn),
//     floods of 1000 connections (0: none)
//
// The server runs with the classroom's settings (tmSingleThread, soSyncLogin,
// soCollectThreadOnDisconnect, swoConnect, ExpectedMaxUsers 50, MaxUsers 1002, the engine's
// log-in deadline and limits) and a 3-second idle time-out, which the
// clients that go silent run into. The exit code is 1 when an invariant
// fails: a user still listed or connected, an OnDisconnect without a log-in,
// a log-in without its OnDisconnect, or a user object never freed. Figures,
// not a unit test; build it with sanitizers to have them watch the run.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Entries of a /proc folder of this process (threads, descriptors).
long CountEntries(const char* folder) {
  long count = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;
}
long ThreadCount() { return CountEntries("/proc/self/task"); }
long DescriptorCount() { return CountEntries("/proc/self/fd") - 1; }  // the folder's own descriptor

// A non-blocking socket from the loopback address source to 127.0.0.1:port;
// -1 when it cannot be made.
int ConnectFrom(const std::string& source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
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
    const size_t index = static_cast<size_t>(&c - clients.data());
    c.fd = ConnectFrom("127.0.1." + std::to_string(index % 250 + 1), port);
    if (c.fd < 0) {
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

// count connections from addresses addresses (127.0.2.x) that send two bytes
// of a packet header and never log in; waits until the server has closed
// every one (or 60 s passed) and prints how many it closed and how long the
// last took.
int RunFlood(uint16_t port, int count, int addresses) {
  std::vector<int> fds;
  const int64_t start = NowMs();
  for (int i = 0; i < count; ++i) {
    int fd = ConnectFrom("127.0.2." + std::to_string(i % addresses + 1), port);
    if (fd >= 0) fds.push_back(fd);
  }
  for (int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 1000);
    (void)::send(fd, "\x10\x00", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  size_t open = fds.size();
  std::vector<bool> closed(fds.size(), false);
  int64_t last = NowMs();
  char byte[256];
  while (open > 0 && NowMs() - start < 60000) {
    std::vector<pollfd> watch;
    std::vector<size_t> index;
    for (size_t i = 0; i < fds.size(); ++i)
      if (!closed[i]) {
        watch.push_back(pollfd{fds[i], POLLIN, 0});
        index.push_back(i);
      }
    ::poll(watch.data(), watch.size(), 100);
    for (size_t k = 0; k < watch.size(); ++k) {
      if (watch[k].revents == 0) continue;
      if (::recv(watch[k].fd, byte, sizeof byte, MSG_DONTWAIT) > 0) continue;
      closed[index[k]] = true;
      --open;
      last = NowMs();
    }
  }
  for (int fd : fds) ::close(fd);
  std::printf("%zu %zu %.1f\n", fds.size(), fds.size() - open, static_cast<double>(last - start) / 1000.0);
  return 0;
}

// A teacher's log-in from an address of its own (127.0.0.3) while a flood
// holds the server's places for connections that have not logged in: the
// milliseconds from connect to the accepting reply, or -1 when it was
// refused or took more than 30 s.
double TeacherLoginMs(uint16_t port) {
  const auto start = Clock::now();
  int fd = ConnectFrom("127.0.0.3", port);
  if (fd < 0) return -1;
  hx::TmList request;
  request.AddInteger("ID", 1);
  request.AddString("TYPE", "LOGIN");
  request.AddString("USERNAME", "admin");
  request.AddString("PASSWORD", "pw");
  hx::TgStream packet;
  request.SaveToStream(packet);
  bool answered = false, accepted = false;
  hx::TByteReader reader;
  reader.OnPacket = [&](void*, std::unique_ptr<hx::TgStream>& reply) {
    hx::TmList list;
    if (!list.LoadFromStream(*reply)) return;
    answered = true;
    accepted = list.GetByteByName("RESULT", 0) == 1;
  };
  size_t sent = 0;
  const auto size = static_cast<size_t>(packet.Size());
  while (!answered && Clock::now() - start < std::chrono::seconds(30)) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if ((p.revents & POLLOUT) && sent < size) {
      ssize_t n = ::send(fd, packet.Memory() + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;  // closed: refused
      reader.Feed(buffer, n);
    }
  }
  ::close(fd);
  if (!accepted) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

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

// The server's most connections, threads and descriptors seen while a child
// process runs.
struct Peaks {
  size_t connections = 0;
  long threads = 0, descriptors = 0;
};

// Runs this program again with args, samples the server's figures every
// 100 ms until it ends and returns its one line of output ("" on failure).
std::string RunChild(const char* self, const std::vector<std::string>& args, hx::THalvexNative& engine,
                     Peaks& peaks) {
  int out[2];
  if (pipe(out) != 0) return std::string();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv{const_cast<char*>(self)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  while (true) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      ssize_t got = read(out[0], buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
    peaks.connections = std::max(peaks.connections, engine.ConnectionCount());
    peaks.threads = std::max(peaks.threads, ThreadCount());
    peaks.descriptors = std::max(peaks.descriptors, DescriptorCount());
  }
  ::close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--flood-crowd") == 0)
    return RunFlood(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc >= 6 && std::strcmp(argv[1], "--crowd") == 0)
    return RunCrowd(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]),
                    static_cast<unsigned>(std::atoi(argv[5])));
  const int rounds = Arg(argc, argv, "--rounds", 6);
  const int seconds = Arg(argc, argv, "--seconds", 10);
  const int count = Arg(argc, argv, "--clients", 200);
  const int flood = Arg(argc, argv, "--flood", 1000);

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
    // The classroom server's limit for its default class of 1000 students.
    server->ConnectProp().SetMaxUsers(1002);
    server->DBProp().SetUseDB(false);
    server->SetExpectedMaxUsers(50);
    server->SetSweepOption(hx::swoConnect);
    server->SetOptions(hx::THxServerOptions{hx::soSyncLogin, hx::soCollectThreadOnDisconnect});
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
  const long idleThreads = ThreadCount(), idleDescriptors = DescriptorCount();
  std::printf("server soak: %d rounds of %d s, %d clients, port %u; at start: resident memory %ld KiB, %ld threads, "
              "%ld descriptors\n",
              rounds, seconds, count, port, baseline, idleThreads, idleDescriptors);
  std::printf("peak: the most during the round; after: once the crowd has gone\n");
  std::printf("%5s %9s %9s %9s %9s %7s %7s %7s %7s %6s | %10s %12s %9s | %13s %10s %12s\n", "round", "connects",
              "logins", "relays", "disconn", "unmatch", "listed", "conns", "parked", "sweeps", "peak conns",
              "peak threads", "peak fds", "after threads", "after fds", "resident KiB");
  std::vector<long> resident;
  for (int round = 1; round <= rounds; ++round) {
    Peaks peaks;
    const std::string text = RunChild(argv[0],
                                      {"--crowd", std::to_string(port), std::to_string(count), std::to_string(seconds),
                                       std::to_string(round * 7919)},
                                      *engine, peaks);
    long connects = 0, logins = 0, relays = 0, closes = 0;
    if (std::sscanf(text.c_str(), "%ld %ld %ld %ld", &connects, &logins, &relays, &closes) != 4) {
      std::printf("round %d: the crowd failed\n", round);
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
    // Workers that were stopped end by themselves; give them a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    resident.push_back(ResidentKb());
    std::printf("%5d %9ld %9ld %9ld %9ld %7ld %7d %7zu %7zu %6ld | %10zu %12ld %9ld | %13ld %10ld %12ld\n", round,
                connects, serverLogins, relays, disconnects, unmatched, server->GetUserCount(true),
                engine->ConnectionCount(), parked, sweeps, peaks.connections, peaks.threads, peaks.descriptors,
                ThreadCount(), DescriptorCount(), resident.back());
    std::fflush(stdout);
    if (!settled || unmatched != 0 || open != 0 || disconnects != serverLogins) ok = false;
  }
  if (flood > 0) {
    // The floods run with the classroom's idle time-out (none), so that it is
    // the log-in deadline that ends them.
    loop->Run([&] { server->ConnectProp().SetIdleTimeout(0); });
    std::printf("floods of %d connections that never log in (log-in deadline %u s, limits %u in all, %u per address)\n",
                flood, server->ConnectProp().LoginTimeout(), server->ConnectProp().MaxPendingLogins(),
                server->ConnectProp().MaxPendingLoginsPerAddress());
    std::printf("%9s %7s %7s %10s %12s %9s %14s %10s %11s\n", "addresses", "opened", "closed", "last s",
                "peak threads", "peak fds", "settled threads", "settled fds", "teacher ms");
    for (int addresses : {1, 100}) {
      const long before = ThreadCount();
      Peaks peaks;
      // Once the flood holds every place, a teacher logs in from an address
      // of its own; how long it waits is the figure that matters to a class.
      double teacherMs = -1;
      std::thread teacher([&] {
        const size_t full = std::min<size_t>(server->ConnectProp().MaxPendingLogins(),
                                             size_t{server->ConnectProp().MaxPendingLoginsPerAddress()} * addresses);
        if (WaitUntil([&] { return engine->ConnectionCount() >= full; }, 20000)) teacherMs = TeacherLoginMs(port);
      });
      const std::string text =
          RunChild(argv[0], {"--flood-crowd", std::to_string(port), std::to_string(flood), std::to_string(addresses)},
                   *engine, peaks);
      teacher.join();
      if (teacherMs < 0) ok = false;
      size_t opened = 0, closed = 0;
      double last = 0;
      if (std::sscanf(text.c_str(), "%zu %zu %lf", &opened, &closed, &last) != 3 || closed != opened) ok = false;
      WaitUntil([&] { return engine->ConnectionCount() == 0; }, 10000);
      // Within a few seconds the threads are back at their level before the flood.
      WaitUntil([&] { return ThreadCount() <= before; }, 5000);
      std::printf("%9d %7zu %7zu %10.1f %12ld %9ld %14ld %10ld %11.1f  (threads before: %ld)\n", addresses, opened,
                  closed, last, peaks.threads, peaks.descriptors, ThreadCount(), DescriptorCount(), teacherMs, before);
      std::fflush(stdout);
    }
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
