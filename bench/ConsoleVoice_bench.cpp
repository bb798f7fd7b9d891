// CPU time the administrator console uses for voice, in two phases of
// --seconds N each (default 60):
//
//  talk  The teacher talks: the console's data module, logged in to the
//        classroom server program, captures from the real PulseAudio input at
//        3600 Hz, 8 bits, mono in blocks of 360 bytes and sends each with the
//        pointer position ("VOC" on the audio channel) while a student
//        receives.
//  play  A student holds the microphone and sends a 360-byte block every
//        100 ms; the console, after StopVoice(), plays them on the real
//        PulseAudio output.
//
// Printed for each phase: user + system CPU seconds of this process (which is
// the console alone: the server program and the student are child processes
// with their own accounts), the percentage of one core, and the blocks sent
// and received.
//
// The console here is its data module without widgets: the message loop is
// the built-in one and the window is a small view of this driver, whose
// pointer position moves a little with every block instead of coming from
// QCursor::pos(). The student is a second copy of this program started with
// --student.
//
// PulseAudio: the one reachable from the environment, else a private daemon
// with a null sink (its monitor as the default source) in a fresh runtime
// folder, stopped at the end. When none can be had the driver says so and
// exits with 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Classroom.h"
#include "EpollLoop.h"
#include "WaveDevice.h"
#include "classroom/Participant.h"
#include "classroom/TestDataModule.h"
#include "support/VectorItems.h"
#include "uDM.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using hx::Variant;
using lumora::test::Participant;
using lumora::test::Ports;
using lumora::test::Program;
using lumora::test::Pump;
using lumora::test::ScratchDir;

constexpr const char* kTeacherPassword = "classpw";
constexpr const char* kStudentName = "ann";
constexpr const char* kStudentPassword = "a1";
constexpr uint32_t kBlockBytes = 360;  // 100 ms at 3600 samples per second, 8 bits, mono
constexpr auto kBlockInterval = std::chrono::milliseconds(100);

// ---- Small process helpers ------------------------------------------------------------------

/// Runs a program found on PATH with its output discarded; its exit code, or -1.
int RunQuiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> store = args;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// User + system CPU seconds of this process, all its threads.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/// Processes the main thread's messages until the deadline.
void RunLoopUntil(Clock::time_point deadline) {
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    hx::ProcessMainThreadMessages(std::max(left, std::chrono::milliseconds(1)));
  }
}

// ---- PulseAudio -------------------------------------------------------------------------------

