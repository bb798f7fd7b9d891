// CPU time the administrator console uses for voice, and the bit rates of
// both voice streams per student, in three phases of --seconds N each
// (default 60):
//
//  talk      The teacher talks on the classic stream: the console's data
//            module, logged in to the classroom server program, captures
//            from the real PulseAudio input at 3600 Hz, 8 bits, mono in
//            blocks of 360 bytes and sends each with the pointer position
//            ("VOC" on the audio channel) while a student receives.
//  talk wideband
//            The same with SetWideband(true): the capture at 16 kHz in 20 ms
//            blocks, each coded into a "WVOC" Opus frame, and the classic
//            blocks resampled from it, both sent.
//            --plain-student: the listening student joins without
//            encryption, so the bytes on the wire are the middleware's
//            packets alone.
//  play      A student holds the microphone and sends a 360-byte block every
//            100 ms; the console, after StopVoice(), plays them on the real
//            PulseAudio output.
//
// Printed for each phase: user + system CPU seconds of this process (which is
// the console alone: the server program and the student are child processes
// with their own accounts), the percentage of one core, and the blocks sent
// and received.
//
// For the talk phases, the listening student reaches the server's audio
// channel through a relay in its own process that counts the bytes the
// server sends it (TLS records included: the student encrypts, as the
// student program does; not counted: TCP/IP headers, about 52 bytes per
// segment). From the classic phase, where only "VOC" blocks come, follow the
// bytes on the wire per block; in the wideband phase the rest of the bytes
// are the frames'. Printed per student: the codec payload (classic samples,
// Opus packets, "WVOC" payloads with their header) and the bytes on the wire
// per message and per second.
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
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "SpeechSample.h"
#include "WidebandFrame.h"
#include "classroom/Participant.h"
#include "classroom/TestDataModule.h"
#include "support/RecordingProxy.h"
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

// ---- The teacher's voice ----------------------------------------------------------------------------

