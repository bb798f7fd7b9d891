// Mouth to ear: how long a sound the teacher makes takes to come out of a
// student's speaker, for the classic stream and for the wideband one in the
// same run. A driver that prints its figures, no Google Benchmark.
//
// One private PulseAudio (its own runtime folder, stopped at the end) with
// two null sinks: "lm_console", whose monitor is the console's microphone,
// and "lm_student", the student's speaker. A third sink combines the two:
// every click the driver plays goes into it, so it reaches the console's
// microphone and the student's sink at the same moment. The student's sink
// is recorded from its monitor; in that one recording each click appears
// twice, first as played and then as the student plays it after its trip
// through the console, the server and the student. The distance between the
// two is the delay (the combining sink's own latency is the same on both of
// its outputs and cancels).
//
// The console is its data module with the PulseAudio wave devices, talking
// (a second copy of this driver, --console); the student is the student
// program's data module with the PulseAudio wave devices (a third copy,
// --student); the server program runs headless. Each stream gets 20 clicks,
// about one every 1.5 s, with a console and a student of its own; printed:
// the median and the worst delay of each.
//
// classic   The console captures at 3600 Hz, 8-bit, and sends a "VOC" block
//           of 360 bytes every 100 ms; the student plays every block on its
//           classic playback (40 ms prebuffer, at most 200 ms queued). The
//           delay is the block (a click waits until its block is full, 0 to
//           100 ms depending on where in the block it falls), PulseAudio's
//           capture latency, the relay through the server on loopback (about
//           a millisecond), and the playback queue.
// wideband  The console (SetWideband(true)) captures at 16 kHz in 20 ms
//           blocks and sends each as a "WVOC" Opus frame beside the classic
//           blocks; the student plays the frames and not the classic blocks:
//           its TWidebandPlayer (jitter buffer from one frame, Opus decoder,
//           a frame of silence ahead of the first, then one frame every
//           20 ms) on a 16 kHz playback with a 20 ms prebuffer and at most
//           60 ms queued. The block is 20 ms instead of 100, plus Opus's
//           look-ahead and the short playback queue; the first clicks may
//           come while the jitter buffer still holds a frame more than it
//           needs (it lets go of it after 3 s without a late frame).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Classroom.h"
#include "EpollLoop.h"
#include "LoopTimer.h"
#include "SpeechSample.h"
#include "StudentDM.h"
#include "WaveDevice.h"
#include "WidebandPlayer.h"
#include "classroom/ServerProcess.h"
#include "classroom/TestDataModule.h"
#include "console/ConsoleTestView.h"
#include "student/StudentTestView.h"
#include "uDM.h"

extern char** environ;

