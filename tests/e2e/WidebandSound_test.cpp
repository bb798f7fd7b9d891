// Wideband voice through real sound: a spoken sentence made with espeak-ng
// is played into a null sink whose monitor is the console's capture; the
// console's data module sends it through the server program to the student
// program's data module, whose wideband playback goes to a second null sink.
// Both sinks' monitors are recorded at 16 kHz: what the student played must
// hold the speech's content above 3 kHz (the classic stream of 3600 samples
// a second carries nothing above 1.8 kHz) and follow the original closely.
//
// Needs the private PulseAudio of scripts/test (or source
// scripts/test-services) and espeak-ng; skips with a message without them.
// The two sinks are its own, and only this process is pointed at them
// (PULSE_SOURCE, PULSE_SINK), so other sound tests on the same server are
// not disturbed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "Classroom.h"
#include "EpollLoop.h"
#include "MainLoop.h"
#include "StudentDM.h"
#include "TestWaveDevice.h"
#include "WidebandFrame.h"
#include "WidebandPlayer.h"
#include "classroom/Participant.h"
#include "classroom/ServerProcess.h"
#include "classroom/TestDataModule.h"
#include "console/ConsoleTestView.h"
#include "student/StudentTestView.h"
#include "uDM.h"

extern char** environ;

namespace {

using lumora::test::FreePorts;
using lumora::test::Ports;
using lumora::test::Program;
using lumora::test::ScratchDir;
using lumora::test::StartClassServer;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "classpw";
constexpr int kRate = 16000;

/// Runs a shell command; its standard output, and whether it succeeded.
bool Shell(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return false;
  std::string text;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  const int status = pclose(pipe);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (out != nullptr) *out = text;
  return status == 0;
}

/// A program whose standard output goes to a file; stopped and reaped when
/// the object goes.
class TChild {
 public:
  TChild(std::vector<std::string> argv, const std::string& outFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&FPid, args[0], &actions, nullptr, args.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TChild() { Stop(); }
  bool Started() const { return FPid > 0; }
  bool Running() {
    if (FPid <= 0) return false;
    int status = 0;
    if (waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      return false;
    }
    return true;
  }
  void Stop() {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = -1;
  }

 private:
  pid_t FPid = -1;
};

std::vector<double> ReadS16(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] =
        static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return samples;
}

/// The start of the speech: the first 10 ms whose level is a tenth of the
/// loudest 10 ms. -1 when there is none.
double OnsetSeconds(const std::vector<double>& s) {
  constexpr size_t kWindow = kRate / 100;
  std::vector<double> levels;
  for (size_t at = 0; at + kWindow <= s.size(); at += kWindow) {
    double sum = 0;
    for (size_t i = at; i < at + kWindow; ++i) sum += s[i] * s[i];
    levels.push_back(std::sqrt(sum / kWindow));
  }
  double loudest = 0;
  for (double l : levels) loudest = std::max(loudest, l);
  if (loudest < 100) return -1;
  for (size_t w = 0; w < levels.size(); ++w)
    if (levels[w] > loudest / 10) return static_cast<double>(w * kWindow) / kRate;
  return -1;
}

void Fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * std::numbers::pi / static_cast<double>(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> wn(1);
      for (size_t j = 0; j < len / 2; ++j) {
        const std::complex<double> u = a[i + j], v = a[i + j + len / 2] * wn;
        a[i + j] = u + v;
        a[i + j + len / 2] = u - v;
        wn *= w;
      }
    }
  }
}

/// The share of a recording's energy between 3 and 7.5 kHz, of that
/// between 100 Hz and 7.5 kHz (Hann windows of 32 ms).
double HighBandShare(const std::vector<double>& s) {
  constexpr size_t kN = 512;
  double high = 0, all = 0;
  for (size_t at = 0; at + kN <= s.size(); at += kN / 2) {
    std::vector<std::complex<double>> a(kN);
    for (size_t i = 0; i < kN; ++i)
      a[i] = s[at + i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / (kN - 1)));
    Fft(a);
    for (size_t k = 1; k < kN / 2; ++k) {
      const double hz = static_cast<double>(k) * kRate / kN;
      const double e = std::norm(a[k]);
      if (hz >= 100 && hz <= 7500) all += e;
      if (hz >= 3000 && hz <= 7500) high += e;
    }
  }
  return all > 0 ? high / all : 0;
}

class WidebandSoundTest : public ::testing::Test {
 protected:
  void TearDown() override {
    student.reset();
    console.reset();
    if (server) server->Stop(SIGTERM);
    unsetenv("PULSE_SOURCE");
    unsetenv("PULSE_SINK");
    for (const std::string& module : modules) Shell("pactl unload-module " + module);
  }

  bool Pump(const std::function<bool()>& cond, int millis) { return lumora::test::Pump(cond, millis); }

  std::string LoadSink(const std::string& name) {
    std::string index;
    if (!Shell("pactl load-module module-null-sink sink_name=" + name + " rate=16000 channels=1", &index)) return "";
    modules.push_back(index);
    return index;
  }

  hx::EpollLoop loop;
  ScratchDir dir, consoleSettings, studentSettings, sound;
  std::unique_ptr<Program> server;
  Ports ports;
  lmadmin::test::TTestView consoleView;
  lmstudent::test::TTestView studentView;
  std::unique_ptr<lmadmin::Tdm> console;
  std::unique_ptr<lmstudent::TStudentDM> student;
  std::vector<std::string> modules;
};

