// A class on one machine, end to end: the classroom server program started
// headless on free ports, the console's data module (wave devices replaced
// by test doubles, the window by a recording view) and simulated students.
// The test thread runs the one message loop of the console and the students.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "Classroom.h"
#include "EpollLoop.h"
#include "HxList.h"
#include "HxReader.h"
#include "HxStream.h"
#include "SimClass.h"
#include "SimStudent.h"
#include "SimVoice.h"
#include "TestWaveDevice.h"
#include "classroom/Participant.h"
#include "classroom/ServerProcess.h"
#include "classroom/TestDataModule.h"
#include "console/ConsoleTestView.h"
#include "support/Loopback.h"
#include "uDM.h"
#include "WidebandCapture.h"
#include "WidebandFrame.h"

namespace {

using hx::Variant;
using lmsim::TSimStudent;
using lumora::test::FreePorts;
using lumora::test::Ports;
using lumora::test::Program;
using lumora::test::ScratchDir;
using lumora::test::StartClassServer;

constexpr const char* kPassword = "classpw";
constexpr int kWaitMillis = 15000;

/// A 24-bit BMP of width x height with pixels that do not compress much, so
/// that the picture travels in several segments.
std::vector<uint8_t> NoisyBmp(int width, int height, uint32_t seed) {
  const int row = (width * 3 + 3) / 4 * 4;
  const uint32_t pixels = static_cast<uint32_t>(row * height);
  const uint32_t size = 54 + pixels;
  std::vector<uint8_t> bmp(size, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(width));
  put32(22, static_cast<uint32_t>(height));
  bmp[26] = 1;
  bmp[28] = 24;
  put32(34, pixels);
  std::mt19937 random(seed);
  for (size_t i = 54; i < bmp.size(); ++i) bmp[i] = static_cast<uint8_t>(random() % 64);
  return bmp;
}

/// A bare message-channel log-in from a chosen loopback source address
/// (127.0.0.2, ...): a second address on this machine, so that a ban does
/// not hit the teacher and the students on 127.0.0.1.
class TAddressedLogin {
 public:
  TAddressedLogin(const char* source, uint16_t port) {
    fd_ = hx::test::ConnectLoopbackFrom(port, source);
    reader_.OnPacket = [this](void*, std::unique_ptr<hx::TgStream>& packet) {
      hx::TmList list;
      if (list.LoadFromStream(*packet) && list.GetStringByName("TYPE", "") != "SERVERMSG" &&
          list.GetStringByName("TYPE", "") != "BROADCAST")
        result_ = list.GetByteByName("RESULT", 0);
    };
  }
  ~TAddressedLogin() { ::close(fd_); }

  /// Sends the log-in; the loop is processed while waiting so that the
  /// console and the students stay alive. True when accepted.
  bool Login(const std::string& name) {
    hx::TmList request;
    request.AddInteger("ID", 1);
    request.AddString("TYPE", "LOGIN");
    request.AddString("USERNAME", name);
    request.AddString("PASSWORD", "");
    hx::TgStream packet;
    request.SaveToStream(packet);
    if (::send(fd_, packet.Memory(), static_cast<size_t>(packet.Size()), MSG_NOSIGNAL) != packet.Size())
      return false;
    Wait([&] { return result_ >= 0 || closed_; });
    return result_ == 1;
  }
  /// True when the server closes the connection in time.
  bool WaitClosed() { return Wait([&] { return closed_; }); }

 private:
  template <typename Cond>
  bool Wait(Cond cond) {
    return lumora::test::Pump([&] {
      pollfd p{fd_, POLLIN, 0};
      if (!closed_ && ::poll(&p, 1, 0) > 0) {
        uint8_t buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
          closed_ = true;
        else
          reader_.Feed(buffer, n);
      }
      return cond();
    }, kWaitMillis);
  }

