// Wideband voice through a whole class on one machine: the server program
// started headless on free ports, the console's and the student program's
// data modules (test-double wave devices, recording views) and a classic
// simulated student (lmsim) that knows only the classic "VOC". The test
// thread runs the one message loop of them all.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "Classroom.h"
#include "EpollLoop.h"
#include "MainLoop.h"
#include "SimStudent.h"
#include "SimVoice.h"
#include "StudentDM.h"
#include "TestWaveDevice.h"
#include "WidebandCapture.h"
#include "WidebandFrame.h"
#include "WidebandPlayer.h"
#include "classroom/Participant.h"
#include "classroom/ServerProcess.h"
#include "classroom/TestDataModule.h"
#include "console/ConsoleTestView.h"
#include "student/StudentTestView.h"
#include "uDM.h"

namespace {

using hx::Variant;
using lmsim::TSimStudent;
using lumora::test::FreePorts;
using lumora::test::NewTestDataModule;
using lumora::test::Ports;
using lumora::test::Program;
using lumora::test::ScratchDir;
using lumora::test::StartClassServer;

constexpr const char* kPassword = "classpw";
constexpr int kWaitMillis = 15000;
constexpr size_t kFrameBytes = lumora::kWidebandFrameSamples * 2;

/// 20 ms of a tone at hertz in 16-bit little-endian samples at 16 kHz, the
/// frame-th of a continuous tone, as a capture delivers it.
std::vector<uint8_t> ToneFrame(int frame, double hertz) {
  std::vector<uint8_t> block;
  for (int i = 0; i < lumora::kWidebandFrameSamples; ++i) {
    const double t = static_cast<double>(frame * lumora::kWidebandFrameSamples + i) / lumora::kWidebandSampleRate;
    const auto v = static_cast<uint16_t>(static_cast<int16_t>(6000 * std::sin(2 * std::numbers::pi * hertz * t)));
    block.push_back(static_cast<uint8_t>(v & 0xff));
    block.push_back(static_cast<uint8_t>(v >> 8));
  }
  return block;
}

/// The energy of a 16-bit little-endian recording, and how much of it sits
/// near hertz (a Goertzel filter): a played tone is mostly that.
double Energy(const std::vector<uint8_t>& bytes) {
  double sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const double s = static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8));
    sum += s * s;
  }
  return sum;
}
double ToneEnergy(const std::vector<uint8_t>& bytes, double hertz) {
  const double w = 2 * std::numbers::pi * hertz / lumora::kWidebandSampleRate;
  double s1 = 0, s2 = 0;
  const size_t n = bytes.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    const double x = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    const double s = x + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return 2 * power / static_cast<double>(n);
}

class WidebandClassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("usernames.txt", "ann=a1\nbob=b1\ncarl=c1\n");
    server = StartClassServer(FreePorts(dir), ports);
    ASSERT_NE(ports.message, 0) << server->Err();
    console = NewTestDataModule<lmadmin::Tdm>(consoleView, consoleSettings.Path(), ports, cIn, cOut, &cOutWide);
    consoleView.connected = [this] { return console->r->Connected(); };
    consoleView.answer = lmadmin::TLoginData{"127.0.0.1", "admin", kPassword};
    ASSERT_TRUE(console->Login()) << (consoleView.errors.empty() ? "" : consoleView.errors.back());
    ASSERT_TRUE(console->Wideband());

    // ann runs the student program; she logs in after the console, which
    // tells her that it reads frames when her "LOGIN" comes.
    student = NewTestDataModule<lmstudent::TStudentDM>(studentView, studentSettings.Path(), ports, sIn, sOut,
                                                       &sOutWide);
    studentView.answer = lmstudent::TLoginData{"127.0.0.1", "ann", "a1"};
    ASSERT_TRUE(student->Login());
    ASSERT_TRUE(Pump([&] { return student->ConsoleReadsWideband(); }));

    // bob runs a program that knows only the classic stream.
    bob = std::make_unique<TSimStudent>("bob", "b1", lmsim::TServerAddress{"127.0.0.1", ports.message, ports.audio,
                                                                          ports.fingerprint.empty()});
    bob->OnVoice = [this](TSimStudent&, const std::string& sender, const std::vector<uint8_t>& samples) {
      bobHeard.emplace_back(sender, samples);
    };
    carl = std::make_unique<lumora::test::Participant>("carl", "c1", ports);
    carl->Login();
    ASSERT_TRUE(bob->Login()) << bob->Stats().refusal;
  }
  void TearDown() override {
    carl.reset();
    bob.reset();
    student.reset();
    console.reset();
    if (server) server->Stop(SIGTERM);
  }

  bool Pump(const std::function<bool()>& cond, int millis = kWaitMillis) {
    return lumora::test::Pump(
        [&] {
          if (bob) bob->SendDueVoice(lmsim::MonotonicNanos());
          return cond();
        },
        millis);
  }

  /// Delivers count 20 ms capture blocks to in on the capture's clock (one
  /// every 20 ms since the first, late ones at once), the loop running in
  /// between.
  void Talk(hx::TTestWaveIn* in, int first, int count, double hertz) {
    const auto start = std::chrono::steady_clock::now();
    for (int f = 0; f < count; ++f) {
      const auto due = start + std::chrono::milliseconds(lumora::kWidebandFrameMillis * f);
      while (std::chrono::steady_clock::now() < due) hx::ProcessMainThreadMessages(std::chrono::milliseconds(1));
      in->Deliver(ToneFrame(first + f, hertz));
    }
  }

  /// The "VOC_OK" true of the microphone reached the student program.
  void GiveTo(const std::string& name) {
    console->StopVoice();
    console->AnnounceWideband(name);
    console->r->SendClientMsg(std::string(lumora::kMsgSetVoice), lumora::MakeSetVoiceGive(name));
  }
  void TakeBack() {
    console->r->SendClientMsg(std::string(lumora::kMsgSetVoice), lumora::MakeSetVoiceTakeBack());
  }

  hx::EpollLoop loop;
  ScratchDir dir;
  ScratchDir consoleSettings;
  ScratchDir studentSettings;
  std::unique_ptr<Program> server;
  Ports ports;
  lmadmin::test::TTestView consoleView;
  lmstudent::test::TTestView studentView;
  hx::TTestWaveIn* cIn = nullptr;
  hx::TTestWaveOut* cOut = nullptr;
  hx::TTestWaveOut* cOutWide = nullptr;
  hx::TTestWaveIn* sIn = nullptr;
  hx::TTestWaveOut* sOut = nullptr;
  hx::TTestWaveOut* sOutWide = nullptr;
  std::unique_ptr<lmadmin::Tdm> console;
  std::unique_ptr<lmstudent::TStudentDM> student;
  std::unique_ptr<TSimStudent> bob;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> bobHeard;
  std::unique_ptr<lumora::test::Participant> carl;
};

TEST_F(WidebandClassTest, TheTeachersFramesArePlayedByTheStudentProgramAndTheClassicReaderGetsItsBlocks) {
  console->StartVoice();
  constexpr int kFrames = 50;  // one second
  Talk(cIn, 0, kFrames, 1000);
  ASSERT_TRUE(Pump([&] {
    return student->WidebandPlayer().Stats().received == kFrames && bob->Stats().voiceBlocks >= 9 &&
           bob->Stats().wideFrames == kFrames;
  }));
  // The student program decoded and played the frames on its wideband
  // playback: the tone, not noise; nothing of the classic blocks played.
  ASSERT_TRUE(Pump([&] { return !student->WidebandPlayer().Playing(); }));
  EXPECT_GE(student->WidebandPlayer().FramesPlayed(), static_cast<uint64_t>(kFrames));
  // A loaded machine may hold a frame up past its turn now and then; nearly
  // all are decoded rather than concealed.
  EXPECT_GE(student->WidebandPlayer().Stats().played, static_cast<uint64_t>(kFrames - 5));
  const std::vector<uint8_t>& played = sOutWide->played;
  ASSERT_GE(played.size(), kFrames * kFrameBytes);
  EXPECT_GT(ToneEnergy(played, 1000) * static_cast<double>(played.size() / 2), 0.5 * Energy(played));
  EXPECT_TRUE(sOut->played.empty()) << "the classic blocks were played beside the frames";
  // The pointer travels with the frames.
  EXPECT_EQ(student->PointerX(), consoleView.cursor.x);

  // The classic reader gets [samples, x, y] blocks of 100 ms and counts
  // every frame, none lost.
  EXPECT_EQ(bob->Stats().voiceBlocks, 9);
  EXPECT_EQ(bob->Stats().wideLost, 0);
  EXPECT_EQ(bob->Stats().badWideFrames, 0);
  for (const auto& [from, samples] : bobHeard)
    EXPECT_EQ(samples.size(), static_cast<size_t>(lumora::kClassicBlockBytes));
}

