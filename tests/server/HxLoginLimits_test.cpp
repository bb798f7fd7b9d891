// Connections that have not logged in: the log-in deadline, the limits in
// total and per peer address with their once-a-minute report, and the
// workers of such connections going back when they close (the thread count
// follows the connections, also through a flood).
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ServerHarness.h"
#include "SingleThread.h"
#include "support/Loopback.h"

namespace hx::test {
namespace {

/// A raw connection that never logs in.
class Silent {
 public:
  /// From source, a loopback address; "::1" connects over IPv6.
  Silent(const char* source, uint16_t port)
      : fd_(std::string(source) == "::1" ? ConnectLoopback6(port) : ConnectLoopbackFrom(port, source)) {}
  ~Silent() { ::close(fd_); }
  Silent(const Silent&) = delete;
  Silent& operator=(const Silent&) = delete;
  /// Two bytes of a packet header that never completes.
  void Dribble() { (void)::send(fd_, "\x10\x00", 2, MSG_NOSIGNAL); }
  /// The server closed the connection within millis.
  bool Closed(int millis = kWaitMillis) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, millis) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
};

/// Threads of this process.
size_t ThreadCount() {
  size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;
}

/// A server with the given log-in deadline and limits whose refusal reports
/// are recorded.
struct Limited {
  Limited(uint32_t timeout, uint32_t total, uint32_t perAddress) {
    h.server->ConnectProp().SetLoginTimeout(timeout);
    h.server->ConnectProp().SetMaxPendingLogins(total);
    h.server->ConnectProp().SetMaxPendingLoginsPerAddress(perAddress);
    h.server->OnConnectionRefused = [this](THalvexBase*, const std::string& address, size_t refused,
                                           const std::string& reason) {
      std::lock_guard<std::mutex> lock(mutex);
      reports.push_back(address + " " + std::to_string(refused) + " " + reason);
    };
    h.server->OnAccept = [this](ThxUser*, bool&) { ++accepted; };
    h.Start();
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
  }
  bool Connections(size_t n) {
    return ServerHarness::WaitFor([&] { return h.engine->ConnectionCount() == n; });
  }

  ServerHarness h;
  std::mutex mutex;
  std::vector<std::string> reports;
  std::atomic<int> accepted{0};
};

// ---- The log-in deadline ----------------------------------------------------------------

TEST(LoginDeadline, ClosesAConnectionThatDoesNotLogInButNotALoggedInOne) {
  Limited s(1, 0, 0);
  Silent idle("127.0.0.1", s.h.port);
  idle.Dribble();
  TestClient user(s.h.port);
  ASSERT_TRUE(user.Login("u", ""));
  EXPECT_TRUE(idle.Closed());
  ASSERT_TRUE(s.Connections(1));
  // Well past the deadline the logged-in user is still served.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  user.SendPing();
  EXPECT_NE(nullptr, user.ReadPacket());
}

TEST(LoginDeadline, NoDeadlineAndUnboundStreamsAreNotClosed) {
  // 0: no deadline. An unbound-stream server logs its connections in at
  // accept; without AutoLoggedin they never count as logged in, and the
  // deadline still leaves them alone.
  Limited none(0, 0, 0);
  Limited unbound(1, 0, 0);
  unbound.h.Stop();
  unbound.h.server->UnBoundOptions().SetEnabled(true);
  unbound.h.server->UnBoundOptions().SetAutoLoggedin(false);
  unbound.h.Start();
  Silent a("127.0.0.1", none.h.port);
  Silent b("127.0.0.1", unbound.h.port);
  ASSERT_TRUE(none.Connections(1));
  ASSERT_TRUE(unbound.Connections(1));
  EXPECT_FALSE(a.Closed(2500));
  EXPECT_FALSE(b.Closed(10));
  EXPECT_EQ(1u, none.h.engine->ConnectionCount());
  EXPECT_EQ(1u, unbound.h.engine->ConnectionCount());
}

// ---- The limits ------------------------------------------------------------------------------

TEST(PendingLoginLimits, ANewConnectionBeyondTheAddressLimitIsClosedAtOnceAndReportedOncePerAddress) {
  Limited s(0, 0, 2);
  Silent a1("127.0.0.1", s.h.port), a2("127.0.0.1", s.h.port);
  Silent b1("127.0.0.2", s.h.port);
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return s.accepted.load() == 3; }));
  const int accepted = s.accepted.load();

  Silent a3("127.0.0.1", s.h.port), a4("127.0.0.1", s.h.port);
  EXPECT_TRUE(a3.Closed());
  EXPECT_TRUE(a4.Closed());
  EXPECT_EQ(3u, s.h.engine->ConnectionCount());
  EXPECT_EQ(accepted, s.accepted.load()) << "nothing is set up for a refused connection";
  // The report follows the close; the second refusal stays unreported.
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return !s.Reports().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::string> reports = s.Reports();
  ASSERT_EQ(1u, reports.size()) << "one report per address, not per connection: " << ::testing::PrintToString(reports);
  EXPECT_NE(std::string::npos, reports[0].find("127.0.0.1 1 ")) << reports[0];
  EXPECT_NE(std::string::npos, reports[0].find("from this address")) << reports[0];
  EXPECT_FALSE(a1.Closed(10));
  EXPECT_FALSE(b1.Closed(10));
}