  int fd_ = -1;
  int result_ = -1;
  bool closed_ = false;
  hx::TByteReader reader_;
};

/// What one simulated student received.
struct TReceived {
  std::vector<std::vector<uint8_t>> pictures;
  bool pictureAtLogin = false;
  std::vector<std::vector<uint8_t>> voice;
  std::vector<bool> vocOk;
};

class ClassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = StartClassServer(FreePorts(dir), ports);
    ASSERT_NE(ports.message, 0) << server->Err();
    dm = lumora::test::NewTestDataModule<lmadmin::Tdm>(view, settings.Path(), ports, wIn, wOut);
    view.connected = [this] { return dm->r->Connected(); };
    view.answer = lmadmin::TLoginData{"127.0.0.1", "admin", kPassword};
    ASSERT_TRUE(dm->Login()) << (view.errors.empty() ? "" : view.errors.back());
  }
  void TearDown() override {
    students.clear();
    simClass.reset();
    dm.reset();
    if (server) server->Stop(SIGTERM);
  }

  // Plain until the server program speaks TLS (see AimAt in TestDataModule.h).
  lmsim::TServerAddress Address() const { return {"127.0.0.1", ports.message, ports.audio, ports.fingerprint.empty()}; }

  /// A logged-in simulated student whose receptions are recorded.
  TSimStudent& Student(const std::string& name) {
    auto student = std::make_unique<TSimStudent>(name, "", Address());
    TReceived& got = received[name];
    student->OnPicture = [&got](TSimStudent&, const std::vector<uint8_t>& bmp, bool fromLogin) {
      got.pictures.push_back(bmp);
      got.pictureAtLogin = got.pictureAtLogin || fromLogin;
    };
    student->OnVoice = [&got](TSimStudent&, const std::string&, const std::vector<uint8_t>& samples) {
      got.voice.push_back(samples);
    };
    student->OnServerMsg = [&got](TSimStudent&, const std::string& command, const Variant& data) {
      if (command == lumora::kMsgVocOk) got.vocOk.push_back(data.AsBoolean());
    };
    EXPECT_TRUE(student->Login()) << student->Stats().refusal;
    students.push_back(std::move(student));
    return *students.back();
  }

  /// Processes the loop (and lets students on the air send their tone) until
  /// cond holds or the bound passes.
  bool Pump(const std::function<bool()>& cond, int millis = kWaitMillis) {
    return lumora::test::Pump(
        [&] {
          const int64_t now = lmsim::MonotonicNanos();
          for (auto& s : students) s->SendDueVoice(now);
          return cond();
        },
        millis);
  }

  /// The console's "Send Screen" after capture: the BMP compressed, "PIC" to
  /// everybody and "@VPICT" for later log-ins.
  void SendScreen(const std::vector<uint8_t>& bmp) {
    const Variant picture = lumora::MakePicture(bmp);
    dm->r->BroadcastMsg(std::string(lumora::kMsgPic), picture, "");
    dm->r->SendClientMsg(std::string(lumora::kMsgVPict), picture);
  }

  bool LogHas(const std::string& line) const {
    return std::find(view.log.items.begin(), view.log.items.end(), line) != view.log.items.end();
  }

  hx::EpollLoop loop;
  ScratchDir dir;       // the server's files
  ScratchDir settings;  // the console's files
  std::unique_ptr<Program> server;
  Ports ports;
  lmadmin::test::TTestView view;
  hx::TTestWaveIn* wIn = nullptr;
  hx::TTestWaveOut* wOut = nullptr;
  std::unique_ptr<lmadmin::Tdm> dm;
  std::map<std::string, TReceived> received;
  std::vector<std::unique_ptr<TSimStudent>> students;
  std::unique_ptr<lmsim::TSimClass> simClass;
};

// ---- Pictures ----------------------------------------------------------------------------------

TEST_F(ClassTest, APictureReachesEveryStudentByteForByteAndALaterStudentAtLogIn) {
  for (const char* name : {"ann", "bob", "carl"}) Student(name);
  const std::vector<uint8_t> bmp = NoisyBmp(240, 180, 7);  // about 130 KB: several segments
  SendScreen(bmp);
  ASSERT_TRUE(Pump([&] {
    return received["ann"].pictures.size() == 1 && received["bob"].pictures.size() == 1 &&
           received["carl"].pictures.size() == 1;
  }));
  for (const char* name : {"ann", "bob", "carl"}) {
    EXPECT_TRUE(received[name].pictures[0] == bmp) << name;
    EXPECT_FALSE(received[name].pictureAtLogin) << name;
  }

  // A student who comes later receives the last picture in the log-in reply.
  TSimStudent& dora = Student("dora");
  ASSERT_EQ(received["dora"].pictures.size(), 1u);
  EXPECT_TRUE(received["dora"].pictureAtLogin);
  EXPECT_TRUE(received["dora"].pictures[0] == bmp);
  EXPECT_EQ(dora.Stats().badPictures, 0);

  // A second picture replaces the first for everyone, the late comer included.
  const std::vector<uint8_t> second = NoisyBmp(64, 48, 8);
  SendScreen(second);
  ASSERT_TRUE(Pump([&] { return received["dora"].pictures.size() == 2 && received["ann"].pictures.size() == 2; }));
  EXPECT_TRUE(received["dora"].pictures[1] == second);
  EXPECT_TRUE(received["ann"].pictures[1] == second);
}

