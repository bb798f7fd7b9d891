// The PulseAudio wave devices against a real sound server (the private one of
// the test script, whose default sink is a null sink and default source its
// monitor), against servers that cannot be reached, and across activation,
// deactivation and destruction.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EpollLoop.h"
#include "WaveDevice.h"

extern char** environ;

#if defined(__SANITIZE_THREAD__)
#define LUMORA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMORA_TSAN 1
#endif
#endif

#ifdef LUMORA_TSAN
// libpulse hands objects between its threads through its own lock-free free
// lists and lazily created static mutexes, with atomics that ThreadSanitizer
// cannot see in the uninstrumented library. These entries name only those
// libpulse functions, so races in our own code (callbacks on the loop thread
// included) are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_packet_new_data\n"
         "race:pa_srbchannel_read\n"
         "race:pa_mutex_lock\n";
}
#endif

namespace hx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 3600;
constexpr uint32_t kBlock = 360;       // 100 ms
constexpr size_t kPlaybackLimit = 720;  // 200 ms
const std::string kNoServer = "No sound server could be reached: ";
const std::string kWorksOn = "The console works on without sound.";

// ---- Helpers ---------------------------------------------------------------

template <typename Pred>
bool PumpUntil(MainLoop& loop, Pred done, std::chrono::milliseconds limit = 10000ms) {
  auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    loop.ProcessMessages(10ms);
  }
  return true;
}

