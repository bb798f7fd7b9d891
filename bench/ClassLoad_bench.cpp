// The class under load: simulated students (the lmsim library, all on this
// process's message loop) logged in to one classroom server program started
// headless on free ports, while a console-shaped sender talks and shows its
// screen. A driver that prints its figures, no Google Benchmark.
//
// For each class size (200 and 500 students unless --students N is given):
//  - the server program starts; the students log in one after the other;
//  - the sender, a second copy of this program (--sender), is the console's
//    data module with a test-double capture device: it logs in as the
//    teacher, switches voice on, delivers a marked 360-byte block every
//    100 ms (3600 bytes per second, the real rate) and every 5 s sends a
//    1 MiB picture (random pixels, so that compression does not shrink it)
//    as the console's "Send Screen" does: "PIC" to all and "@VPICT";
//  - after --seconds S (default 60) the figures are printed:
//    per-student voice delivery (blocks received / sent: fewest and mean),
//    blocks lost or out of order, the worst gap between two blocks at one
//    student, the median and p99 delay of a block from the end of its
//    capture (the sender's clock: start + n x 100 ms) to a student; the time from a picture's send to its arrival at the last
//    student (median and worst over the pictures); the server's CPU seconds
//    during the class, its peak resident memory and its thread count (from
//    /proc); the students' process CPU seconds.
//
// Flags: --seconds S, --students N (one class of N instead of the two),
// --picture-every S (0: voice alone).
//
// Reading the figures: every student here shares one process and one core,
// and decodes each 1 MiB picture as a real student would; at 500 students
// that is 500 MiB to receive and inflate per picture, which one core cannot
// do in 5 s. Pictures then queue at the students, their voice blocks wait
// behind them on the same loop, and the server may cut the slowest as slow
// consumers. The voice-only run shows the voice path without that load.
//
// The delay figures use CLOCK_MONOTONIC, which all processes of one machine
// share: the sender writes its time into each block and picture.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Classroom.h"
#include "EpollLoop.h"
#include "LoopTimer.h"
#include "SimClass.h"
#include "SimVoice.h"
#include "TestWaveDevice.h"
#include "classroom/ServerProcess.h"
#include "classroom/TestDataModule.h"
#include "console/ConsoleTestView.h"
#include "uDM.h"

extern char** environ;

namespace {

constexpr const char* kPasswordVariable = "LUMORA_BENCH_PASSWORD";
// The server's fingerprint, which the sender pins (empty: plain channels).
constexpr const char* kFingerprintVariable = "LUMORA_BENCH_FINGERPRINT";
constexpr int kPictureBytes = 1 << 20;
// Where the sender writes the picture number and its time into the pixels.
constexpr size_t kPictureStampAt = 54;

void PutBig(std::vector<uint8_t>& bytes, size_t at, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * (count - 1 - i)));
}
uint64_t GetBig(const std::vector<uint8_t>& bytes, size_t at, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[at + static_cast<size_t>(i)];
  return value;
}