// An IPv6 peer is limited as an IPv4 one is, by its own key: its IPv4
// neighbours keep their places.
TEST(PendingLoginLimits, AnIPv6PeerIsLimitedByItsAddress) {
  Limited s(0, 0, 2);
  Silent a1("::1", s.h.port), a2("::1", s.h.port);
  Silent b1("127.0.0.1", s.h.port);
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return s.accepted.load() == 3; }));
  Silent a3("::1", s.h.port);
  EXPECT_TRUE(a3.Closed());
  Silent b2("127.0.0.1", s.h.port);
  EXPECT_FALSE(b2.Closed(100));
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return !s.Reports().empty(); }));
  const std::vector<std::string> reports = s.Reports();
  ASSERT_EQ(1u, reports.size()) << ::testing::PrintToString(reports);
  EXPECT_EQ(0u, reports[0].rfind("::1 1 ", 0)) << reports[0];
  EXPECT_FALSE(a1.Closed(10));
}

// At the total limit a newcomer is let in and the address that holds the
// most waiting connections gives up its oldest one.
TEST(PendingLoginLimits, AtTheTotalLimitTheBusiestAddressMakesRoom) {
  Limited s(0, 4, 0);
  Silent a1("127.0.0.1", s.h.port), a2("127.0.0.1", s.h.port), a3("127.0.0.1", s.h.port);
  Silent b1("127.0.0.2", s.h.port);
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return s.accepted.load() == 4; }));

  Silent c1("127.0.0.3", s.h.port);
  EXPECT_TRUE(a1.Closed()) << "the oldest of the address holding three";
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return s.accepted.load() == 5; }));
  Silent c2("127.0.0.3", s.h.port);
  EXPECT_TRUE(a2.Closed());
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return s.accepted.load() == 6; }));
  // Now .1, .2 and .3 hold one, one and two: .3 gives up its oldest.
  Silent c3("127.0.0.3", s.h.port);
  EXPECT_TRUE(c1.Closed());
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return s.accepted.load() == 7; }));
  for (Silent* open : {&a3, &b1, &c2, &c3}) EXPECT_FALSE(open->Closed(10));
  EXPECT_TRUE(s.Connections(4));

  ASSERT_TRUE(ServerHarness::WaitFor([&] { return s.Reports().size() >= 2; }));
  std::vector<std::string> reports = s.Reports();
  ASSERT_EQ(2u, reports.size()) << ::testing::PrintToString(reports);
  EXPECT_EQ(0u, reports[0].find("127.0.0.1 1 closed to make room: 4 connections have not logged in (limit 4)"))
      << reports[0];
  EXPECT_EQ(0u, reports[1].find("127.0.0.3 1 closed to make room")) << reports[1];
}

TEST(PendingLoginLimits, LoggedInAndClosedConnectionsLeaveRoom) {
  Limited s(0, 0, 2);
  TestClient first(s.h.port);
  Silent second("127.0.0.1", s.h.port);
  ASSERT_TRUE(s.Connections(2));
  {
    Silent refused("127.0.0.1", s.h.port);
    EXPECT_TRUE(refused.Closed());
  }
  // A log-in frees its place at once.
  ASSERT_TRUE(first.Login("u", ""));
  Silent third("127.0.0.1", s.h.port);
  EXPECT_FALSE(third.Closed(300));
  ASSERT_TRUE(s.Connections(3));
  {
    Silent refused("127.0.0.1", s.h.port);
    EXPECT_TRUE(refused.Closed());
  }
}

TEST(PendingLoginLimits, AClosedPendingConnectionFreesItsPlace) {
  Limited s(0, 0, 1);
  {
    Silent first("127.0.0.1", s.h.port);
    ASSERT_TRUE(s.Connections(1));
  }
  ASSERT_TRUE(s.Connections(0));
  Silent next("127.0.0.1", s.h.port);
  EXPECT_FALSE(next.Closed(300));
  EXPECT_TRUE(s.Reports().empty());
}

