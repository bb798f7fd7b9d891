// What a student with a script costs the class: the server program (headless,
// plain channels, on ports the system picks) against one flood at a time,
// each from loopback addresses of its own, and after each flood the figures
// the teacher lives with: the server's threads and resident memory (now and
// at its highest), whether the teacher's connection was cut, and how long a
// teacher who logs in then waits for the reply.
//
//   names      nine log-ins under 2 000 000-byte names that stay logged in
//   questions  twelve 2 MB questions in a second while the teacher listens
//   logins     1 000 log-ins from one address that stay logged in
//   startover  a student asks for the whole live screen 202 times in 5 s
//              while the teacher shows a 1920 x 1080 screen
//   keyupdate  TLS KeyUpdate records, each with a byte of data, from a peer
//              that never reads (the server with encryption on)
//
//   HostileStudent_bench [--program PATH] [scenario ...]
//     --program: another build of the server program (to compare one from
//     before a change); default the one built beside this driver. Without
//     scenarios, all of them.
//
// Figures, not a test: each scenario prints one line of a table.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace lumora::bench {
const char* gProgram = LUMORA_BUILT_PROGRAM;
}
#define LUMORA_PROGRAM lumora::bench::gProgram

#include "Classroom.h"
#include "HxTls.h"
#include "LiveScreen.h"
#include "classroom/ServerProcess.h"
#include "support/KeyUpdatePeer.h"
#include "support/TlsLoopback.h"