/// A 24-bit BMP of about 1 MiB whose pixels are random.
std::vector<uint8_t> RandomBmp() {
  const int width = 592, height = 590;  // 1776-byte rows: 1 047 840 bytes of pixels
  const uint32_t pixels = static_cast<uint32_t>(width * 3 * height);
  std::vector<uint8_t> bmp(54 + pixels);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put32(2, static_cast<uint32_t>(bmp.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, width);
  put32(22, height);
  bmp[26] = 1;
  bmp[28] = 24;
  put32(34, pixels);
  std::mt19937_64 random(42);
  for (size_t i = 54; i < bmp.size(); ++i) bmp[i] = static_cast<uint8_t>(random());
  return bmp;
}

// ---- The sender: the console's data module --------------------------------------------------------

int RunSender(uint16_t messagePort, uint16_t audioPort, double seconds, int pictureEvery) {
  const char* password = std::getenv(kPasswordVariable);
  if (password == nullptr) return 2;
  hx::EpollLoop loop;
  lumora::test::ScratchDir settings;
  lmadmin::test::TTestView view;
  auto in = std::make_unique<hx::TTestWaveIn>();
  hx::TTestWaveIn* wIn = in.get();
  lmadmin::Tdm dm(&view, settings.Path(),
                  {std::move(in), std::make_unique<hx::TTestWaveOut>(), std::make_unique<hx::TTestWaveOut>()});
  // Encrypted, the server's fingerprint pinned, as the console would after
  // the teacher trusted it.
  const char* fingerprint = std::getenv(kFingerprintVariable);
  lumora::test::AimAt(dm, {messagePort, audioPort, fingerprint ? fingerprint : ""});
  view.answer = lmadmin::TLoginData{"127.0.0.1", "admin", password};
  if (!dm.Login()) {
    std::fprintf(stderr, "sender: log-in failed: %s\n", view.errors.empty() ? "" : view.errors.back().c_str());
    return 1;
  }
  dm.SetWideband(false);  // the classic stream this load was measured with
  dm.StartVoice();
  std::vector<uint8_t> bmp = RandomBmp();
  const int64_t start = lmsim::MonotonicNanos();
  const int64_t end = start + static_cast<int64_t>(seconds * 1e9);
  uint32_t blocks = 0;
  uint32_t pictures = 0;
  std::printf("start %lld\n", static_cast<long long>(start));
  hx::TLoopTimer tick;
  tick.SetInterval(std::chrono::milliseconds(10));
  tick.OnTimer = [&](hx::TLoopTimer*) {
    const int64_t now = lmsim::MonotonicNanos();
    if (now >= end) {
      loop.Stop();
      return;
    }
    // Capture fills a block every 100 ms; a late timer (the loop was busy
    // sending a picture) delivers the blocks that were due since, each
    // stamped with the time its capture ended, so that a stall of the
    // sender shows in the students' delay figures.
    while (static_cast<int64_t>(blocks) * lmsim::kVoiceBlockMillis * 1000000 <= now - start) {
      wIn->Deliver(lmsim::MakeMarkedBlock(blocks, start + int64_t{blocks} * lmsim::kVoiceBlockMillis * 1000000));
      ++blocks;
    }
    // A picture every 5 s, the first one a second in.
    if (pictureEvery > 0 && now - start >= (int64_t{1} + int64_t{pictures} * pictureEvery) * 1000000000) {
      PutBig(bmp, kPictureStampAt, pictures, 4);
      const hx::Variant picture = lumora::MakePicture(bmp);
      const int64_t sent = lmsim::MonotonicNanos();
      dm.r->BroadcastMsg(std::string(lumora::kMsgPic), picture, "");
      dm.r->SendClientMsg(std::string(lumora::kMsgVPict), picture);
      std::printf("picture %u %lld %zu\n", pictures, static_cast<long long>(sent), picture.Bytes().size());
      ++pictures;
    }
  };
  tick.SetEnabled(true);
  loop.Run();
  tick.SetEnabled(false);
  std::printf("blocks %u\npictures %u\n", blocks, pictures);
  std::fflush(stdout);
  return 0;
}

// ---- /proc figures ----------------------------------------------------------------------------------

struct TProcFigures {
  double cpuSeconds = 0;
  long peakResidentKiB = 0;
  long threads = 0;
};

TProcFigures ReadProc(pid_t pid) {
  TProcFigures f;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) {
        stime = std::stoull(field);
        break;
      }
    }
    f.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) f.peakResidentKiB = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stol(line.substr(8));
  }
  return f;
}

double SelfCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

/// The pid of this process's child with that command name, or -1.
pid_t ChildNamed(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string comm;
    long parent = -1;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Name:", 0) == 0) comm = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("PPid:", 0) == 0) parent = std::stol(line.substr(5));
    }
    if (parent == ::getpid() && comm == name) return static_cast<pid_t>(std::stol(pid));
  }
  return -1;
}

// ---- One class ---------------------------------------------------------------------------------------

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