// ---- Threads follow the connections ---------------------------------------------------------

// 1 000 connections that never log in, from one address, while a teacher and
// students from another log in and are served. The connections beyond the
// per-address limit close at once, the rest at the deadline; their workers
// go back as they close, so the thread count returns to its level before
// the flood (plus at most the small reuse pool).
TEST(Flood, ConnectionsThatNeverLogInCostNoLastingThreads) {
  struct PoolMax {
    int saved = SingleWorkPoolMax.load();
    ~PoolMax() { SingleWorkPoolMax = saved; }
  } restore;
  SingleWorkPoolMax = 2;  // read when the server's work manager is made
  Limited s(1, 64, 16);
  TestClient teacher(s.h.port);
  ASSERT_TRUE(teacher.Login("admin", ""));
  const size_t idle = ThreadCount();

  std::vector<std::unique_ptr<Silent>> flood;
  size_t peak = idle;
  for (int i = 0; i < 1000; ++i) {
    flood.push_back(std::make_unique<Silent>("127.0.0.2", s.h.port));
    flood.back()->Dribble();
    if (i % 100 == 0) peak = std::max(peak, ThreadCount());
  }
  std::vector<std::unique_ptr<TestClient>> students;
  for (int i = 0; i < 5; ++i) {
    students.push_back(std::make_unique<TestClient>(s.h.port));
    ASSERT_TRUE(students.back()->Login("student" + std::to_string(i), ""));
  }
  teacher.SendPing();
  EXPECT_NE(nullptr, teacher.ReadPacket());
  peak = std::max(peak, ThreadCount());
  EXPECT_LE(peak, idle + 16 + 5 + 4) << "a worker per pending connection at most, within the limit";

  size_t closed = 0;
  for (auto& c : flood) closed += c->Closed() ? 1 : 0;
  EXPECT_EQ(1000u, closed);
  ASSERT_TRUE(s.Connections(6));
  // The students' workers are still there; the flood's are gone.
  EXPECT_TRUE(ServerHarness::WaitFor([&] { return ThreadCount() <= idle + 5 + 2; }))
      << ThreadCount() << " threads, " << idle << " before the flood";
  ASSERT_TRUE(ServerHarness::WaitFor([&] { return !s.Reports().empty(); }));
  std::vector<std::string> reports = s.Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_NE(std::string::npos, reports[0].find("127.0.0.2 1 ")) << reports[0];
}

// A crowd of 100 addresses that never logs in and keeps renewing itself (up
// to 1000 connections open, ten from each address, the oldest closed as new
// ones come), with the default limits (64 in all, 16 per address). A teacher
// logging in from an address of its own meanwhile is served at once: the
// crowd makes room for it instead of keeping it out until the log-in deadline
// (30 s here) frees places.
TEST(Flood, ManyAddressesDoNotKeepANewcomerOut) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  Limited s(30, 64, 16);
  std::atomic<bool> stop{false};
  std::atomic<long> opened{0};
  std::thread crowd([&] {
    std::deque<std::unique_ptr<Silent>> open;
    for (long i = 0; !stop; ++i) {
      // As fast as the server takes them, but no faster: beyond that the
      // connections would only wait in the system's accept queue, where the
      // teacher waits behind them whatever the server does (on a slow build,
      // under ThreadSanitizer, for longer than the test waits).
      while (!stop && opened.load() - s.accepted.load() > 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const std::string source = "127.0.1." + std::to_string(1 + i % 100);
      try {
        open.push_back(std::make_unique<Silent>(source.c_str(), s.h.port));
      } catch (const std::exception&) {
        continue;  // the backlog is full for a moment
      }
      open.back()->Dribble();
      if (open.size() > 1000) open.pop_front();
      ++opened;
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop = true;
      thread.join();
    }
  } join{stop, crowd};

  ASSERT_TRUE(ServerHarness::WaitFor([&] { return s.h.engine->ConnectionCount() >= 64; }));
  for (int round = 0; round < 2; ++round) {
    const long before = opened.load();
    const auto start = std::chrono::steady_clock::now();
    TestClient teacher(s.h.port, "127.0.0.3");
    ASSERT_TRUE(teacher.Login("admin", "")) << "round " << round;
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the log-in deadline is 30 s";
    EXPECT_GT(opened.load(), before) << "the crowd went on meanwhile";
  }
  EXPECT_FALSE(s.Reports().empty());
}

}  // namespace
}  // namespace hx::test