namespace lumora::bench {
namespace {

using test::ClassroomClient;
using test::kClassPassword;
using test::Ports;
using test::Program;
using test::ScratchDir;
using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// A field of /proc/PID/status ("Threads", "VmRSS", "VmHWM"), as a number.
long Status(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

struct TRow {
  explicit TRow(std::string name) : scenario(std::move(name)) {}
  std::string scenario;
  std::string outcome;
  long threads = 0;
  long peakThreads = 0;
  double residentMb = 0;
  double peakResidentMb = 0;
  bool teacherCut = false;
  double teacherLoginMs = -1;  // -1: refused or no reply
};

/// The server program for one scenario, with its figures.
class TServer {
 public:
  explicit TServer(const char* tls = "off") {
    program_ = test::StartClassServer(test::FreePorts(dir_, tls), ports_);
    if (ports_.message == 0) throw std::runtime_error("the server program did not start:\n" + program_->Err());
    sampler_ = std::thread([this] {
      while (!stop_) {
        peakThreads_ = std::max(peakThreads_.load(), Status(program_->Pid(), "Threads"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~TServer() {
    stop_ = true;
    sampler_.join();
  }
  const Ports& ports() const { return ports_; }
  Program& program() { return *program_; }

  /// The figures now; the teacher logs in from an address of its own.
  void Finish(TRow& row) {
    row.threads = Status(program_->Pid(), "Threads");
    row.peakThreads = std::max(peakThreads_.load(), row.threads);
    row.residentMb = Status(program_->Pid(), "VmRSS") / 1024.0;
    row.peakResidentMb = Status(program_->Pid(), "VmHWM") / 1024.0;
    if (encrypted_) {
      row.teacherLoginMs = TlsTeacherLogin();
    } else {
      const auto start = Clock::now();
      ClassroomClient teacher(ports_.message, "127.0.0.99");
      if (teacher.Login("admin", kClassPassword)) row.teacherLoginMs = MillisSince(start);
    }
    row.teacherCut = program_->WaitForLine(std::regex("cut: admin"), nullptr, 100);
  }
  void SetEncrypted() { encrypted_ = true; }

 private:
  /// The teacher's log-in over TLS, as the console makes it; its time in ms.
  double TlsTeacherLogin() {
    const auto start = Clock::now();
    const int fd = hx::test::ConnectLoopbackFrom(ports_.message, "127.0.0.99");
    hx::test::TlsClientSession session(fd);
    double ms = -1;
    if (session.Handshake(test::kWaitMillis)) {
      hx::TmList request;
      request.AddInteger("ID", 1);
      request.AddString("TYPE", "LOGIN");
      request.AddString("USERNAME", "admin");
      request.AddString("PASSWORD", kClassPassword);
      hx::TgStream packet;
      request.SaveToStream(packet);
      std::unique_ptr<hx::TmList> reply;
      hx::TByteReader reader(kChannelMaxPacketSize);
      reader.OnPacket = [&](void*, std::unique_ptr<hx::TgStream>& p) {
        auto list = std::make_unique<hx::TmList>();
        if (list->LoadFromStream(*p) && list->Find("RESULT") >= 0) reply = std::move(list);
      };
      if (session.Send(packet.Memory(), static_cast<size_t>(packet.Size()))) {
        const auto until = Clock::now() + std::chrono::milliseconds(test::kWaitMillis);
        while (!reply && Clock::now() < until) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 200) <= 0) continue;
          uint8_t cipher[16384];
          const ssize_t n = ::recv(fd, cipher, sizeof cipher, 0);
          std::vector<uint8_t> plain;
          if (n <= 0 || !session.Receive(cipher, static_cast<size_t>(n), plain)) break;
          if (!plain.empty()) reader.Feed(plain.data(), static_cast<int64_t>(plain.size()));
        }
      }
      if (reply && reply->GetByteByName("RESULT", 0) == 1) ms = MillisSince(start);
    }
    ::close(fd);
    return ms;
  }

  ScratchDir dir_;
  Ports ports_;
  std::unique_ptr<Program> program_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peakThreads_{0};
  std::thread sampler_;
  bool encrypted_ = false;
};

/// The loopback address of simulated student i (127.0.<i / 250 + 10>.<i % 250 + 1>).
std::string StudentAddress(int i) {
  return "127.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250);
}

TRow Names() {
  TRow row{"names"};
  TServer server;
  std::vector<std::unique_ptr<ClassroomClient>> students;
  int accepted = 0;
  for (int i = 0; i < 9; ++i) {
    auto student = std::make_unique<ClassroomClient>(server.ports().message, StudentAddress(i).c_str());
    accepted += student->Login(std::string(2000000, static_cast<char>('a' + i)), "") ? 1 : 0;
    students.push_back(std::move(student));
  }
  row.outcome = std::to_string(accepted) + " of 9 accepted";
  server.Finish(row);
  return row;
}

TRow Questions() {
  TRow row{"questions"};
  TServer server;
  ClassroomClient teacher(server.ports().message, "127.0.0.98");
  if (!teacher.Login("admin", kClassPassword)) throw std::runtime_error("teacher refused");
  ClassroomClient student(server.ports().message, StudentAddress(0).c_str());
  if (!student.Login("flood", "")) throw std::runtime_error("student refused");
  // The teacher reads all the while, as the console does, and takes a
  // quarter of a second to show a question of 2 MB in its log (a short one
  // costs nothing).
  std::atomic<bool> stop{false};
  std::atomic<int> questions{0};
  std::thread reader([&] {
    while (!stop) {
      std::optional<test::TServerMsg> question = teacher.NextServerMsg("QUESTION", 50);
      if (!question) continue;
      ++questions;
      std::optional<TQuestion> forwarded = ReadQuestionForward(question->data);
      if (forwarded && hx::VarToStr(forwarded->question).size() > 100000)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  const std::string text(2000000, 'q');
  const auto start = Clock::now();
  for (int i = 0; i < 12; ++i) {
    student.ClientMsg("QUESTION", hx::Variant(text));
    std::this_thread::sleep_until(start + std::chrono::milliseconds(80 * (i + 1)));
  }
  student.ClientMsg("QUESTION", hx::Variant(std::string("marker")));
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until && questions < 13 && !teacher.WaitClosed(0))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  reader.join();
  row.outcome = std::to_string(questions.load()) + " of 13 questions reached the teacher";
  server.Finish(row);
  return row;
}

TRow Logins() {
  TRow row{"logins"};
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  TServer server;
  std::vector<std::unique_ptr<ClassroomClient>> students;
  int accepted = 0;
  for (int i = 0; i < 1000; ++i) {
    auto student = std::make_unique<ClassroomClient>(server.ports().message, "127.0.0.1");
    if (student->Login("s" + std::to_string(i), "")) {
      ++accepted;
      students.push_back(std::move(student));
    }
  }
  row.outcome = std::to_string(accepted) + " of 1000 accepted";
  server.Finish(row);
  return row;
}

/// A 1920 x 1080 reset frame of 64-pixel tiles, each 900 bytes (about what
/// drawn text costs), as the teacher's "@LIVE".
std::vector<uint8_t> WholeScreen(uint32_t sequence) {
  TLiveHeader h;
  h.kind = kLiveKindFrame;
  h.flags = kLiveFlagReset;
  h.session = 1;
  h.sequence = sequence;
  h.width = 1920;
  h.height = 1080;
  h.tileSide = kLiveTileSide;
  h.pointerX = h.pointerY = -1;
  const uint32_t tiles = ((1920 + 63) / 64) * ((1080 + 63) / 64);
  h.tileCount = tiles;
  std::vector<uint8_t> out;
  WriteLiveHeader(h, out);
  std::mt19937 random(sequence);
  std::vector<uint8_t> data(900);
  for (uint32_t i = 0; i < tiles; ++i) {
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    WriteTileRecord(i, TTileCodec::Zstd, data.data(), static_cast<uint32_t>(data.size()), out);
  }
  return out;
}

TRow StartOver() {
  TRow row{"startover"};
  TServer server;
  ClassroomClient teacher(server.ports().message, "127.0.0.98");
  if (!teacher.Login("admin", kClassPassword)) throw std::runtime_error("teacher refused");
  const std::vector<uint8_t> frame = WholeScreen(1);
  teacher.ClientMsg(std::string(kMsgLive), hx::Variant::ByteArray(frame.data(), frame.size()));
  if (!teacher.NextServerMsg(std::string(kMsgLiveOk))) throw std::runtime_error("no LIVE_OK");
  ClassroomClient student(server.ports().message, StudentAddress(0).c_str());
  if (!student.Login("storm", "")) throw std::runtime_error("student refused");
  // Each start-over comes with the answer to the screen before it, as a
  // student that draws what it gets and then asks again would send them:
  // 202 in 5 s.
  size_t bytes = 0, updates = 0;
  const auto start = Clock::now();
  for (int i = 0; i < 202; ++i) {
    student.ClientMsg(std::string(kMsgLiveAck), MakeLiveSequence(0));
    const auto next = start + std::chrono::milliseconds(25 * (i + 1));
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count());
    std::optional<test::TServerMsg> msg = student.NextServerMsg(std::string(kMsgLiveUpdate), std::max(left, 1));
    if (msg) {
      ++updates;
      const std::vector<uint8_t> payload = msg->data.Bytes();
      bytes += payload.size();
      std::string problem;
      if (std::optional<TLiveFrame> frame = ReadLiveFrame(payload.data(), payload.size(), problem))
        student.ClientMsg(std::string(kMsgLiveAck), MakeLiveSequence(frame->header.sequence));
    }
    std::this_thread::sleep_until(next);
  }
  const double seconds = MillisSince(start) / 1000.0;
  char text[160];
  std::snprintf(text, sizeof text, "%zu updates, %.1f MB to the student in %.1f s (the screen is %.2f MB)", updates,
                bytes / 1e6, seconds, frame.size() / 1e6);
  row.outcome = text;
  server.Finish(row);
  return row;
}

TRow KeyUpdates() {
  TRow row{"keyupdate"};
  TServer server("on");
  server.SetEncrypted();
  hx::test::KeyUpdateClient mallory(server.ports().message);
  if (!mallory.Login("mallory", "")) throw std::runtime_error("mallory refused");
  const long before = Status(server.program().Pid(), "VmRSS");
  // A packet of 2 000 000 bytes announced, then its bytes one by one, each
  // after a key update; at most 60 s (the server cuts a peer that takes
  // nothing for 30 s).
  std::vector<uint8_t> packet(4096, 0);
  const uint32_t length = 2000000;
  for (int i = 0; i < 4; ++i) packet[i] = static_cast<uint8_t>(length >> (8 * i));
  long peak = before;
  const hx::test::KeyUpdateFlood flood = mallory.Flood(
      packet,
      [&] {
        peak = std::max(peak, Status(server.program().Pid(), "VmRSS"));
        return server.program().WaitForLine(std::regex("cut: mallory"), nullptr, 1);
      },
      60000);
  const bool cut = server.program().WaitForLine(std::regex("cut: mallory"), nullptr, 100);
  const char* end = cut ? "then cut"
                        : flood.closed ? "then closed at the end of its 2 MB packet" : "never cut in 60 s";
  char text[160];
  std::snprintf(text, sizeof text, "%zu key updates, %s; server %.1f -> %.1f MB", flood.keyUpdates, end,
                before / 1024.0, peak / 1024.0);
  row.outcome = text;
  server.Finish(row);
  return row;
}

}  // namespace
}  // namespace lumora::bench

int main(int argc, char** argv) {
  using namespace lumora::bench;
  const std::map<std::string, std::function<TRow()>> scenarios = {
      {"names", Names}, {"questions", Questions}, {"logins", Logins}, {"startover", StartOver}, {"keyupdate", KeyUpdates}};
  std::vector<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc) {
      gProgram = argv[++i];
    } else if (scenarios.count(argv[i])) {
      chosen.push_back(argv[i]);
    } else {
      std::fprintf(stderr, "usage: %s [--program PATH] [names|questions|logins|startover|keyupdate ...]\n", argv[0]);
      return 2;
    }
  }
  if (chosen.empty()) chosen = {"names", "questions", "logins", "startover", "keyupdate"};
  std::printf("server program: %s\n", gProgram);
  std::printf("%-10s | %-70s | %7s | %7s | %8s | %8s | %6s | %8s\n", "flood", "outcome", "threads", "peak", "RSS MB",
              "peak MB", "cut", "login ms");
  for (const std::string& name : chosen) {
    try {
      TRow r = scenarios.at(name)();
      std::printf("%-10s | %-70s | %7ld | %7ld | %8.1f | %8.1f | %6s | %8.1f\n", r.scenario.c_str(), r.outcome.c_str(),
                  r.threads, r.peakThreads, r.residentMb, r.peakResidentMb, r.teacherCut ? "yes" : "no",
                  r.teacherLoginMs);
    } catch (const std::exception& e) {
      std::printf("%-10s | failed: %s\n", name.c_str(), e.what());
    }
    std::fflush(stdout);
  }
  return 0;
}