// ---- Voice ---------------------------------------------------------------------------------------

TEST_F(ClassTest, TheTeachersVoiceBlocksReachEveryStudentInOrder) {
  for (const char* name : {"ann", "bob", "carl"}) Student(name);
  // The classic capture (wideband voice off): each block goes out as it came.
  dm->SetWideband(false);
  dm->StartVoice();
  ASSERT_TRUE(wIn->active());
  constexpr uint32_t kBlocks = 60;
  std::vector<std::vector<uint8_t>> sent;
  for (uint32_t i = 0; i < kBlocks; ++i) {
    sent.push_back(lmsim::MakeMarkedBlock(i, lmsim::MonotonicNanos()));
    wIn->Deliver(sent.back());
    hx::ProcessMainThreadMessages(std::chrono::milliseconds(1));  // the loop runs between blocks, as with capture
  }
  ASSERT_TRUE(Pump([&] {
    for (const char* name : {"ann", "bob", "carl"})
      if (received[name].voice.size() < kBlocks) return false;
    return true;
  }));
  for (const auto& s : students) {
    EXPECT_EQ(received[s->Name()].voice, sent) << s->Name();
    EXPECT_EQ(s->Stats().voiceBlocks, kBlocks);
    EXPECT_EQ(s->Stats().voiceLost, 0);
    EXPECT_EQ(s->Stats().voiceOutOfOrder, 0);
    EXPECT_EQ(s->Stats().delaysMillis.size(), kBlocks);
  }
}

TEST_F(ClassTest, AWidebandConsoleSendsFramesAndClassicBlocksToEveryStudent) {
  for (const char* name : {"ann", "bob"}) Student(name);
  dm->SetWideband(true);
  dm->StartVoice();
  ASSERT_TRUE(wIn->active());
  // One second of 16-bit samples in 20 ms blocks, as the capture delivers them.
  constexpr uint32_t kFrames = 50;
  for (uint32_t f = 0; f < kFrames; ++f) {
    std::vector<uint8_t> block;
    for (int i = 0; i < lumora::kWidebandFrameSamples; ++i) {
      const auto s = static_cast<int16_t>(6000 * std::sin(2 * 3.14159265 * 300 * (f * 320 + i) / 16000.0));
      block.push_back(static_cast<uint8_t>(s & 0xff));
      block.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xff));
    }
    wIn->Deliver(block);
    hx::ProcessMainThreadMessages(std::chrono::milliseconds(1));
  }
  // 50 frames make 54 + 49 * 72 classic samples: nine whole blocks.
  constexpr int64_t kClassicBlocks = 9;
  ASSERT_TRUE(Pump([&] {
    for (const auto& s : students)
      if (s->Stats().wideFrames < kFrames || s->Stats().voiceBlocks < kClassicBlocks) return false;
    return true;
  }));
  for (const auto& s : students) {
    EXPECT_EQ(s->Stats().wideFrames, kFrames) << s->Name();
    EXPECT_EQ(s->Stats().wideLost, 0) << s->Name();
    EXPECT_EQ(s->Stats().wideOutOfOrder, 0) << s->Name();
    EXPECT_EQ(s->Stats().badWideFrames, 0) << s->Name();
    EXPECT_GT(s->Stats().wideBytes, 0) << s->Name();
    // The classic reader still gets [samples, x, y] blocks of 100 ms.
    EXPECT_EQ(s->Stats().voiceBlocks, kClassicBlocks) << s->Name();
    for (const auto& samples : received[s->Name()].voice)
      EXPECT_EQ(samples.size(), static_cast<size_t>(lumora::kClassicBlockBytes)) << s->Name();
  }
}