TEST_F(WidebandClassTest, TheMicrophoneGoesBothWaysWithBothKindsOfStudent) {
  // 1. To the wideband student: frames and classic bytes of one capture.
  GiveTo("ann");
  ASSERT_TRUE(Pump([&] { return student->OnAir(); }));
  EXPECT_EQ(sIn->pcm_samplesPerSec, lumora::kWidebandSampleRate);
  Talk(sIn, 0, 25, 700);
  ASSERT_TRUE(Pump([&] {
    return console->WidebandPlayer().Stats().received == 25 && bob->Stats().wideFrames == 25 &&
           bobHeard.size() >= 4;
  }));
  ASSERT_TRUE(Pump([&] { return cOutWide->played.size() >= 25 * kFrameBytes; }));
  EXPECT_GT(ToneEnergy(cOutWide->played, 700) * static_cast<double>(cOutWide->played.size() / 2),
            0.5 * Energy(cOutWide->played));
  EXPECT_TRUE(cOut->played.empty()) << "the console played the student's classic bytes beside the frames";
  EXPECT_EQ(bob->Stats().wideFrames, 25);  // bob counts them but plays the classic bytes

  // 2. Taken back: the student's voice is no longer relayed, the teacher's is.
  TakeBack();
  ASSERT_TRUE(Pump([&] { return !student->OnAir(); }));
  Pump([] { return false; }, 200);  // what ann sent before is through
  // Every audio connection of the class has the run identifier for its name:
  // carl tells a student's classic bytes from the teacher's blocks by their
  // form (a byte array against [samples, x, y]), and frames by their pointer.
  auto studentVoice = [&] {
    size_t n = 0;
    for (const auto& voice : carl->voice) {
      if (voice.command == lumora::kMsgVoc && voice.data.IsByteArray()) ++n;
      if (voice.command == lumora::kMsgVocWide) {
        std::optional<lumora::TWidebandFrame> frame = lumora::ReadWidebandFrame(voice.data);
        if (!frame || frame->sequence == 99) ++n;
      }
    }
    return n;
  };
  const size_t fromAnn = studentVoice();
  const int64_t wideBefore = bob->Stats().wideFrames;
  student->rAudio->BroadcastMsg(std::string(lumora::kMsgVoc), lumora::MakeStudentVoice({1, 2, 3}), "");
  student->rAudio->BroadcastMsg(std::string(lumora::kMsgVocWide),
                                lumora::MakeWidebandFrame(99, std::nullopt, {0x08, 0x00}), "");
  console->StartVoice();
  Talk(cIn, 0, 10, 1000);
  ASSERT_TRUE(Pump([&] { return bob->Stats().wideFrames == wideBefore + 10 && bobHeard.size() > 4; }));
  Pump([] { return false; }, 200);
  EXPECT_EQ(studentVoice(), fromAnn) << "ann's voice was relayed after the take-back";
  EXPECT_EQ(bob->Stats().wideFrames, wideBefore + 10) << "a frame of ann's was relayed after the take-back";

  // 3. To the classic student: its bytes play on the console's classic
  // playback and on the wideband student's, which gets no frames from it.
  console->StopVoice();
  Pump([] { return false; }, 2 * static_cast<int>(lumora::TWidebandPlayer::kHoldTime.count()));
  const size_t consoleWide = cOutWide->played.size();
  GiveTo("bob");
  ASSERT_TRUE(Pump([&] { return bob->OnAir(); }));
  ASSERT_TRUE(Pump([&] {
    return cOut->played.size() >= 3u * lmsim::kVoiceBlockBytes && sOut->played.size() >= 3u * lmsim::kVoiceBlockBytes;
  }));
  EXPECT_EQ(cOut->writes[0], lmsim::ToneBlock(0));
  EXPECT_EQ(cOutWide->played.size(), consoleWide);
  TakeBack();
  ASSERT_TRUE(Pump([&] { return !bob->OnAir(); }));
}

TEST_F(WidebandClassTest, AConsoleWithWidebandOffSendsNoNoticeAndGetsTheClassicBytesOnly) {
  // The console with wideband voice off logs in again: no notice this time,
  // and the student forgot the last one when the teacher left.
  console->SetWideband(false);
  console->Logout();
  ASSERT_TRUE(Pump([&] { return !student->ConsoleReadsWideband(); }));
  ASSERT_TRUE(console->Login());
  GiveTo("ann");
  ASSERT_TRUE(Pump([&] { return student->OnAir(); }));
  EXPECT_FALSE(student->ConsoleReadsWideband());
  EXPECT_EQ(sIn->pcm_samplesPerSec, lumora::kVoiceSampleRate);
  sIn->Deliver(lmsim::ToneBlock(0));
  ASSERT_TRUE(Pump([&] { return cOut->played.size() == lmsim::kVoiceBlockBytes; }));
  EXPECT_EQ(bob->Stats().wideFrames, 0);
  EXPECT_TRUE(cOutWide->writes.empty());
}

}  // namespace