TEST_F(WidebandSoundTest, SpeechFromTheConsolesCaptureComesOutOfTheStudentsPlaybackWithItsHighBandAndInTime) {
  if (!Shell("pactl info >/dev/null"))
    GTEST_SKIP() << "The PulseAudio daemon could not be reached (start it with scripts/test or source "
                    "scripts/test-services).";
  if (!Shell("espeak-ng --version >/dev/null"))
    GTEST_SKIP() << "espeak-ng is not installed (scripts/setup installs it): no speech sample to play.";

  const std::string speech = sound.Path() + "/speech.wav";
  ASSERT_TRUE(Shell("espeak-ng -s 150 -w '" + speech +
                    "' 'Six thick thistle sticks. She sells sea shells, and fresh fish, at the seashore.'"));
  const std::string tag = std::to_string(getpid());
  const std::string mouth = "lumora_mouth_" + tag, ear = "lumora_ear_" + tag;
  ASSERT_FALSE(LoadSink(mouth).empty());
  ASSERT_FALSE(LoadSink(ear).empty());
  // The console captures what is played into the mouth; the student plays
  // into the ear. The only capture and the only sound-server playback of
  // this process are those two.
  setenv("PULSE_SOURCE", (mouth + ".monitor").c_str(), 1);
  setenv("PULSE_SINK", ear.c_str(), 1);

  dir.Write("usernames.txt", "ann=a1\n");
  server = StartClassServer(FreePorts(dir), ports);
  ASSERT_NE(ports.message, 0) << server->Err();
  auto consoleOut = std::make_unique<hx::TTestWaveOut>();
  console = std::make_unique<lmadmin::Tdm>(
      &consoleView, consoleSettings.Path(),
      hx::TWaveDevices{hx::NewWaveInDevice("Lumora test console"), std::move(consoleOut), nullptr});
  lumora::test::AimAt(*console, ports);
  consoleView.connected = [this] { return console->r->Connected(); };
  consoleView.answer = lmadmin::TLoginData{"127.0.0.1", "admin", kPassword};
  ASSERT_TRUE(console->Login());

  auto classicOut = std::make_unique<hx::TTestWaveOut>();
  hx::TTestWaveOut* studentClassic = classicOut.get();
  student = std::make_unique<lmstudent::TStudentDM>(
      &studentView, studentSettings.Path(),
      hx::TWaveDevices{std::make_unique<hx::TTestWaveIn>(), std::move(classicOut),
                       hx::NewWaveOutDevice("Lumora test student")});
  lumora::test::AimAt(*student, ports);
  studentView.answer = lmstudent::TLoginData{"127.0.0.1", "ann", "a1"};
  ASSERT_TRUE(student->Login());
  ASSERT_TRUE(student->wOutWide->active()) << (studentView.soundErrors.empty() ? "" : studentView.soundErrors[0]);
  ASSERT_TRUE(Pump([&] { return student->ConsoleReadsWideband(); }, 10000));

  console->StartVoice();
  ASSERT_TRUE(console->wIn->active()) << (consoleView.soundErrors.empty() ? "" : consoleView.soundErrors[0]);

  const std::string mouthRaw = sound.Path() + "/mouth.raw", earRaw = sound.Path() + "/ear.raw";
  auto record = [](const std::string& device, const std::string& file) {
    return std::make_unique<TChild>(std::vector<std::string>{"parec", "--device=" + device, "--rate=16000",
                                                             "--channels=1", "--format=s16le", "--latency-msec=10"},
                                    file);
  };
  auto mouthRec = record(mouth + ".monitor", mouthRaw);
  auto earRec = record(ear + ".monitor", earRaw);
  ASSERT_TRUE(mouthRec->Started() && earRec->Started());
  Pump([] { return false; }, 500);  // both recordings running, the console sending silence

  TChild play({"paplay", "--device=" + mouth, speech}, "/dev/null");
  ASSERT_TRUE(play.Started());
  ASSERT_TRUE(Pump([&] { return !play.Running(); }, 30000)) << "the speech did not finish playing";
  Pump([] { return false; }, 800);  // the tail through the class
  mouthRec->Stop();
  earRec->Stop();
  console->StopVoice();

  const std::vector<double> original = ReadS16(mouthRaw);
  const std::vector<double> heard = ReadS16(earRaw);
  ASSERT_GT(original.size(), static_cast<size_t>(kRate)) << "nothing was recorded from the mouth";
  const double onsetOriginal = OnsetSeconds(original);
  const double onsetHeard = OnsetSeconds(heard);
  ASSERT_GE(onsetOriginal, 0) << "the speech is not in the mouth's recording";
  ASSERT_GE(onsetHeard, 0) << "nothing of the speech came out of the student's playback";
  const double delayMs = (onsetHeard - onsetOriginal) * 1000;
  const double shareOriginal = HighBandShare(original);
  const double shareHeard = HighBandShare(heard);
  std::printf("mouth to ear (onsets of two recordings, coarse): %.0f ms; energy above 3 kHz: %.1f %% of the speech, "
              "%.1f %% of what the student played\n",
              delayMs, 100 * shareOriginal, 100 * shareHeard);
  RecordProperty("delay_ms", static_cast<int>(delayMs));

  // In time: well within half a second even on a loaded machine with
  // sanitizers. The two recordings start some tens of milliseconds apart
  // (two programs), so this is a coarse figure; the benchmark measures the
  // real one.
  EXPECT_GT(delayMs, -100);
  EXPECT_LT(delayMs, 500);
  // The high band arrives: at least a third of the original's share (Opus at
  // 24 kbit/s codes up to 8 kHz, with less detail up there); the classic
  // stream would have none at all.
  EXPECT_GT(shareOriginal, 0.02) << "the speech sample has too little above 3 kHz to tell";
  EXPECT_GT(shareHeard, shareOriginal / 3);
  // Only the frames were played: the classic blocks came beside them.
  EXPECT_TRUE(studentClassic->played.empty());
  EXPECT_GT(student->WidebandPlayer().FramesPlayed(), 50u);
}

}  // namespace