namespace {

constexpr const char* kPasswordVariable = "LUMORA_BENCH_PASSWORD";
// The server's fingerprint, which the console pins (empty: plain channels).
constexpr const char* kFingerprintVariable = "LUMORA_BENCH_FINGERPRINT";
// Where the student writes what its wideband playback saw.
constexpr const char* kStudentReportVariable = "LUMORA_BENCH_STUDENT_REPORT";
constexpr int kRate = 3600;
constexpr int kClicks = 20;
// Not a multiple of the 100 ms capture block, so that the clicks fall at
// every point of a block in turn.
constexpr int kClickEveryMillis = 1537;
constexpr int kClickMillis = 15;
constexpr int kThreshold = 40;  // distance from the silent level 128
// The spoken sample for the quality measures, and its recording, at 16 kHz.
constexpr int kSpeechRate = 16000;
// The quiet before an onset: shorter than the gap between a click as played
// and as heard (the delay less the click's 15 ms), longer than any pause
// within a click as the codecs return it.
constexpr int kQuietMillis = 10;

// ---- Child processes -------------------------------------------------------------------------------

struct TChild {
  pid_t pid = -1;
  int in = -1;   // its standard input, when asked for
  int out = -1;  // its standard output, when asked for
};

TChild Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, bool pipeIn,
             bool pipeOut) {
  TChild child;
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipeIn && ::pipe2(inPipe, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  if (pipeOut && ::pipe2(outPipe, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  if (!pipeOut) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argStore = args;
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.push_back(*e);
  envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (inPipe[0] >= 0) ::close(inPipe[0]);
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  child.in = inPipe[1];
  child.out = outPipe[0];
  return child;
}

int RunQuiet(const std::vector<std::string>& args) {
  TChild c = Spawn(args, {}, false, false);
  if (c.pid < 0) return -1;
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Stop(TChild& c) {
  if (c.in >= 0) ::close(c.in);
  if (c.pid > 0) {
    ::kill(c.pid, SIGTERM);
    ::waitpid(c.pid, nullptr, 0);
  }
  if (c.out >= 0) ::close(c.out);
  c = TChild{};
}

// ---- The console and the student ---------------------------------------------------------------------

enum class TStream { Classic, Wideband };

const char* NameOf(TStream stream) { return stream == TStream::Classic ? "classic" : "wideband"; }

int RunConsole(uint16_t messagePort, uint16_t audioPort, TStream stream) {
  hx::EpollLoop loop;
  lumora::test::ScratchDir settings;
  lmadmin::test::TTestView view;
  lmadmin::Tdm dm(&view, settings.Path(), hx::NewWaveDevices("Lumora bench console"));
  // Encrypted, the server's fingerprint pinned, as the console would after
  // the teacher trusted it.
  const char* fingerprint = std::getenv(kFingerprintVariable);
  lumora::test::AimAt(dm, {messagePort, audioPort, fingerprint ? fingerprint : ""});
  view.answer = lmadmin::TLoginData{"127.0.0.1", "admin", std::getenv(kPasswordVariable)};
  if (!dm.Login()) return 1;
  dm.SetWideband(stream == TStream::Wideband);
  dm.StartVoice();
  if (!dm.wIn->active()) return 1;
  loop.Run();  // until SIGTERM ends the process
  return 0;
}

/// The student: the student program's data module (without its window)
/// with the PulseAudio devices, logged in as the program logs in. It plays
/// the classic blocks on its classic playback, and the wideband frames, while
/// they come, through its TWidebandPlayer on a playback of their own.
int RunStudent(uint16_t messagePort, uint16_t audioPort) {
  hx::EpollLoop loop;
  lumora::test::ScratchDir settings;
  lmstudent::test::TTestView view;
  lmstudent::TStudentDM dm(&view, settings.Path(), hx::NewWaveDevices("Lumora bench student"));
  const char* fingerprint = std::getenv(kFingerprintVariable);
  lumora::test::AimAt(dm, {messagePort, audioPort, fingerprint ? fingerprint : ""});
  if (!dm.LoginWith({"127.0.0.1", "listener", "", false})) return 1;
  // What the wideband playback saw, for the driver to read after it stopped
  // this process.
  hx::TLoopTimer report;
  const char* reportPath = std::getenv(kStudentReportVariable);
  if (reportPath != nullptr) {
    report.SetInterval(std::chrono::seconds(1));
    report.OnTimer = [&](hx::TLoopTimer*) {
      const lumora::TWidebandPlayer& player = dm.WidebandPlayer();
      const lumora::TJitterBuffer::TStats jitter = player.Stats();
      if (FILE* f = std::fopen(reportPath, "w")) {
        std::fprintf(f,
                     "%llu frames received, %llu played, %llu concealed, %llu dropped by the jitter buffer; %llu "
                     "frames written to the playback, %llu silent and %llu skipped slots\n",
                     static_cast<unsigned long long>(jitter.received), static_cast<unsigned long long>(jitter.played),
                     static_cast<unsigned long long>(jitter.concealed),
                     static_cast<unsigned long long>(jitter.dropped),
                     static_cast<unsigned long long>(player.FramesPlayed()),
                     static_cast<unsigned long long>(player.SilentSlots()),
                     static_cast<unsigned long long>(player.SkippedSlots()));
        std::fclose(f);
      }
    };
    report.SetEnabled(true);
  }
  loop.Run();
  return 0;
}

// ---- The driver ----------------------------------------------------------------------------------------

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

/// The spoken sample into the console's microphone alone, and what the
/// student's speaker gives out, measured against it: the bandwidth that
/// arrives, the share of the energy above 3 kHz and the log-spectral
/// distance (VoiceMeasures.h).
void PrintQuality(TStream stream, const lumora::bench::TSignal& speech) {
  const std::string format[] = {"--rate=" + std::to_string(kSpeechRate), "--format=s16le", "--channels=1", "--raw",
                                "--latency-msec=10"};
  TChild recorder = Spawn({"parec", "--device=lm_student.monitor", format[0], format[1], format[2], format[3], format[4]},
                          {}, false, true);
  TChild player = Spawn({"pacat", "--device=lm_console", format[0], format[1], format[2], format[3], format[4]}, {},
                        true, false);
  std::vector<uint8_t> recording;
  std::thread reader([&] {
    uint8_t buffer[8192];
    for (;;) {
      const ssize_t n = ::read(recorder.out, buffer, sizeof buffer);
      if (n <= 0) break;
      recording.insert(recording.end(), buffer, buffer + n);
    }
  });
  const std::vector<int16_t> pcm = lumora::bench::ToPcm16(speech);
  const size_t piece = kSpeechRate / 50;
  const auto start = std::chrono::steady_clock::now();
  for (size_t at = 0; at < pcm.size(); at += piece) {
    const size_t n = std::min(piece, pcm.size() - at);
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data() + at);
    if (!WriteAll(player.in, std::vector<uint8_t>(bytes, bytes + n * sizeof(int16_t)))) break;
    std::this_thread::sleep_until(start + std::chrono::milliseconds((at + n) * 1000 / kSpeechRate));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Stop(player);
  ::kill(recorder.pid, SIGTERM);
  reader.join();
  Stop(recorder);

  std::vector<int16_t> heardPcm(recording.size() / 2);
  std::memcpy(heardPcm.data(), recording.data(), heardPcm.size() * sizeof(int16_t));
  const lumora::bench::TSignal heard = lumora::bench::FromPcm16(heardPcm);
  const long maxLag = 2 * kSpeechRate;
  std::printf("quality, %-8s: bandwidth %.0f Hz (the sample's %.0f Hz), %.2f %% of the energy above 3 kHz (the "
              "sample's %.2f %%), log-spectral distance to the sample %.1f dB\n",
              NameOf(stream), lumora::bench::Bandwidth(heard, kSpeechRate), lumora::bench::Bandwidth(speech, kSpeechRate),
              100 * lumora::bench::BandEnergyShare(heard, kSpeechRate, 3000, kSpeechRate / 2),
              100 * lumora::bench::BandEnergyShare(speech, kSpeechRate, 3000, kSpeechRate / 2),
              lumora::bench::LogSpectralDistance(speech, heard, kSpeechRate, maxLag));
}

/// One stream's clicks through a console and a student of its own; the
/// delays heard, in milliseconds.
std::vector<double> RunPhase(TStream stream, const lumora::test::Ports& ports, const std::string& password,
                             const std::optional<lumora::bench::TSignal>& speech) {
  const std::string mp = std::to_string(ports.message), ap = std::to_string(ports.audio);
  lumora::test::ScratchDir reportDir;
  const std::string reportPath = reportDir.Path() + "/student.txt";
  TChild student = Spawn({"/proc/self/exe", "--student", mp, ap, NameOf(stream)},
                         {"PULSE_SINK=lm_student", std::string(kStudentReportVariable) + "=" + reportPath,
                          std::string(kFingerprintVariable) + "=" + ports.fingerprint},
                         false, false);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  TChild console = Spawn({"/proc/self/exe", "--console", mp, ap, NameOf(stream)},
                         {"PULSE_SOURCE=lm_console.monitor", "PULSE_SINK=lm_console",
                          std::string(kPasswordVariable) + "=" + password,
                          std::string(kFingerprintVariable) + "=" + ports.fingerprint},
                         false, false);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  TChild recorder = Spawn({"parec", "--device=lm_student.monitor", "--rate=3600", "--format=u8", "--channels=1",
                           "--raw", "--latency-msec=10"},
                          {}, false, true);
  TChild player = Spawn({"pacat", "--device=lm_click", "--rate=3600", "--format=u8", "--channels=1", "--raw",
                         "--latency-msec=10"},
                        {}, true, false);

  // The player gets a steady stream: silence with a click every 1.5 s, in
  // 20 ms pieces at the real pace, so that its own buffer stays short.
  std::vector<uint8_t> recording;
  std::thread reader([&] {
    uint8_t buffer[4096];
    for (;;) {
      const ssize_t n = ::read(recorder.out, buffer, sizeof buffer);
      if (n <= 0) break;
      recording.insert(recording.end(), buffer, buffer + n);
    }
  });
  const int piece = kRate / 50;
  const int period = kClickEveryMillis * kRate / 1000;
  const int total = kRate / 2 + (kClicks + 1) * period;
  const auto start = std::chrono::steady_clock::now();
  for (int at = 0; at < total; at += piece) {
    std::vector<uint8_t> chunk(static_cast<size_t>(piece), 128);
    for (int i = 0; i < piece; ++i) {
      const int t = at + i - kRate / 2;  // half a second of silence first
      if (t >= 0 && t / period < kClicks && t % period < kClickMillis * kRate / 1000)
        chunk[static_cast<size_t>(i)] = (t / 4) % 2 ? 250 : 6;
    }
    if (!WriteAll(player.in, chunk)) break;
    std::this_thread::sleep_until(start + std::chrono::milliseconds((at + piece) * 1000 / kRate));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Stop(player);
  ::kill(recorder.pid, SIGTERM);
  reader.join();
  Stop(recorder);
  if (speech) PrintQuality(stream, *speech);
  Stop(console);
  Stop(student);

  // Onsets: a sample far from silence after at least kQuietMillis of quiet.
  std::vector<size_t> onsets;
  size_t quietSince = 0;
  bool quiet = true;
  for (size_t i = 0; i < recording.size(); ++i) {
    const bool loud = std::abs(static_cast<int>(recording[i]) - 128) > kThreshold;
    if (loud) {
      if (quiet && i - quietSince >= static_cast<size_t>(kRate * kQuietMillis / 1000)) onsets.push_back(i);
      quiet = false;
      quietSince = i;
    } else {
      quiet = true;
    }
  }
  // Each click's onsets come in pairs: as played, then as heard.
  std::vector<double> delays;
  for (size_t i = 0; i + 1 < onsets.size(); ++i) {
    const size_t gap = onsets[i + 1] - onsets[i];
    if (gap < static_cast<size_t>(period) * 2 / 3) {
      delays.push_back(static_cast<double>(gap) * 1000.0 / kRate);
      ++i;
    }
  }
  std::printf("mouth to ear, %s: %zu bytes recorded, %zu onsets, %zu of %d clicks heard at the student\n",
              NameOf(stream), recording.size(), onsets.size(), delays.size(), kClicks);
  if (FILE* f = std::fopen(reportPath.c_str(), "r")) {
    char line[512] = "";
    if (std::fgets(line, sizeof line, f) && stream == TStream::Wideband) std::printf("  student: %s", line);
    std::fclose(f);
  }
  return delays;
}

/// Stops the private sound server and removes its runtime folder once it has
/// gone (it removes its own files as it ends).
void StopSoundServer(const std::string& runtime) {
  RunQuiet({"pulseaudio", "--kill"});
  for (int i = 0; i < 50 && RunQuiet({"pulseaudio", "--check"}) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::error_code ignored;
  std::filesystem::remove_all(runtime, ignored);
}

int RunDriver() {
  // The private sound server.
  char runtime[] = "/tmp/lumora-m2e-XXXXXX";
  if (::mkdtemp(runtime) == nullptr) return 1;
  ::setenv("XDG_RUNTIME_DIR", runtime, 1);
  ::unsetenv("PULSE_SERVER");
  if (RunQuiet({"pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "--disallow-exit", "-n",
                "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=lm_console",
                "--load=module-null-sink sink_name=lm_student",
                "--load=module-combine-sink sink_name=lm_click slaves=lm_console,lm_student"}) != 0) {
    std::printf("mouth to ear: PulseAudio could not start; nothing measured\n");
    StopSoundServer(runtime);
    return 0;
  }
  for (int i = 0; i < 50 && RunQuiet({"pactl", "info"}) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  lumora::test::ScratchDir dir;
  const std::string password = "m2e" + std::to_string(::getpid());
  auto server = std::make_unique<lumora::test::Program>(lumora::test::FreePorts(dir),
                                                        std::vector<std::string>{"LUMORA_PASSWORD=" + password});
  const lumora::test::Ports ports = lumora::test::WaitListening(*server);
  if (ports.message == 0) {
    std::printf("mouth to ear: the server did not start\n");
    StopSoundServer(runtime);
    return 1;
  }
  std::vector<std::pair<TStream, std::vector<double>>> results;
  std::string speechError;
  const std::optional<lumora::bench::TSignal> speech = lumora::bench::SpeechSample(kSpeechRate, &speechError);
  if (!speech) std::printf("quality: no speech sample (%s); not measured\n", speechError.c_str());
  for (TStream stream : {TStream::Classic, TStream::Wideband})
    results.push_back({stream, RunPhase(stream, ports, password, speech)});
  server->Stop(SIGTERM);
  StopSoundServer(runtime);

  for (auto& [stream, delays] : results) {
    if (delays.empty()) {
      std::printf("mouth to ear, %s: nothing heard\n", NameOf(stream));
      continue;
    }
    std::sort(delays.begin(), delays.end());
    std::printf("mouth to ear, %-8s: median %.0f ms, worst %.0f ms, best %.0f ms over %zu clicks (telephone bound 150 ms)\n",
                NameOf(stream), delays[delays.size() / 2], delays.back(), delays.front(), delays.size());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ::signal(SIGPIPE, SIG_IGN);
  if (args.size() == 4 && (args[0] == "--console" || args[0] == "--student")) {
    const auto messagePort = static_cast<uint16_t>(std::stoi(args[1]));
    const auto audioPort = static_cast<uint16_t>(std::stoi(args[2]));
    const TStream stream = args[3] == "wideband" ? TStream::Wideband : TStream::Classic;
    return args[0] == "--console" ? RunConsole(messagePort, audioPort, stream) : RunStudent(messagePort, audioPort);
  }
  return RunDriver();
}