/// Speech into the default output (whose monitor the console captures from
/// on the private server), the spoken sample over and over, so that the
/// codec codes speech and not silence. pacat paces it: a write waits while
/// its buffer is full.
class Talker {
 public:
  Talker() {
    std::string error;
    std::optional<lumora::bench::TSignal> speech = lumora::bench::SpeechSample(lumora::kWidebandSampleRate, &error);
    if (!speech) {
      description_ = "silence (no speech sample: " + error + ")";
      return;
    }
    const std::vector<int16_t> pcm = lumora::bench::ToPcm16(*speech);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> store = {"pacat", "--playback", "--raw", "--rate=16000", "--format=s16le",
                                      "--channels=1", "--latency-msec=100"};
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "pacat", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    fd_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      description_ = "silence (pacat could not be started)";
      return;
    }
    description_ = "the spoken sample (espeak-ng, " + std::to_string(pcm.size() / lumora::kWidebandSampleRate) +
                   " s) over and over through pacat";
    writer_ = std::thread([this, pcm] {
      const auto* bytes = reinterpret_cast<const char*>(pcm.data());
      const size_t size = pcm.size() * sizeof(int16_t);
      while (!stopping_) {
        for (size_t done = 0; done < size && !stopping_;) {
          const ssize_t n = ::write(fd_, bytes + done, std::min<size_t>(size - done, 3200));
          if (n <= 0) return;
          done += static_cast<size_t>(n);
        }
      }
    });
  }
  ~Talker() {
    stopping_ = true;
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Talker(const Talker&) = delete;
  Talker& operator=(const Talker&) = delete;
  const std::string& Description() const { return description_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread writer_;
  std::string description_ = "silence";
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
  // The listener's audio channel goes through the counting relay.
  std::unique_ptr<lumora::test::TRecordingProxy> relay;
  Ports through = ports;
  if (mode == "listen") {
    relay = std::make_unique<lumora::test::TRecordingProxy>(ports.audio, false);
    through.audio = relay->Port();
  }
  Participant student(kStudentName, kStudentPassword, through);
  student.Login();
  std::printf("ready\n");
  std::fflush(stdout);
  const double cpuStart = CpuSeconds();
  if (mode == "listen") {
    // Counted from the end of the log-in on, so that its bytes are not.
    uint64_t received = 0, withPointer = 0, samples = 0, frames = 0, opusBytes = 0, frameBytes = 0;
    const uint64_t wireStart = relay->FromTarget();
    std::optional<Clock::time_point> first;
    Clock::time_point last;
    while (!gStop) {
      hx::ProcessMainThreadMessages(std::chrono::milliseconds(100));
      for (const Participant::Msg& m : student.voice) {
        if (!first) first = Clock::now();
        last = Clock::now();
        if (m.command == lumora::kMsgVocWide) {
          if (std::optional<lumora::TWidebandFrame> frame = lumora::ReadWidebandFrame(m.data)) {
            ++frames;
            opusBytes += frame->opus.size();
            frameBytes += m.data.Bytes().size();
          }
          continue;
        }
        std::optional<lumora::TTeacherVoice> voice = lumora::ReadTeacherVoice(m.data);
        if (m.command != lumora::kMsgVoc || !voice) continue;
        ++received;
        samples += voice->samples.size();
        if (voice->x != lumora::kNoPointer) ++withPointer;
      }
      student.voice.clear();
      student.serverMsgs.clear();
    }
    std::printf("received %llu blocks (%llu bytes, %llu with the pointer) and %llu wideband frames, student cpu "
                "%.3f s\n",
                static_cast<unsigned long long>(received), static_cast<unsigned long long>(samples),
                static_cast<unsigned long long>(withPointer), static_cast<unsigned long long>(frames),
                CpuSeconds() - cpuStart);
    std::printf("figures blocks=%llu samples=%llu frames=%llu opus=%llu payload=%llu wire=%llu seconds=%.3f\n",
                static_cast<unsigned long long>(received), static_cast<unsigned long long>(samples),
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(opusBytes),
                static_cast<unsigned long long>(frameBytes),
                static_cast<unsigned long long>(relay->FromTarget() - wireStart),
                first ? std::chrono::duration<double>(last - *first).count() : 0.0);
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
                                      std::to_string(ports.audio), std::to_string(seconds),
                                      ports.fingerprint.empty() ? "-" : ports.fingerprint};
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

/// What the listening student counted in a talk phase.
struct TWireFigures {
  uint64_t blocks = 0, samples = 0, frames = 0, opus = 0, payload = 0, wire = 0;
  double seconds = 0;
};

std::optional<TWireFigures> ReadWireFigures(const std::string& said) {
  const size_t at = said.find("figures ");
  if (at == std::string::npos) return std::nullopt;
  TWireFigures f;
  unsigned long long b, s, fr, o, p, w;
  if (std::sscanf(said.c_str() + at, "figures blocks=%llu samples=%llu frames=%llu opus=%llu payload=%llu wire=%llu seconds=%lf",
                  &b, &s, &fr, &o, &p, &w, &f.seconds) != 7)
    return std::nullopt;
  f.blocks = b, f.samples = s, f.frames = fr, f.opus = o, f.payload = p, f.wire = w;
  return f;
}

double PerMessage(double bytes, uint64_t count) { return count > 0 ? bytes / static_cast<double>(count) : 0.0; }

/// Bit rate of bytes per message at messages a second, in kbit/s.
double Kbits(double bytesPerMessage, double perSecond) { return bytesPerMessage * perSecond * 8 / 1000; }

void PrintClassicRates(const TWireFigures& f) {
  const double samples = PerMessage(static_cast<double>(f.samples), f.blocks);
  const double wire = PerMessage(static_cast<double>(f.wire), f.blocks);
  std::printf("  per student, classic \"VOC\" (10 blocks a second): codec payload %.0f bytes a block = %.1f kbit/s; "
              "on the wire %.0f bytes a block = %.1f kbit/s (%.1f kbit/s measured over %.1f s)\n",
              samples, Kbits(samples, 10), wire, Kbits(wire, 10),
              f.seconds > 0 ? static_cast<double>(f.wire) * 8 / 1000 / f.seconds : 0.0, f.seconds);
}

void PrintWidebandRates(const TWireFigures& f, const TWireFigures& classic) {
  // The classic blocks beside the frames cost what they cost alone; the rest
  // of the bytes are the frames'.
  const double blockWire = PerMessage(static_cast<double>(classic.wire), classic.blocks);
  const double frameWire = PerMessage(static_cast<double>(f.wire) - blockWire * static_cast<double>(f.blocks), f.frames);
  const double opus = PerMessage(static_cast<double>(f.opus), f.frames);
  const double payload = PerMessage(static_cast<double>(f.payload), f.frames);
  std::printf("  per student, wideband \"WVOC\" (50 frames a second): Opus %.1f bytes a frame = %.1f kbit/s, payload "
              "with its header %.1f bytes = %.1f kbit/s; on the wire %.0f bytes a frame = %.1f kbit/s\n",
              opus, Kbits(opus, 50), payload, Kbits(payload, 50), frameWire, Kbits(frameWire, 50));
  std::printf("  per student, both streams as a wideband console sends them: %.1f kbit/s on the wire (%.1f kbit/s "
              "measured over %.1f s, %llu blocks and %llu frames)\n",
              Kbits(blockWire, 10) + Kbits(frameWire, 50),
              f.seconds > 0 ? static_cast<double>(f.wire) * 8 / 1000 / f.seconds : 0.0, f.seconds,
              static_cast<unsigned long long>(f.blocks), static_cast<unsigned long long>(f.frames));
}

void PrintPhase(double cpu, double wall) {
  std::printf("  console cpu: %.3f s user+system over %.1f s = %.2f %% of one core\n", cpu, wall,
              wall > 0 ? 100.0 * cpu / wall : 0.0);
}

int ConsoleMain(int seconds, bool plainStudent) {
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
  auto dm = std::make_unique<lmadmin::Tdm>(
      &view, settings.Path(),
      lmadmin::TWaveDevices{hx::NewWaveInDevice("Lumora Admin"), std::move(out), hx::NewWaveOutDevice("Lumora Admin")});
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

  // ---- Talking, classic and wideband ----
  std::optional<TWireFigures> classicWire;
  auto talker = std::make_unique<Talker>();
  std::printf("The teacher says: %s\n\n", talker->Description().c_str());
  for (bool wideband : {false, true}) {
    Ports listenerPorts = ports;
    if (plainStudent) listenerPorts.fingerprint.clear();
    StudentProcess student("listen", listenerPorts, seconds);
    if (!student.WaitReady()) throw std::runtime_error("the listening student did not log in");
    RunLoopUntil(Clock::now() + std::chrono::milliseconds(200));  // its LOGIN notice
    captured = capturedBytes = 0;
    firstCapture.reset();
    dm->SetWideband(wideband);
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    dm->StartVoice();
    RunLoopUntil(start + std::chrono::seconds(seconds));
    const double cpu = CpuSeconds() - cpu0;
    const double wall = Since(start);
    dm->StopVoice();
    if (wideband)
      std::printf("talk wideband: capture 16 kHz 16-bit mono in 20 ms blocks, Opus coding, resampling to the "
                  "classic stream, \"WVOC\" and \"VOC\" sends\n");
    else
      std::printf("talk: capture 3600 Hz 8-bit mono, pointer and \"VOC\" sends\n");
    PrintPhase(cpu, wall);
    std::printf("  console captured %llu blocks (%llu bytes), sent while connected; the first came %.0f ms "
                "after StartVoice()\n",
                static_cast<unsigned long long>(captured), static_cast<unsigned long long>(capturedBytes),
                firstCapture ? 1000 * std::chrono::duration<double>(*firstCapture - start).count() : -1.0);
    const std::string said = student.Finish(true);
    std::printf("  student %s\n", said.substr(0, said.find('\n')).c_str());
    const std::optional<TWireFigures> figures = ReadWireFigures(said);
    if (!figures) continue;
    if (!wideband) {
      classicWire = figures;
      PrintClassicRates(*figures);
    } else if (classicWire) {
      PrintWidebandRates(*figures, *classicWire);
    }
  }
  dm->SetWideband(false);
  talker.reset();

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
  ::signal(SIGPIPE, SIG_IGN);  // a helper that ends early is a failed write, not the end of the driver
  try {
    int seconds = 60;
    bool plainStudent = false;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--student" && i + 5 < argc) {
        Ports ports;
        ports.message = static_cast<uint16_t>(std::stoi(argv[i + 2]));
        ports.audio = static_cast<uint16_t>(std::stoi(argv[i + 3]));
        if (std::string(argv[i + 5]) != "-") ports.fingerprint = argv[i + 5];
        return StudentMain(argv[i + 1], ports, std::stoi(argv[i + 4]));
      }
      if (arg == "--seconds" && i + 1 < argc) {
        seconds = std::stoi(argv[++i]);
        if (seconds < 1) seconds = 1;
      }
      if (arg == "--plain-student") plainStudent = true;
    }
    return ConsoleMain(seconds, plainStudent);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ConsoleVoice_bench: %s\n", e.what());
    return 1;
  }
}
