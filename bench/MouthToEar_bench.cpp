// Mouth to ear: how long a sound the teacher makes takes to come out of a
// student's speaker. A driver that prints its figures, no Google Benchmark.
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
// (a second copy of this driver, --console); the student is a simulated
// student that plays every voice block through the PulseAudio wave output
// (a third copy, --student); the server program runs headless. 20 clicks,
// about one every 1.5 s; printed: the median and the worst delay.
//
// What the delay is made of: the capture block (360 bytes, 100 ms: a click
// waits until its block is full, 0 to 100 ms depending on where in the block
// it falls), PulseAudio's capture latency, the relay through the server on
// loopback (about a millisecond), and the playback queue of the student's
// wave output (PulseAudio's buffer).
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Classroom.h"
#include "EpollLoop.h"
#include "LoopTimer.h"
#include "SimStudent.h"
#include "WaveDevice.h"
#include "classroom/ServerProcess.h"
#include "classroom/TestDataModule.h"
#include "console/ConsoleTestView.h"
#include "uDM.h"

extern char** environ;

namespace {

constexpr const char* kPasswordVariable = "LUMORA_BENCH_PASSWORD";
// The server's fingerprint, which the console pins (empty: plain channels).
constexpr const char* kFingerprintVariable = "LUMORA_BENCH_FINGERPRINT";
constexpr int kRate = 3600;
constexpr int kClicks = 20;
// Not a multiple of the 100 ms capture block, so that the clicks fall at
// every point of a block in turn.
constexpr int kClickEveryMillis = 1537;
constexpr int kClickMillis = 15;
constexpr int kThreshold = 40;  // distance from the silent level 128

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

int RunConsole(uint16_t messagePort, uint16_t audioPort) {
  hx::EpollLoop loop;
  lumora::test::ScratchDir settings;
  lmadmin::test::TTestView view;
  lmadmin::Tdm dm(&view, settings.Path(),
                  {hx::NewWaveInDevice("Lumora bench console"), hx::NewWaveOutDevice("Lumora bench console"), nullptr});
  // Encrypted, the server's fingerprint pinned, as the console would after
  // the teacher trusted it.
  const char* fingerprint = std::getenv(kFingerprintVariable);
  lumora::test::AimAt(dm, {messagePort, audioPort, fingerprint ? fingerprint : ""});
  view.answer = lmadmin::TLoginData{"127.0.0.1", "admin", std::getenv(kPasswordVariable)};
  if (!dm.Login()) return 1;
  dm.SetWideband(false);  // the classic stream's mouth to ear
  dm.StartVoice();
  if (!dm.wIn->active()) return 1;
  loop.Run();  // until SIGTERM ends the process
  return 0;
}

int RunStudent(uint16_t messagePort, uint16_t audioPort) {
  hx::EpollLoop loop;
  std::unique_ptr<hx::TunavclWaveOutDevice> out = hx::NewWaveOutDevice("Lumora bench student");
  out->pcm_samplesPerSec = lumora::kVoiceSampleRate;
  out->pcm_bitsPerSample = lumora::kVoiceBitsPerSample;
  out->pcm_numChannels = lumora::kVoiceChannels;
  out->setActive(true);
  if (!out->active()) return 1;
  lmsim::TSimStudent student("listener", "", {"127.0.0.1", messagePort, audioPort, false});
  student.OnVoice = [&](lmsim::TSimStudent&, const std::string&, const std::vector<uint8_t>& samples) {
    out->write(samples.data(), static_cast<uint32_t>(samples.size()), 0);
  };
  if (!student.Login()) return 1;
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
    RunQuiet({"pulseaudio", "--kill"});
    return 1;
  }
  const std::string mp = std::to_string(ports.message), ap = std::to_string(ports.audio);
  TChild student = Spawn({"/proc/self/exe", "--student", mp, ap}, {"PULSE_SINK=lm_student"}, false, false);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  TChild console = Spawn({"/proc/self/exe", "--console", mp, ap},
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
  Stop(console);
  Stop(student);
  server->Stop(SIGTERM);
  RunQuiet({"pulseaudio", "--kill"});

  // Onsets: a sample far from silence after at least 50 ms of quiet.
  std::vector<size_t> onsets;
  size_t quietSince = 0;
  bool quiet = true;
  for (size_t i = 0; i < recording.size(); ++i) {
    const bool loud = std::abs(static_cast<int>(recording[i]) - 128) > kThreshold;
    if (loud) {
      if (quiet && i - quietSince >= static_cast<size_t>(kRate / 20)) onsets.push_back(i);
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
  std::printf("mouth to ear: %zu bytes recorded, %zu onsets, %zu of %d clicks heard at the student\n",
              recording.size(), onsets.size(), delays.size(), kClicks);
  if (delays.empty()) return 0;
  std::vector<double> sorted = delays;
  std::sort(sorted.begin(), sorted.end());
  std::printf("mouth to ear: median %.0f ms, worst %.0f ms, best %.0f ms (telephone bound 150 ms)\n",
              sorted[sorted.size() / 2], sorted.back(), sorted.front());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ::signal(SIGPIPE, SIG_IGN);
  if (args.size() == 3 && args[0] == "--console")
    return RunConsole(static_cast<uint16_t>(std::stoi(args[1])), static_cast<uint16_t>(std::stoi(args[2])));
  if (args.size() == 3 && args[0] == "--student")
    return RunStudent(static_cast<uint16_t>(std::stoi(args[1])), static_cast<uint16_t>(std::stoi(args[2])));
  return RunDriver();
}