TEST_F(ClassTest, TheMicrophoneGoesToAStudentAndComesBack) {
  TSimStudent& ann = Student("ann");
  Student("bob");
  dm->StopVoice();  // the console listens
  dm->r->SendClientMsg(std::string(lumora::kMsgSetVoice), lumora::MakeSetVoiceGive("ann"));
  ASSERT_TRUE(Pump([&] { return ann.OnAir(); }));
  EXPECT_EQ(received["ann"].vocOk, std::vector<bool>{true});
  EXPECT_TRUE(received["bob"].vocOk.empty());

  // The student's tone reaches the console's output, block after block.
  ASSERT_TRUE(Pump([&] { return wOut->played.size() >= 3u * lmsim::kVoiceBlockBytes; }));
  ASSERT_GE(wOut->writes.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(wOut->writes[i], lmsim::ToneBlock(i)) << i;
  EXPECT_EQ(view.microphoneReturned, 0);

  // The student gives it back: the console's buttons reset, the tone stops.
  ann.GiveBackMicrophone();
  ASSERT_TRUE(Pump([&] { return view.microphoneReturned == 1; }));
  EXPECT_FALSE(ann.OnAir());
  const int64_t sent = ann.Stats().toneBlocksSent;
  Pump([] { return false; }, 400);
  EXPECT_EQ(ann.Stats().toneBlocksSent, sent);

  // Given again and taken back by the teacher: "VOC_OK" false stops the tone.
  dm->r->SendClientMsg(std::string(lumora::kMsgSetVoice), lumora::MakeSetVoiceGive("ann"));
  ASSERT_TRUE(Pump([&] { return ann.OnAir(); }));
  dm->r->SendClientMsg(std::string(lumora::kMsgSetVoice), lumora::MakeSetVoiceTakeBack());
  ASSERT_TRUE(Pump([&] { return !ann.OnAir(); }));
  EXPECT_EQ(received["ann"].vocOk, (std::vector<bool>{true, true, false}));
}

// ---- Questions -----------------------------------------------------------------------------------

TEST_F(ClassTest, StudentsQuestionsAppearInTheConsolesLog) {
  TSimStudent& ann = Student("ann");
  TSimStudent& bob = Student("bob");
  ann.Ask("why is the sky blue?");
  bob.Ask("and the sea?");
  ASSERT_TRUE(Pump([&] { return view.log.Count() == 2; }));
  EXPECT_TRUE(LogHas("ann: why is the sky blue?"));
  EXPECT_TRUE(LogHas("bob: and the sea?"));

  // A simulated class asks on its own, every student in turn.
  simClass = std::make_unique<lmsim::TSimClass>(
      Address(), std::vector<lmsim::TAccount>{{"erin", ""}, {"finn", ""}}, 0.3);
  ASSERT_EQ(simClass->LoginAll(), 2);
  ASSERT_TRUE(Pump([&] { return LogHas("erin: Question 2 from erin") && LogHas("finn: Question 2 from finn"); }));
  EXPECT_TRUE(LogHas("erin: Question 1 from erin"));
}

// ---- Kicks and bans -------------------------------------------------------------------------------

TEST_F(ClassTest, AKickEndsAStudentsSessionAndTheStudentMayComeBack) {
  TSimStudent& ann = Student("ann");
  TSimStudent& bob = Student("bob");
  ASSERT_TRUE(Pump([&] { return view.users.IndexOf("bob") >= 0; }));
  dm->r->SendClientMsg(std::string(lumora::kMsgKick), Variant("ann"));
  ASSERT_TRUE(Pump([&] { return ann.Stats().lost && !ann.Connected(); }));
  ASSERT_TRUE(Pump([&] { return view.users.IndexOf("ann") < 0; }));
  EXPECT_TRUE(bob.Connected());
  EXPECT_FALSE(bob.Stats().lost);
  EXPECT_TRUE(ann.Login()) << ann.Stats().refusal;  // a kick is no ban
}

TEST_F(ClassTest, AKickBanEndsTheSessionAndTheAddressCannotLogInAgain) {
  // A student on a second loopback address is banned; the teacher and the
  // students on 127.0.0.1 are not.
  auto carl = std::make_unique<TAddressedLogin>("127.0.0.2", ports.message);
  ASSERT_TRUE(carl->Login("carl"));
  ASSERT_TRUE(Pump([&] { return view.users.IndexOf("carl") >= 0; }));
  dm->r->SendClientMsg(std::string(lumora::kMsgKickBan), Variant("carl"));
  EXPECT_TRUE(carl->WaitClosed());
  ASSERT_TRUE(Pump([&] { return view.users.IndexOf("carl") < 0; }));
  TAddressedLogin again("127.0.0.2", ports.message);
  EXPECT_FALSE(again.Login("carl"));
  TSimStudent& ann = Student("ann");  // another address still gets in
  EXPECT_TRUE(ann.Connected());

  // A simulated student banned in turn: its session ends and it cannot log
  // in again, while the teacher who was already in stays.
  dm->r->SendClientMsg(std::string(lumora::kMsgKickBan), Variant("ann"));
  ASSERT_TRUE(Pump([&] { return ann.Stats().lost; }));
  EXPECT_FALSE(ann.Login());
  EXPECT_NE(ann.Stats().refusal, "");
  EXPECT_TRUE(dm->r->Connected());
  TSimStudent later("bob", "", Address());
  EXPECT_FALSE(later.Login());
}

}  // namespace