void RunClass(int students, double seconds, int pictureEvery) {
  std::printf("== %d students, %.0f s, %s\n", students, seconds,
              pictureEvery > 0 ? ("a picture every " + std::to_string(pictureEvery) + " s").c_str() : "no pictures");
  std::fflush(stdout);
  lumora::test::ScratchDir dir;
  std::mt19937_64 random(std::random_device{}());
  const std::string password = "bench" + std::to_string(random());
  lumora::test::Program server(lumora::test::FreePorts(dir), {std::string("LUMORA_PASSWORD=") + password});
  const lumora::test::Ports ports = lumora::test::WaitListening(server);
  if (ports.message == 0) {
    std::printf("server did not start: %s\n", server.Err().c_str());
    return;
  }
  const pid_t serverPid = ChildNamed("Lumora");

  hx::EpollLoop loop;
  lmsim::TSimClass simClass({"127.0.0.1", ports.message, ports.audio, ports.fingerprint.empty()}, lmsim::ClassList({}, students), 0);
  // Arrival of each picture at each student: the latest arrival per picture.
  std::map<uint32_t, std::pair<int, int64_t>> arrivals;  // number -> (students, latest)
  int64_t lastPicture = 0;
  for (auto& s : simClass.Students())
    s->OnPicture = [&](lmsim::TSimStudent&, const std::vector<uint8_t>& bmp, bool fromLogin) {
      if (fromLogin || bmp.size() < kPictureStampAt + 4) return;
      auto& a = arrivals[static_cast<uint32_t>(GetBig(bmp, kPictureStampAt, 4))];
      ++a.first;
      a.second = std::max(a.second, lmsim::MonotonicNanos());
      lastPicture = a.second;
    };
  const auto loginStart = std::chrono::steady_clock::now();
  const int in = simClass.LoginAll();
  const double loginSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - loginStart).count();
  std::printf("logged in: %d of %d in %.1f s\n", in, students, loginSeconds);
  std::fflush(stdout);

  // The sender: this program again, its results on a pipe.
  lumora::test::ScratchDir out;
  const std::string senderOut = out.File("sender.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, senderOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argStore = {"/proc/self/exe", "--sender", std::to_string(ports.message),
                                       std::to_string(ports.audio), std::to_string(seconds),
                                       std::to_string(pictureEvery)};
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.push_back(*e);
  envStore.push_back(std::string(kPasswordVariable) + "=" + password);
  envStore.push_back(std::string(kFingerprintVariable) + "=" + ports.fingerprint);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const TProcFigures serverBefore = ReadProc(serverPid);
  const double selfBefore = SelfCpuSeconds();
  pid_t sender = 0;
  if (posix_spawn(&sender, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::printf("sender did not start\n");
    return;
  }
  posix_spawn_file_actions_destroy(&actions);

  // The class runs until the sender ends, then until the pictures still on
  // their way have arrived (nothing new for 3 s), at most 120 s more.
  long maxThreads = 0;
  hx::TLoopTimer watch;
  watch.SetInterval(std::chrono::milliseconds(200));
  int status = 0;
  bool senderEnded = false;
  int64_t endedAt = 0;
  watch.OnTimer = [&](hx::TLoopTimer*) {
    maxThreads = std::max(maxThreads, ReadProc(serverPid).threads);
    if (!senderEnded && ::waitpid(sender, &status, WNOHANG) == sender) {
      senderEnded = true;
      endedAt = lmsim::MonotonicNanos();
    }
    const int64_t now = lmsim::MonotonicNanos();
    if (senderEnded && now - std::max(endedAt, lastPicture) > 3000000000LL) loop.Stop();
    if (senderEnded && now - endedAt > 120000000000LL) loop.Stop();
  };
  watch.SetEnabled(true);
  loop.Run();
  watch.SetEnabled(false);
  const TProcFigures serverAfter = ReadProc(serverPid);
  const double selfCpu = SelfCpuSeconds() - selfBefore;

  // The sender's account of what it sent.
  std::ifstream sent(senderOut);
  uint32_t blocksSent = 0, picturesSent = 0;
  std::map<uint32_t, int64_t> pictureSent;
  for (std::string word; sent >> word;) {
    if (word == "blocks") sent >> blocksSent;
    if (word == "pictures") sent >> picturesSent;
    if (word == "picture") {
      uint32_t n = 0;
      long long at = 0;
      size_t bytes = 0;
      sent >> n >> at >> bytes;
      pictureSent[n] = at;
    }
  }
  const lmsim::TClassSummary summary = simClass.Summary();
  double meanBlocks = 0;
  int64_t fewest = -1;
  for (auto& s : simClass.Students()) {
    meanBlocks += static_cast<double>(s->Stats().voiceBlocks);
    fewest = fewest < 0 ? s->Stats().voiceBlocks : std::min(fewest, s->Stats().voiceBlocks);
  }
  meanBlocks /= std::max(1, students);
  std::vector<double> pictureMillis;
  int incomplete = 0;
  for (const auto& [n, at] : pictureSent) {
    auto a = arrivals.find(n);
    if (a == arrivals.end() || a->second.first < in) {
      ++incomplete;
      continue;
    }
    pictureMillis.push_back(static_cast<double>(a->second.second - at) / 1e6);
  }
  std::printf("sender: exit %d, voice blocks sent %u, pictures sent %u\n",
              WIFEXITED(status) ? WEXITSTATUS(status) : -1, blocksSent, picturesSent);
  std::printf("voice per student: fewest %lld / %u, mean %.1f / %u; lost %lld, out of order %lld\n",
              static_cast<long long>(fewest), blocksSent, meanBlocks, blocksSent,
              static_cast<long long>(summary.voiceLost), static_cast<long long>(summary.voiceOutOfOrder));
  std::printf("voice gap worst %.0f ms; delay median %.1f ms, p99 %.1f ms, worst %.1f ms\n", summary.worstGapMillis,
              summary.medianDelayMillis, summary.p99DelayMillis, summary.worstDelayMillis);
  std::printf("picture to the last student: median %.0f ms, worst %.0f ms (%zu pictures, %d never at every student)\n",
              Percentile(pictureMillis, 0.5), pictureMillis.empty() ? 0.0 : *std::max_element(pictureMillis.begin(), pictureMillis.end()),
              pictureMillis.size(), incomplete);
  std::printf("server: CPU %.1f s in %.0f s of class (%.0f%% of one core), peak resident %ld KiB, threads %ld (most seen %ld)\n",
              serverAfter.cpuSeconds - serverBefore.cpuSeconds, seconds,
              100.0 * (serverAfter.cpuSeconds - serverBefore.cpuSeconds) / seconds, serverAfter.peakResidentKiB,
              serverAfter.threads, maxThreads);
  std::printf("students' process: CPU %.1f s, lost connections %d, bad pictures %lld\n", selfCpu, summary.lost,
              static_cast<long long>(summary.badPictures));
  std::fflush(stdout);
  simClass.LogoutAll();
  server.Stop(SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ::signal(SIGPIPE, SIG_IGN);
  if (args.size() == 5 && args[0] == "--sender")
    return RunSender(static_cast<uint16_t>(std::stoi(args[1])), static_cast<uint16_t>(std::stoi(args[2])),
                     std::stod(args[3]), std::stoi(args[4]));
  double seconds = 60;
  int pictureEvery = 5;
  std::vector<int> sizes = {200, 500};
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--seconds" && i + 1 < args.size()) {
      seconds = std::stod(args[++i]);
    } else if (args[i] == "--picture-every" && i + 1 < args.size()) {
      pictureEvery = std::stoi(args[++i]);
    } else if (args[i] == "--students" && i + 1 < args.size()) {
      sizes = {std::stoi(args[++i])};
    } else {
      // scripts/bench hands every benchmark the same arguments: the ones
      // meant for another are passed over.
      std::fprintf(stderr, "ClassLoad_bench: ignoring %s (flags: --seconds S, --students N, --picture-every S)\n", args[i].c_str());
    }
  }
  // Two sockets per student, and the server's two per student too when it
  // shares the limit: raise the soft limit to the hard one.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  for (int n : sizes) RunClass(n, seconds, pictureEvery);
  return 0;
}