void PumpFor(MainLoop& loop, std::chrono::milliseconds span) {
  PumpUntil(loop, [] { return false; }, span);
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A child program with its standard input or output on a pipe; killed and
// reaped when the object goes.
class Child {
 public:
  enum class Pipe { None, Stdin, Stdout };

  Child(std::vector<std::string> argv, Pipe pipeKind, std::vector<std::string> extraEnv = {}) {
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipeKind != Pipe::None) {
      if (pipe2(fds, O_CLOEXEC) != 0) return;
      int childEnd = pipeKind == Pipe::Stdin ? fds[0] : fds[1];
      posix_spawn_file_actions_adddup2(&actions, childEnd, pipeKind == Pipe::Stdin ? 0 : 1);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
    for (auto& e : extraEnv) envStrings.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pipeKind != Pipe::None) {
      close(pipeKind == Pipe::Stdin ? fds[0] : fds[1]);
      fd_ = pipeKind == Pipe::Stdin ? fds[1] : fds[0];
    }
  }
  ~Child() {
    CloseFd();
    Kill(SIGKILL);
  }

  bool started() const { return pid_ > 0; }
  int fd() const { return fd_; }
  void CloseFd() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void Kill(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// A square wave of 8-bit unsigned samples around 128.
std::vector<uint8_t> SquareTone(double freq, int rate, double seconds, int amplitude = 60) {
  std::vector<uint8_t> out(size_t(seconds * rate));
  for (size_t i = 0; i < out.size(); ++i) {
    double phase = std::fmod(double(i) * freq / rate, 1.0);
    out[i] = uint8_t(128 + (phase < 0.5 ? amplitude : -amplitude));
  }
  return out;
}

// Signal power at one frequency (Goertzel), samples centred on 128.
double PowerAt(const std::vector<uint8_t>& samples, double freq, int rate) {
  double coeff = 2 * std::cos(2 * M_PI * freq / rate);
  double s1 = 0, s2 = 0;
  for (uint8_t x : samples) {
    double s0 = (double(x) - 128) + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / double(samples.size());
}

size_t LoudSamples(const std::vector<uint8_t>& samples) {
  size_t n = 0;
  for (uint8_t x : samples) n += std::abs(int(x) - 128) > 20;
  return n;
}

// Appends whatever the non-blocking descriptor has to offer.
void DrainInto(int fd, std::vector<uint8_t>& out) {
  uint8_t buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
}

template <typename Device>
void SetClassroomFormat(Device& device) {
  device.pcm_samplesPerSec = kRate;
  device.pcm_bitsPerSample = 8;
  device.pcm_numChannels = 1;
}

// Records the default source (the null sink's monitor) at the classroom's
// format through parec.
class Recorder {
 public:
  Recorder()
      : child_({"parec", "--raw", "--format=u8", "--rate=3600", "--channels=1", "--latency-msec=20"},
               Child::Pipe::Stdout) {
    if (child_.fd() >= 0) fcntl(child_.fd(), F_SETFL, O_NONBLOCK);
  }
  bool started() const { return child_.started(); }
  // Reads what has been recorded so far.
  void Poll() {
    if (child_.fd() >= 0) DrainInto(child_.fd(), samples);
  }
  std::vector<uint8_t> samples;

 private:
  Child child_;
};

// ---- Fixture ---------------------------------------------------------------

class WaveDeviceTest : public ::testing::Test {
 protected:
  EpollLoop loop;

  // Opens a device once to learn whether the test script's server answers.
  bool ServerReachable(std::string& why) {
    auto probe = NewWaveOutDevice("Lumora test probe");
    SetClassroomFormat(*probe);
    probe->onError = [&](TunavclWaveDevice*, const std::string& message) { why = message; };
    probe->setActive(true);
    return probe->active();
  }
};

#define SKIP_WITHOUT_SERVER()                                                                      \
  do {                                                                                             \
    std::string why;                                                                               \
    if (!ServerReachable(why))                                                                     \
      GTEST_SKIP() << "The PulseAudio daemon could not be reached (start it with scripts/test or " \
                      "source scripts/test-services): "                                            \
                   << why;                                                                         \
  } while (0)

// ---- Capture -----------------------------------------------------------------

TEST_F(WaveDeviceTest, CapturesAToneAsBlocksOnTheMainThread) {
  SKIP_WITHOUT_SERVER();
  // A 440 Hz tone played into the null sink by another client, at another rate.
  Child player({"pacat", "--playback", "--raw", "--format=u8", "--rate=8000", "--channels=1"}, Child::Pipe::Stdin);
  ASSERT_TRUE(player.started());
  auto tone = SquareTone(440, 8000, 5.0);
  // The pipe holds 64 KiB, more than the tone; closing it ends the player.
  fcntl(player.fd(), F_SETPIPE_SZ, 1 << 17);
  ASSERT_EQ(ssize_t(tone.size()), write(player.fd(), tone.data(), tone.size()));
  player.CloseFd();

  auto wIn = NewWaveInDevice("Lumora test");
  SetClassroomFormat(*wIn);
  ASSERT_EQ(kBlock, wIn->blockSize);
  std::vector<std::vector<uint8_t>> blocks;
  bool offMain = false, wrongSender = false;
  wIn->onDataAvailable = [&](TunavclWaveInDevice* sender, const void* data, uint32_t len) {
    offMain = offMain || !loop.IsMainThread();
    wrongSender = wrongSender || sender != wIn.get();
    auto* bytes = static_cast<const uint8_t*>(data);
    blocks.emplace_back(bytes, bytes + len);
  };
  std::string error;
  wIn->onError = [&](TunavclWaveDevice*, const std::string& message) { error = message; };
  wIn->setActive(true);
  ASSERT_TRUE(wIn->active()) << error;

  // Two seconds of tone after the first loud block.
  std::vector<uint8_t> loud;
  ASSERT_TRUE(PumpUntil(loop, [&] {
    loud.clear();
    for (auto& b : blocks)
      if (LoudSamples(b) > b.size() / 2) loud.insert(loud.end(), b.begin(), b.end());
    return loud.size() >= 2 * kRate;
  })) << blocks.size() << " blocks, " << loud.size() << " loud bytes";
  wIn->setActive(false);

  EXPECT_FALSE(offMain);
  EXPECT_FALSE(wrongSender);
  for (auto& b : blocks) EXPECT_EQ(kBlock, b.size());
  // Captured at 3600 samples per second, the tone is found at 440 Hz and not
  // elsewhere below the Nyquist frequency.
  double at440 = PowerAt(loud, 440, kRate);
  for (double other : {300.0, 700.0, 1000.0, 1700.0})
    EXPECT_GT(at440, 10 * PowerAt(loud, other, kRate)) << "at " << other << " Hz";
}

// ---- Playback ----------------------------------------------------------------

TEST_F(WaveDeviceTest, PlaysWrittenBytesInOrder) {
  SKIP_WITHOUT_SERVER();
  Recorder recorder;
  ASSERT_TRUE(recorder.started());
  ASSERT_TRUE(PumpUntil(loop, [&] {
    recorder.Poll();
    return !recorder.samples.empty();
  }));

  auto wOut = NewWaveOutDevice("Lumora test");
  SetClassroomFormat(*wOut);
  wOut->setActive(true);
  ASSERT_TRUE(wOut->active());

  // 0.8 s at 440 Hz, then 0.8 s at 1000 Hz, written block by block as a
  // voice arrives, one block every 100 ms.
  auto sound = SquareTone(440, kRate, 0.8);
  auto high = SquareTone(1000, kRate, 0.8);
  sound.insert(sound.end(), high.begin(), high.end());
  size_t offset = 0;
  size_t queued = 0;
  auto writeBlock = [&] {
    if (offset >= sound.size()) return;
    queued += wOut->write(sound.data() + offset, kBlock, 0);
    offset += kBlock;
  };
  writeBlock();
  TimerId timer = loop.StartTimer(100ms, writeBlock);
  ASSERT_TRUE(PumpUntil(loop, [&] {
    recorder.Poll();
    return offset >= sound.size();
  }));
  loop.StopTimer(timer);
  EXPECT_GT(queued, sound.size() / 2);

  // Classify each 100 ms of the recording by its stronger tone.
  int first440 = -1, last440 = -1, first1000 = -1, last1000 = -1;
  auto classify = [&] {
    first440 = last440 = first1000 = last1000 = -1;
    const auto& rec = recorder.samples;
    for (size_t i = 0; i + kBlock <= rec.size(); i += kBlock) {
      std::vector<uint8_t> window(rec.begin() + i, rec.begin() + i + kBlock);
      if (LoudSamples(window) < kBlock / 2) continue;
      int index = int(i / kBlock);
      double low = PowerAt(window, 440, kRate), hi = PowerAt(window, 1000, kRate);
      if (low > 4 * hi) {
        if (first440 < 0) first440 = index;
        last440 = index;
      } else if (hi > 4 * low) {
        if (first1000 < 0) first1000 = index;
        last1000 = index;
      }
    }
  };
  // The end of the sound reaches the recording after the playback queue and
  // the recorder's own delay, which grow on a loaded machine: wait for the
  // second tone's last windows (silence follows them), within a generous
  // bound, instead of a fixed time.
  PumpUntil(loop, [&] {
    recorder.Poll();
    classify();
    return first1000 >= 0 && last1000 >= first1000 + 3;
  });
  PumpFor(loop, 300ms);
  recorder.Poll();
  classify();
  ASSERT_GE(first440, 0) << "the first tone was not played";
  ASSERT_GE(first1000, 0) << "the second tone was not played";
  EXPECT_LT(last440, first1000 + 1);
  EXPECT_LT(first440, first1000);
  EXPECT_LT(last440, last1000);
}

TEST_F(WaveDeviceTest, AFloodOfBytesQueuesNoMoreThanTheLimit) {
  SKIP_WITHOUT_SERVER();
  Recorder recorder;
  ASSERT_TRUE(recorder.started());
  ASSERT_TRUE(PumpUntil(loop, [&] {
    recorder.Poll();
    return !recorder.samples.empty();
  }));

  auto wOut = NewWaveOutDevice("Lumora test");
  SetClassroomFormat(*wOut);
  wOut->setActive(true);
  ASSERT_TRUE(wOut->active());

  // Ten seconds at once, then again: only about 200 ms is taken.
  auto flood = SquareTone(440, kRate, 10.0);
  auto start = Clock::now();
  uint32_t first = wOut->write(flood.data(), uint32_t(flood.size()), 0);
  uint32_t second = wOut->write(flood.data(), uint32_t(flood.size()), 0);
  EXPECT_LT(Clock::now() - start, 1s) << "write waited for the server";
  EXPECT_GT(first, 0u);
  EXPECT_LE(first + second, kPlaybackLimit);

  size_t before = recorder.samples.size();
  PumpFor(loop, 2000ms);
  recorder.Poll();
  std::vector<uint8_t> after(recorder.samples.begin() + long(before), recorder.samples.end());
  size_t loud = LoudSamples(after);
  EXPECT_GT(loud, kPlaybackLimit / 4) << "nothing was played";
  EXPECT_LT(loud, kPlaybackLimit * 3 / 2) << "more than the limit was played";
}

TEST_F(WaveDeviceTest, WhatOneDevicePlaysAnotherCaptures) {
  SKIP_WITHOUT_SERVER();
  auto wOut = NewWaveOutDevice("Lumora test");
  auto wIn = NewWaveInDevice("Lumora test");
  SetClassroomFormat(*wOut);
  SetClassroomFormat(*wIn);
  std::vector<uint8_t> captured;
  wIn->onDataAvailable = [&](TunavclWaveInDevice*, const void* data, uint32_t len) {
    auto* bytes = static_cast<const uint8_t*>(data);
    captured.insert(captured.end(), bytes, bytes + len);
  };
  wIn->setActive(true);
  wOut->setActive(true);
  ASSERT_TRUE(wIn->active());
  ASSERT_TRUE(wOut->active());

  // A voice arriving block by block; an idle null sink may take up to two
  // seconds to start, so blocks are written until enough came back.
  auto tone = SquareTone(600, kRate, 0.1);
  TimerId timer = loop.StartTimer(100ms, [&] { wOut->write(tone.data(), kBlock, 0); });
  ASSERT_TRUE(PumpUntil(loop, [&] { return LoudSamples(captured) >= size_t(kRate); }))
      << LoudSamples(captured) << " loud samples of " << captured.size();
  loop.StopTimer(timer);
  EXPECT_GT(PowerAt(captured, 600, kRate), 10 * PowerAt(captured, 1100, kRate));
}

// ---- Activation, deactivation and destruction ----------------------------------

TEST_F(WaveDeviceTest, NoBlockArrivesAfterDeactivationOrDestruction) {
  SKIP_WITHOUT_SERVER();
  int blocks = 0;
  auto counter = [&](TunavclWaveInDevice*, const void*, uint32_t) { ++blocks; };
  // An open playback stream keeps the null sink at a low latency, so that
  // each capture starts at once instead of after the idle sink's long period.
  auto keeper = NewWaveOutDevice("Lumora test");
  SetClassroomFormat(*keeper);
  keeper->setActive(true);

  auto wIn = NewWaveInDevice("Lumora test");
  SetClassroomFormat(*wIn);
  wIn->onDataAvailable = counter;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    wIn->setActive(true);
    ASSERT_TRUE(wIn->active());
    int before = blocks;
    ASSERT_TRUE(PumpUntil(loop, [&] { return blocks > before; }));
    // Blocks captured meanwhile are posted but not yet delivered when the
    // device closes.
    std::this_thread::sleep_for(250ms);
    EXPECT_GT(loop.PendingCalls(), 0u);
    wIn->setActive(false);
    int atClose = blocks;
    PumpFor(loop, 300ms);
    EXPECT_EQ(atClose, blocks);
  }

  // Destroyed while active, with blocks posted: they must not reach it.
  for (int round = 0; round < 3; ++round) {
    auto doomed = NewWaveInDevice("Lumora test");
    SetClassroomFormat(*doomed);
    doomed->onDataAvailable = counter;
    doomed->setActive(true);
    ASSERT_TRUE(doomed->active());
    int before = blocks;
    ASSERT_TRUE(PumpUntil(loop, [&] { return blocks > before; }));
    std::this_thread::sleep_for(250ms);
    doomed.reset();
    int atDestroy = blocks;
    PumpFor(loop, 300ms);
    EXPECT_EQ(atDestroy, blocks);
  }
}

TEST_F(WaveDeviceTest, PlaybackSurvivesReopeningAndDestructionWhilePlaying) {
  SKIP_WITHOUT_SERVER();
  auto tone = SquareTone(440, kRate, 0.5);
  auto wOut = NewWaveOutDevice("Lumora test");
  SetClassroomFormat(*wOut);
  for (int round = 0; round < 6; ++round) {
    wOut->setActive(true);
    ASSERT_TRUE(wOut->active());
    EXPECT_GT(wOut->write(tone.data(), kBlock, 0), 0u);
    PumpFor(loop, 20ms);
    wOut->setActive(false);
    EXPECT_EQ(0u, wOut->write(tone.data(), kBlock, 0)) << "an inactive device plays nothing";
  }
  wOut->setActive(true);
  EXPECT_EQ(0u, wOut->write(nullptr, kBlock, 0));
  EXPECT_EQ(0u, wOut->write(tone.data(), 0, 0));
  EXPECT_GT(wOut->write(tone.data(), uint32_t(tone.size()), 0), 0u);
  wOut.reset();
  PumpFor(loop, 100ms);
}

// ---- Formats -----------------------------------------------------------------

TEST_F(WaveDeviceTest, AnUnsupportedFormatIsRefusedWithoutAServer) {
  struct Case {
    int rate, bits, channels;
  } cases[] = {{3600, 24, 1}, {3600, 0, 1}, {0, 8, 1}, {-5, 8, 1}, {3600, 8, 0}, {3600, 8, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.bits << " bits " << c.channels << " channels");
    auto wIn = NewWaveInDevice("Lumora test");
    wIn->pcm_samplesPerSec = c.rate;
    wIn->pcm_bitsPerSample = c.bits;
    wIn->pcm_numChannels = c.channels;
    std::vector<std::string> errors;
    wIn->onError = [&](TunavclWaveDevice*, const std::string& message) { errors.push_back(message); };
    wIn->setActive(true);
    wIn->setActive(true);
    EXPECT_FALSE(wIn->active());
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("sound format is not supported")) << errors[0];
  }
}

// ---- No server -------------------------------------------------------------------

// A unix socket in a folder of its own: not listening (connections are
// refused), listening without ever answering, or closing every connection.
class FakeServer {
 public:
  enum class Kind { Missing, Refusing, Silent, HangingUp };

  explicit FakeServer(Kind kind) {
    char tmpl[] = "/tmp/lumora-wave-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/native";
    if (kind == Kind::Missing) return;
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    if (kind == Kind::Refusing) return;
    EXPECT_EQ(0, listen(fd_, 8));
    if (kind == Kind::HangingUp) {
      fcntl(fd_, F_SETFL, O_NONBLOCK);
      closer_ = std::thread([this] {
        while (!stop_) {
          int c = accept(fd_, nullptr, nullptr);
          if (c >= 0)
            close(c);
          else
            std::this_thread::sleep_for(5ms);
        }
      });
    }
  }
  ~FakeServer() {
    stop_ = true;
    if (closer_.joinable()) closer_.join();
    if (fd_ >= 0) close(fd_);
    std::filesystem::remove_all(dir_);
  }
  std::string address() const { return "unix:" + path_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread closer_;
};

TEST_F(WaveDeviceTest, WithoutAServerActivationFailsFastAndReportsOnce) {
  struct Case {
    const char* name;
    FakeServer::Kind kind;
  } cases[] = {{"no socket", FakeServer::Kind::Missing},
               {"socket refusing", FakeServer::Kind::Refusing},
               {"server that never answers", FakeServer::Kind::Silent},
               {"server hanging up", FakeServer::Kind::HangingUp}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.kind);
    ScopedEnv env("PULSE_SERVER", server.address());

    auto wIn = NewWaveInDevice("Lumora test");
    auto wOut = NewWaveOutDevice("Lumora test");
    SetClassroomFormat(*wIn);
    SetClassroomFormat(*wOut);
    std::vector<std::string> errors;
    auto onError = [&](TunavclWaveDevice*, const std::string& message) { errors.push_back(message); };
    wIn->onError = onError;
    wOut->onError = onError;
    int blocks = 0;
    wIn->onDataAvailable = [&](TunavclWaveInDevice*, const void*, uint32_t) { ++blocks; };

    for (int attempt = 0; attempt < 3; ++attempt) {
      auto start = Clock::now();
      wIn->setActive(true);
      wOut->setActive(true);
      // The open is bounded at 2 s per device; a loaded machine gets slack.
      EXPECT_LT(Clock::now() - start, 8s);
      EXPECT_FALSE(wIn->active());
      EXPECT_FALSE(wOut->active());
      EXPECT_EQ(0u, wOut->write("abc", 3, 0));
    }
    wIn->setActive(false);
    wOut->setActive(false);
    PumpFor(loop, 50ms);

    ASSERT_EQ(2u, errors.size()) << "one report per device";
    for (auto& e : errors) {
      EXPECT_EQ(0u, e.find(kNoServer)) << e;
      EXPECT_NE(std::string::npos, e.find(kWorksOn)) << e;
      EXPECT_GT(e.size(), kNoServer.size() + kWorksOn.size() + 2) << "pulse's reason is missing: " << e;
    }
    EXPECT_EQ(0, blocks);
  }
}

// ---- A server that goes away ---------------------------------------------------

TEST_F(WaveDeviceTest, AServerThatGoesAwayIsReportedOnce) {
  // A private daemon of this test's own, so that stopping it disturbs nobody.
  char tmpl[] = "/tmp/lumora-pulse-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  chmod(dir.c_str(), 0700);
  std::string socketPath = dir + "/native";
  Child daemon({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
                "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socketPath,
                "--load=module-null-sink sink_name=lumora_gone"},
               Child::Pipe::None, {"XDG_RUNTIME_DIR=" + dir, "HOME=" + dir});
  if (!daemon.started()) GTEST_SKIP() << "pulseaudio could not be started";
  ScopedEnv env("PULSE_SERVER", "unix:" + socketPath);

  auto wOut = NewWaveOutDevice("Lumora test");
  auto wIn = NewWaveInDevice("Lumora test");
  SetClassroomFormat(*wOut);
  SetClassroomFormat(*wIn);
  std::vector<std::string> errors;
  bool offMain = false;
  auto onError = [&](TunavclWaveDevice*, const std::string& message) {
    offMain = offMain || !loop.IsMainThread();
    errors.push_back(message);
  };
  wOut->onError = onError;
  wIn->onError = onError;
  int blocks = 0;
  wIn->onDataAvailable = [&](TunavclWaveInDevice*, const void*, uint32_t) { ++blocks; };

  // The daemon needs a moment to create its socket.
  auto end = Clock::now() + 10s;
  while (!std::filesystem::exists(socketPath) && Clock::now() < end) std::this_thread::sleep_for(50ms);
  bool opened = false;
  while (!opened && Clock::now() < end) {
    wOut->setActive(true);
    opened = wOut->active();
    if (!opened) std::this_thread::sleep_for(100ms);
  }
  if (!opened) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "The private PulseAudio daemon could not be reached";
  }
  errors.clear();
  wIn->setActive(true);
  ASSERT_TRUE(wIn->active()) << (errors.empty() ? "" : errors[0]);
  ASSERT_TRUE(PumpUntil(loop, [&] { return blocks > 0; }));

  daemon.Kill(SIGKILL);
  EXPECT_TRUE(PumpUntil(loop, [&] { return !wIn->active() && !wOut->active(); }));
  int atFailure = blocks;
  PumpFor(loop, 300ms);
  EXPECT_EQ(atFailure, blocks);
  EXPECT_EQ(0u, wOut->write("abc", 3, 0));
  EXPECT_FALSE(offMain);
  ASSERT_EQ(2u, errors.size());
  for (auto& e : errors) EXPECT_EQ(0u, e.find(kNoServer)) << e;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hx