/// The sound server for the run: the reachable one, or a private one that
/// the destructor stops.
class PulseServer {
 public:
  PulseServer() {
    if (RunQuiet({"pactl", "info"}) == 0) {
      description_ = "the PulseAudio server of the environment";
      available_ = true;
      return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "lumora-pulse-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    runtime_ = pattern;
    ::chmod(runtime_.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    unsetenv("PULSE_SERVER");
    if (RunQuiet({"pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "--disallow-exit", "-n",
                  "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=lumora_null"}) != 0)
      return;
    started_ = true;
    for (int i = 0; i < 50 && RunQuiet({"pactl", "info"}) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (RunQuiet({"pactl", "info"}) != 0) return;
    RunQuiet({"pactl", "set-default-sink", "lumora_null"});
    RunQuiet({"pactl", "set-default-source", "lumora_null.monitor"});
    description_ = "a private PulseAudio with a null sink in " + runtime_;
    available_ = true;
  }
  ~PulseServer() {
    if (started_) {
      RunQuiet({"pulseaudio", "--kill"});
      // The daemon ends asynchronously and removes its files as it goes:
      // the folder is removed only after it has gone.
      for (int i = 0; i < 50 && RunQuiet({"pulseaudio", "--check"}) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!runtime_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(runtime_, ec);
    }
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool Available() const { return available_; }
  const std::string& Description() const { return description_; }

 private:
  std::string runtime_;
  std::string description_;
  bool started_ = false;
  bool available_ = false;
};

// ---- The console's parts ------------------------------------------------------------------------

/// The window's part for the data module: no widgets, the pointer moves on
/// a circle a little with every block, pending messages are processed as the
/// window does.
class DriverView final : public lmadmin::TConsoleView {
 public:
  using Items = lumora::test::TVectorItems;

  bool ShowLoginDialog(lmadmin::TLoginData& data) override {
    data = {"127.0.0.1", "admin", kTeacherPassword};
    return true;
  }
  void ShowError(const std::string& text) override { std::fprintf(stderr, "console error: %s\n", text.c_str()); }
  void UpdateControls() override {}
  lmadmin::TItemList& UserItems() override { return users_; }
  lmadmin::TItemList& LogLines() override { return log_; }
  void MicrophoneReturned() override {}
  bool VoiceOn() const override { return false; }
  lmadmin::TPoint CursorPos() override {
    ++step_;
    return {static_cast<int32_t>(960 + 300 * std::cos(step_ * 0.05)), static_cast<int32_t>(540 + 300 * std::sin(step_ * 0.05))};
  }
  void ProcessMessages() override { hx::ProcessMainThreadMessages(std::chrono::milliseconds(0)); }
  void ShowSoundError(const std::string& text) override {
    soundErrors.push_back(text);
    std::fprintf(stderr, "sound: %s\n", text.c_str());
  }
  bool AskTrustServer(const std::string&, const std::string&) override { return false; }

  std::vector<std::string> soundErrors;

 private:
  Items users_, log_;
  int step_ = 0;
};

/// A playback device that counts what the console hands it and what the
/// PulseAudio device behind it queued.
class CountingWaveOut final : public hx::TunavclWaveOutDevice {
 public:
  explicit CountingWaveOut(std::unique_ptr<hx::TunavclWaveOutDevice> inner) : inner_(std::move(inner)) {
    inner_->onError = [this](hx::TunavclWaveDevice*, const std::string& message) {
      if (opening_)
        openError_ = message;
      else
        DeviceFailed(message);
    };
  }
  uint32_t write(const void* data, uint32_t len, int flags) override {
    ++writes;
    uint32_t queued = inner_->write(data, len, flags);
    queuedBytes += queued;
    return queued;
  }
  uint64_t writes = 0;
  uint64_t queuedBytes = 0;

 protected:
  bool DoOpen(std::string& error) override {
    inner_->pcm_samplesPerSec = pcm_samplesPerSec;
    inner_->pcm_bitsPerSample = pcm_bitsPerSample;
    inner_->pcm_numChannels = pcm_numChannels;
    inner_->deviceId = deviceId;
    opening_ = true;
    openError_.clear();
    inner_->setActive(true);
    opening_ = false;
    if (inner_->active()) return true;
    error = openError_.empty() ? "The sound output could not be opened." : openError_;
    return false;
  }
  void DoClose() override { inner_->setActive(false); }

 private:
  std::unique_ptr<hx::TunavclWaveOutDevice> inner_;
  bool opening_ = false;
  std::string openError_;
};

// ---- The student, a child process -------------------------------------------------------------------

volatile sig_atomic_t gStop = 0;

/// --student listen|talk MESSAGE_PORT AUDIO_PORT SECONDS: logs in, writes
/// "ready", then counts the teacher's blocks until SIGTERM (listen) or waits
/// for the microphone and sends a block every 100 ms for SECONDS (talk). The
/// last line gives the figures.
int StudentMain(const std::string& mode, const Ports& ports, int seconds) {
  signal(SIGTERM, [](int) { gStop = 1; });
  hx::EpollLoop loop;
  Participant student(kStudentName, kStudentPassword, ports);
  student.Login();
  std::printf("ready\n");
  std::fflush(stdout);
  const double cpuStart = CpuSeconds();
  if (mode == "listen") {
    uint64_t received = 0, withPointer = 0, samples = 0;
    while (!gStop) {
      hx::ProcessMainThreadMessages(std::chrono::milliseconds(100));
      for (const Participant::Msg& m : student.voice) {
        std::optional<lumora::TTeacherVoice> voice = lumora::ReadTeacherVoice(m.data);
        if (m.command != lumora::kMsgVoc || !voice) continue;
        ++received;
        samples += voice->samples.size();
        if (voice->x != lumora::kNoPointer) ++withPointer;
      }
      student.voice.clear();
      student.serverMsgs.clear();
    }
    std::printf("received %llu blocks (%llu bytes, %llu with the pointer), student cpu %.3f s\n",
                static_cast<unsigned long long>(received), static_cast<unsigned long long>(samples),
                static_cast<unsigned long long>(withPointer), CpuSeconds() - cpuStart);
    return 0;
  }
  // talk: a 400 Hz tone, the same block every time.
  std::vector<uint8_t> block(kBlockBytes);
  for (uint32_t i = 0; i < kBlockBytes; ++i)
    block[i] = static_cast<uint8_t>(128 + 60 * std::sin(2 * M_PI * 400.0 * i / lumora::kVoiceSampleRate));
  const bool gotMicrophone = student.ServerMsg(std::string(lumora::kMsgVocOk)).has_value();
  const Variant payload = lumora::MakeStudentVoice(block);
  uint64_t sent = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  for (auto next = start; next < end && !gStop; next += kBlockInterval) {
    RunLoopUntil(next);
    student.audio->BroadcastMsg(std::string(lumora::kMsgVoc), payload, "");
    ++sent;
    student.voice.clear();
    student.userMsgs.clear();
  }
  RunLoopUntil(Clock::now() + std::chrono::milliseconds(300));  // the last block leaves
  std::printf("sent %llu blocks (%llu bytes)%s, student cpu %.3f s\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(sent * kBlockBytes),
              gotMicrophone ? "" : " without VOC_OK from the server", CpuSeconds() - cpuStart);
  return 0;
}

/// A second copy of this program as the student, its standard output on a pipe.
class StudentProcess {
 public:
  StudentProcess(const std::string& mode, const Ports& ports, int seconds) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> store = {"/proc/self/exe", "--student", mode, std::to_string(ports.message),
                                      std::to_string(ports.audio), std::to_string(seconds)};
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    fd_ = out[0];
    if (rc != 0) throw std::runtime_error("the student process did not start");
  }
  ~StudentProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }

  /// Reads what the student wrote within millis; false once its output ended.
  bool Read(int millis) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, millis) <= 0) return true;
    char buffer[1024];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    text_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  /// Waits (blocking) for "ready"; the console's loop is not needed for it.
  bool WaitReady() {
    auto until = Clock::now() + std::chrono::seconds(15);
    while (text_.find("ready\n") == std::string::npos && Clock::now() < until)
      if (!Read(100)) break;
    return text_.find("ready\n") != std::string::npos;
  }
  /// Runs the console's loop until the student's output ends (or 30 s pass);
  /// its last line.
  std::string Finish(bool terminate) {
    if (terminate) ::kill(pid_, SIGTERM);
    auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
      hx::ProcessMainThreadMessages(std::chrono::milliseconds(20));
      if (!Read(0)) break;
    }
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
    std::string rest = text_.substr(text_.find("ready\n") + 6);
    while (!rest.empty() && rest.back() == '\n') rest.pop_back();
    return rest.empty() ? "(the student wrote nothing)" : rest;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string text_;
};

void PrintPhase(double cpu, double wall) {
  std::printf("  console cpu: %.3f s user+system over %.1f s = %.2f %% of one core\n", cpu, wall,
              wall > 0 ? 100.0 * cpu / wall : 0.0);
}

int ConsoleMain(int seconds) {
  PulseServer pulse;
  if (!pulse.Available()) {
    std::printf("ConsoleVoice_bench: no PulseAudio server could be reached or started; nothing measured\n");
    return 0;
  }
  std::printf("Sound: %s\n", pulse.Description().c_str());
  std::printf("Console: the data module with the built-in message loop; the pointer position comes from this "
              "driver's view (it moves with every block), not from QCursor::pos()\n");
  std::printf("Student: a child process (its CPU is not counted with the console's)\n");
  std::printf("Phases of %d s each\n\n", seconds);

  ScratchDir serverDir, settings;
  serverDir.Write("usernames.txt", std::string(kStudentName) + "=" + kStudentPassword + "\n");
  Program server(lumora::test::FreePorts(serverDir),
                 std::vector<std::string>{std::string("LUMORA_PASSWORD=") + kTeacherPassword});
  const Ports ports = lumora::test::WaitListening(server);
  if (ports.message == 0) {
    std::fprintf(stderr, "ConsoleVoice_bench: the server program did not start: %s\n", server.Err().c_str());
    return 1;
  }

  hx::EpollLoop loop;
  DriverView view;
  auto out = std::make_unique<CountingWaveOut>(hx::NewWaveOutDevice("Lumora Admin"));
  CountingWaveOut* counter = out.get();
  auto dm = std::make_unique<lmadmin::Tdm>(&view, settings.Path(),
                                           lmadmin::TWaveDevices{hx::NewWaveInDevice("Lumora Admin"), std::move(out), nullptr});
  lumora::test::AimAt(*dm, ports);

  uint64_t captured = 0, capturedBytes = 0, voiceReceived = 0;
  std::optional<Clock::time_point> firstCapture;
  auto capture = dm->wIn->onDataAvailable;
  dm->wIn->onDataAvailable = [&, capture](hx::TunavclWaveInDevice* s, const void* data, uint32_t len) {
    if (!firstCapture) firstCapture = Clock::now();
    ++captured;
    capturedBytes += len;
    capture(s, data, len);
  };
  auto receive = dm->rAudio->OnReceiveMsg;
  dm->rAudio->OnReceiveMsg = [&, receive](hx::TSocketRequest* s, hx::THXThread* t, const std::string& sender,
                                          int32_t counter, const std::string& cmd, const Variant& client,
                                          const Variant& serverData) {
    if (cmd == lumora::kMsgVoc) ++voiceReceived;
    receive(s, t, sender, counter, cmd, client, serverData);
  };

  if (!dm->Login()) {
    std::fprintf(stderr, "ConsoleVoice_bench: the console did not log in\n");
    return 1;
  }

  // ---- Talking ----
  {
    StudentProcess student("listen", ports, seconds);
    if (!student.WaitReady()) throw std::runtime_error("the listening student did not log in");
    RunLoopUntil(Clock::now() + std::chrono::milliseconds(200));  // its LOGIN notice
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    dm->SetWideband(false);  // the classic capture's figures
    dm->StartVoice();
    RunLoopUntil(start + std::chrono::seconds(seconds));
    const double cpu = CpuSeconds() - cpu0;
    const double wall = Since(start);
    dm->StopVoice();
    std::printf("talk: capture 3600 Hz 8-bit mono, pointer and \"VOC\" sends\n");
    PrintPhase(cpu, wall);
    std::printf("  console captured %llu blocks (%llu bytes), sent while connected; the first came %.0f ms "
                "after StartVoice()\n",
                static_cast<unsigned long long>(captured), static_cast<unsigned long long>(capturedBytes),
                firstCapture ? 1000 * std::chrono::duration<double>(*firstCapture - start).count() : -1.0);
    std::printf("  student %s\n", student.Finish(true).c_str());
  }

  // ---- Playing a student's voice ----
  {
    StudentProcess student("talk", ports, seconds);
    if (!student.WaitReady()) throw std::runtime_error("the talking student did not log in");
    RunLoopUntil(Clock::now() + std::chrono::milliseconds(200));
    voiceReceived = 0;
    const uint64_t writes0 = counter->writes, queued0 = counter->queuedBytes;
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    // As the give button does: voice off (playback on), then the microphone to the student.
    dm->StopVoice();
    dm->r->SendClientMsg(std::string(lumora::kMsgSetVoice), lumora::MakeSetVoiceGive(kStudentName));
    RunLoopUntil(start + std::chrono::seconds(seconds));
    const double cpu = CpuSeconds() - cpu0;
    const double wall = Since(start);
    const uint64_t inWindow = voiceReceived;
    std::string studentLine = student.Finish(false);
    std::printf("play: a student's 360-byte block every 100 ms, played after StopVoice()\n");
    PrintPhase(cpu, wall);
    std::printf("  console received %llu blocks in the window (%llu in all), handed %llu to the output, "
                "which queued %llu bytes\n",
                static_cast<unsigned long long>(inWindow), static_cast<unsigned long long>(voiceReceived),
                static_cast<unsigned long long>(counter->writes - writes0),
                static_cast<unsigned long long>(counter->queuedBytes - queued0));
    std::printf("  student %s\n", studentLine.c_str());
    dm->r->SendClientMsg(std::string(lumora::kMsgSetVoice), lumora::MakeSetVoiceTakeBack());
  }
  if (!view.soundErrors.empty()) std::printf("sound problems reported: %zu (see above)\n", view.soundErrors.size());

  dm->Logout();
  dm.reset();
  server.Stop(SIGTERM);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    int seconds = 60;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--student" && i + 4 < argc) {
        Ports ports;
        ports.message = static_cast<uint16_t>(std::stoi(argv[i + 2]));
        ports.audio = static_cast<uint16_t>(std::stoi(argv[i + 3]));
        return StudentMain(argv[i + 1], ports, std::stoi(argv[i + 4]));
      }
      if (arg == "--seconds" && i + 1 < argc) {
        seconds = std::stoi(argv[++i]);
        if (seconds < 1) seconds = 1;
      }
    }
    return ConsoleMain(seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ConsoleVoice_bench: %s\n", e.what());
    return 1;
  }
}
