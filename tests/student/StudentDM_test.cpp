// The student's data module against the classroom server program, started
// headless on free ports as a peer process; the teacher is played by our
// request component, the wave devices are test doubles and the window is a
// recording view. The test thread runs the message loop of everyone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>

#include "Classroom.h"
#include "EpollLoop.h"
#include "FakeServer.h"
#include "HxStream.h"
#include "LiveScreen.h"
#include "PicturePayload.h"
#include "Questions.h"
#include "StudentTestView.h"
#include "TestWaveDevice.h"
#include "HxTlsIdentity.h"
#include "ServerPins.h"
#include "classroom/FakeClassServers.h"
#include "classroom/FakeMessageChannel.h"
#include "classroom/Participant.h"
#include "classroom/TestDataModule.h"
#include "StudentDM.h"
#include "WidebandCapture.h"
#include "WidebandCodec.h"
#include "WidebandFrame.h"
#include "WidebandPlayer.h"

namespace lmstudent::test {
namespace {

using hx::Variant;
using lumora::test::FreePorts;
using lumora::test::NewTestDataModule;
using lumora::test::Participant;
using lumora::test::Ports;
using lumora::test::Program;
using lumora::test::Pump;
using lumora::test::ScratchDir;
using lumora::test::StartClassServer;

constexpr const char* kTeacherPassword = "classpw";

hx::TBitmap24 Pattern(int32_t width, int32_t height, uint32_t seed) {
  hx::TBitmap24 b;
  b.Width = width;
  b.Height = height;
  b.Pixels.resize(static_cast<size_t>(width) * height * 3);
  std::mt19937 random(seed);
  for (uint8_t& p : b.Pixels) p = static_cast<uint8_t>(random());
  return b;
}

class StudentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("usernames.txt", "ann=a1\nbob=b1\n");
    StartServer(FreePorts(dir));
    ASSERT_NE(ports.message, 0) << server->Err();
    teacher = std::make_unique<Participant>("admin", kTeacherPassword, ports);
    teacher->Login();
    NewStudent();
  }
  void TearDown() override {
    dm.reset();
    teacher.reset();
    others.clear();
    if (server) server->Stop(SIGTERM);
  }

  void StartServer(const std::vector<std::string>& args) {
    server = StartClassServer(args, ports);
  }

  /// A student program in the scratch folder: a new one reads what the last
  /// one stored.
  void NewStudent() {
    dm.reset();
    dm = NewTestDataModule<TStudentDM>(view, settings.Path(), ports, wIn, wOut, &wOutWide);
    // Generous: a stopping server closes its two channels within a few
    // milliseconds of each other; a kick never closes the audio channel.
    dm->SetSettleTime(std::chrono::milliseconds(1000));
    dm->SetReconnectInterval(std::chrono::milliseconds(200));
  }

  bool LoginAs(const std::string& user, const std::string& password) {
    view.answer = TLoginData{"127.0.0.1", user, password};
    return dm->Login();
  }

  Participant& Other(const std::string& name, const std::string& password) {
    others.push_back(std::make_unique<Participant>(name, password, ports));
    others.back()->Login();
    return *others.back();
  }

  /// The teacher's client message, and the picture's two ways out.
  void TeacherSendsPicture(const Variant& payload) {
    teacher->message->BroadcastMsg(std::string(lumora::kMsgPic), payload, "");
    teacher->message->SendClientMsg(std::string(lumora::kMsgVPict), payload);
  }

  hx::EpollLoop loop;
  ScratchDir dir;       // the server's files
  ScratchDir settings;  // the student's files
  std::unique_ptr<Program> server;
  Ports ports;
  std::unique_ptr<Participant> teacher;
  std::vector<std::unique_ptr<Participant>> others;
  TTestView view;
  hx::TTestWaveIn* wIn = nullptr;
  hx::TTestWaveOut* wOut = nullptr;
  hx::TTestWaveOut* wOutWide = nullptr;
  std::unique_ptr<TStudentDM> dm;
};

// ---- Log-in --------------------------------------------------------------------------------------

TEST_F(StudentTest, LogInFillsTheListJoinsAudioAsTheRunIdentifierAndRemembersHostAndNameOnly) {
  ASSERT_TRUE(LoginAs("ann", "a1")) << (view.refusals.empty() ? "" : view.refusals.back());
  EXPECT_EQ(view.offered.host, "");
  EXPECT_EQ(dm->State(), TClassState::LoggedIn);
  EXPECT_EQ(view.users.items, std::vector<std::string>{"admin"});
  EXPECT_EQ(dm->UID(), teacher->uid);
  EXPECT_EQ(dm->UID().size(), 32u);
  EXPECT_TRUE(dm->rAudio->Connected());
  EXPECT_EQ(dm->rAudio->ConnectProp().UserName(), teacher->uid);
  EXPECT_TRUE(wOut->active());
  EXPECT_EQ(dm->r->LoginParams().Count(), 0);

  // The list follows the class, names without regard to letter case.
  Other("bob", "b1");
  ASSERT_TRUE(Pump([&] { return view.users.items.size() == 2; }));
  EXPECT_EQ(view.users.items[1], "bob");
  dm->rReceiveServerMsg("LOGIN", Variant("BOB"));
  EXPECT_EQ(view.users.items.size(), 2u);
  others.clear();
  ASSERT_TRUE(Pump([&] { return view.users.items.size() == 1; }));
  dm->rReceiveServerMsg("LOGOUT", Variant("Admin"));
  EXPECT_TRUE(view.users.items.empty());
  dm->rReceiveServerMsg("LOGOUT", Variant::ArrayOf({Variant(1)}));  // not a name: ignored

  // The next start offers the host and the name, never the password, and
  // the password is nowhere in the settings file.
  NewStudent();
  view.answer.reset();
  EXPECT_FALSE(dm->Login());
  EXPECT_EQ(view.offered.host, "127.0.0.1");
  EXPECT_EQ(view.offered.user, "ann");
  EXPECT_EQ(view.offered.password, "");
  dm.reset();
  std::ifstream file(settings.File(kSettingsFileName), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(bytes.find("ann"), std::string::npos);
  EXPECT_EQ(bytes.find("a1"), std::string::npos);
}

TEST_F(StudentTest, RefusedLogInsSayWhyInWordsAStudentUnderstands) {
  EXPECT_FALSE(LoginAs("ann", "wrong"));
  ASSERT_EQ(view.refusals.size(), 1u);
  EXPECT_EQ(view.refusals[0], kTextWrongLogin);
  EXPECT_EQ(dm->State(), TClassState::LoggedOut);
  EXPECT_FALSE(dm->r->Connected());

  // No server there.
  dm->r->ConnectProp().SetPort(ports.message == 1 ? 2 : 1);
  EXPECT_FALSE(LoginAs("ann", "a1"));
  ASSERT_EQ(view.refusals.size(), 2u);
  EXPECT_NE(view.refusals[1].find("cannot be reached"), std::string::npos) << view.refusals[1];
}

TEST_F(StudentTest, AFailedAudioLogInClosesBothChannelsAndSaysSo) {
  dm->rAudio->ConnectProp().SetPort(ports.audio == 1 ? 2 : 1);  // nothing listens there
  EXPECT_FALSE(LoginAs("ann", "a1"));
  ASSERT_EQ(view.refusals.size(), 1u);
  EXPECT_EQ(view.refusals[0], kTextAudioFailed);
  EXPECT_EQ(dm->State(), TClassState::LoggedOut);
  EXPECT_FALSE(dm->r->Connected());
  EXPECT_FALSE(dm->rAudio->Connected());
  // The class saw the student come and go.
  ASSERT_TRUE(teacher->ServerMsg("LOGIN"));
  EXPECT_TRUE(teacher->ServerMsg("LOGOUT"));
}

TEST_F(StudentTest, AKickedStudentIsToldAndABannedComputerIsNotAllowedBackIn) {
  ASSERT_TRUE(LoginAs("ann", "a1"));
  teacher->message->SendClientMsg(std::string(lumora::kMsgKick), Variant("ann"));
  ASSERT_TRUE(Pump([&] { return !view.refusals.empty(); }));
  EXPECT_EQ(view.refusals.back(), kTextKicked);
  EXPECT_EQ(dm->State(), TClassState::LoggedOut);
  EXPECT_FALSE(dm->rAudio->Connected());
  EXPECT_FALSE(dm->ReconnectTimer.Enabled());

  // A plain kick does not ban: the student may log in again.
  ASSERT_TRUE(LoginAs("ann", "a1"));
  teacher->message->SendClientMsg(std::string(lumora::kMsgKickBan), Variant("ann"));
  ASSERT_TRUE(Pump([&] { return view.refusals.size() == 2; }));
  EXPECT_EQ(view.refusals.back(), kTextKicked);
  EXPECT_FALSE(LoginAs("ann", "a1"));
  ASSERT_EQ(view.refusals.size(), 3u);
  EXPECT_EQ(view.refusals.back(), kTextNotAllowed);
}

TEST_F(StudentTest, AfterTheServerIsStoppedAndStartedAgainTheStudentLogsInAgainByItself) {
  ASSERT_TRUE(LoginAs("ann", "a1"));
  const std::string firstUid = dm->UID();
  const Ports same = ports;
  teacher.reset();
  EXPECT_EQ(server->Stop(SIGTERM), 0);
  server.reset();
  ASSERT_TRUE(Pump([&] { return dm->State() == TClassState::Reconnecting; }));
  // It keeps trying while the server is away.
  ASSERT_TRUE(Pump([&] { return dm->ReconnectAttempts() >= 2; }));
  EXPECT_EQ(dm->State(), TClassState::Reconnecting);
  EXPECT_TRUE(view.refusals.empty());

  StartServer({"--headless", "--dir", dir.Path(), "--message-port", std::to_string(same.message), "--audio-port",
               std::to_string(same.audio)});
  ASSERT_EQ(ports.message, same.message) << server->Err();
  ASSERT_TRUE(Pump([&] { return dm->State() == TClassState::LoggedIn; }, 15000)) << view.LastStatus();
  EXPECT_TRUE(dm->r->Connected());
  EXPECT_TRUE(dm->rAudio->Connected());
  // A new run of the server program: a new run identifier, used for audio.
  EXPECT_NE(dm->UID(), firstUid);
  EXPECT_EQ(dm->rAudio->ConnectProp().UserName(), dm->UID());
  EXPECT_EQ(view.LastStatus(), "You are back in the class.");
  EXPECT_TRUE(view.refusals.empty());
}

TEST_F(StudentTest, LoggingOutEndsTheClassWithoutReconnecting) {
  ASSERT_TRUE(LoginAs("ann", "a1"));
  dm->Logout();
  EXPECT_EQ(dm->State(), TClassState::LoggedOut);
  EXPECT_FALSE(dm->r->Connected());
  EXPECT_FALSE(dm->rAudio->Connected());
  EXPECT_FALSE(Pump([&] { return dm->State() != TClassState::LoggedOut; }, 800));
  EXPECT_TRUE(view.refusals.empty());
}

// ---- Log-in replies the server program does not send ---------------------------------------------

/// A student program whose message channel is a fake server answering
/// log-ins as a test says, and whose audio channel is a fake server that
/// takes any log-in.
class StudentReplyTest : public ::testing::Test {
 protected:
  void LogInTo(const testing_client::FakeServer& message) {
    dm = NewTestDataModule<TStudentDM>(view, settings.Path(), Ports{message.Port(), audio.Port(), {}}, wIn, wOut);
    view.answer = TLoginData{"127.0.0.1", "ann", "a1"};
    result = dm->Login();
  }
  void TearDown() override { dm.reset(); }

  hx::EpollLoop loop;
  testing_client::FakeServer audio;
  ScratchDir settings;
  TTestView view;
  hx::TTestWaveIn* wIn = nullptr;
  hx::TTestWaveOut* wOut = nullptr;
  hx::TTestWaveOut* wOutWide = nullptr;
  std::unique_ptr<TStudentDM> dm;
  bool result = false;
};

TEST_F(StudentReplyTest, TheAudioKeyOfTheReplyIsTheAudioChannelsPassword) {
  testing_client::FakeServer message(
      lumora::test::MessageChannel([](hx::ThxParams& p) { lumora::test::ClassReply(p, true); }));
  LogInTo(message);
  ASSERT_TRUE(result) << (view.refusals.empty() ? "" : view.refusals.back());
  EXPECT_EQ(dm->State(), TClassState::LoggedIn);
  EXPECT_EQ(view.users.items, std::vector<std::string>{"ann"});
  std::unique_ptr<hx::TmList> login = lumora::test::LoginOf(*audio.Connection(0));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->GetStringByName("USERNAME", ""), lumora::test::kFakeUid);
  EXPECT_EQ(login->GetStringByName("PASSWORD", ""), lumora::test::kFakeAudioKey);
}

TEST_F(StudentReplyTest, ARefusalIsKnownByItsErrorCodeNotByTheServersWords) {
  testing_client::FakeServer message(lumora::test::MessageChannel(nullptr, lumora::kLoginRefusedCode, "Nein."));
  LogInTo(message);
  EXPECT_FALSE(result);
  ASSERT_EQ(view.refusals.size(), 1u);
  EXPECT_EQ(view.refusals[0], kTextWrongLogin);
}

TEST_F(StudentReplyTest, TheServersOwnRefusalsAreSaidInTheProgramsWords) {
  for (int32_t code : {lumora::kClassFullCode, lumora::kAddressFullCode, lumora::kBadUserNameCode,
                       lumora::kNameInUseCode}) {
    testing_client::FakeServer message(lumora::test::MessageChannel(nullptr, code, "\xC3\xD6\xB4\xEB"));
    view.refusals.clear();
    LogInTo(message);
    EXPECT_FALSE(result);
    ASSERT_EQ(view.refusals.size(), 1u) << code;
    EXPECT_EQ(view.refusals[0], lumora::LoginRefusalText(code).value()) << code;
    EXPECT_EQ(dm->State(), TClassState::LoggedOut);
    dm.reset();
  }
}

TEST_F(StudentReplyTest, AReplyOfTheWrongShapeIsRefusedClearlyWithBothChannelsClosed) {
  testing_client::FakeServer message(lumora::test::MessageChannel([](hx::ThxParams& p) {
    p.AddValue("UID", Variant(lumora::test::kFakeUid));
    p.AddValue("USERS", Variant(""));
    p.AddValue("PIC", Variant("a picture?"));
  }));
  LogInTo(message);
  EXPECT_FALSE(result);
  ASSERT_EQ(view.refusals.size(), 1u);
  EXPECT_NE(view.refusals[0].find("\"PIC\" is neither null nor a byte array"), std::string::npos)
      << view.refusals[0];
  EXPECT_EQ(dm->State(), TClassState::LoggedOut);
  EXPECT_FALSE(dm->r->Connected());
  EXPECT_FALSE(dm->rAudio->Connected());
  EXPECT_EQ(audio.ConnectionCount(), 0u);
  EXPECT_TRUE(view.pictures.empty());
}

// ---- Encrypted log-ins and plain hosts ----------------------------------------------------------

/// A student program as it runs: encrypted unless the student allowed the
/// host in plain, its pins in its settings folder, the system-wide pin file
/// in a scratch folder; against a fake class server behind recording proxies.
class StudentTlsTest : public ::testing::Test {
 protected:
  void TearDown() override { dm.reset(); }

  void NewStudentFor(lumora::test::TFakeClassServers& servers) {
    dm.reset();
    dm = NewTestDataModule<TStudentDM>(view, settings.Path(), servers.ProxyPorts(), wIn, wOut);
    lumora::test::AimEncryptedAt(*dm, servers.ProxyPorts(), system.File("known_servers"));
  }
  bool LoginAs(bool plain = false) {
    view.answer = TLoginData{"127.0.0.1", "ann", kSecret, plain};
    return dm->Login();
  }

  static constexpr const char* kSecret = "student-Secret-7";
  hx::EpollLoop loop;
  ScratchDir settings;
  ScratchDir system;
  TTestView view;
  hx::TTestWaveIn* wIn = nullptr;
  hx::TTestWaveOut* wOut = nullptr;
  hx::TTestWaveOut* wOutWide = nullptr;
  std::unique_ptr<TStudentDM> dm;
};

TEST_F(StudentTlsTest, FirstContactAsksTrustOrCancelAndThePasswordNeverCrossesInClear) {
  lumora::test::TFakeClassServers servers;
  NewStudentFor(servers);
  view.trust = false;
  EXPECT_FALSE(LoginAs());
  ASSERT_EQ(view.trustQuestions.size(), 1u);
  EXPECT_EQ(view.trustQuestions[0],
            std::make_pair(std::string("127.0.0.1"), hx::FormatFingerprint(lumora::test::TestFingerprint())));
  EXPECT_EQ(view.LastStatus(), "You did not trust the class server at 127.0.0.1; nothing was sent to it.");
  EXPECT_TRUE(view.refusals.empty());
  EXPECT_EQ(dm->State(), TClassState::LoggedOut);
  EXPECT_FALSE(servers.Login());
  EXPECT_FALSE(dm->Pins().Find("127.0.0.1"));

  view.trust = true;
  ASSERT_TRUE(LoginAs()) << (view.refusals.empty() ? "" : view.refusals.back());
  EXPECT_EQ(view.trustQuestions.size(), 2u);
  EXPECT_EQ(dm->State(), TClassState::LoggedIn);
  EXPECT_FALSE(dm->NotEncrypted());
  ASSERT_TRUE(dm->Pins().Find("127.0.0.1"));
  EXPECT_EQ(dm->Pins().Find("127.0.0.1")->fingerprint, lumora::test::TestFingerprint());
  std::unique_ptr<hx::TmList> login = servers.Login();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->GetStringByName("PASSWORD", ""), kSecret);
  for (const char* secret : {kSecret, lumora::test::kFakeAudioKey, lumora::test::kFakeUid, "LOGIN"})
    EXPECT_FALSE(servers.SeenOnTheWire(secret)) << secret;
}

TEST_F(StudentTlsTest, AChangedCertificateIsRefusedNamingBothFingerprintsAndHowToForget) {
  lumora::test::TFakeClassServers servers;
  NewStudentFor(servers);
  dm->Pins().Pin("127.0.0.1", lumora::test::TestFingerprint(1));
  EXPECT_FALSE(LoginAs());
  EXPECT_TRUE(view.trustQuestions.empty());
  ASSERT_EQ(view.refusals.size(), 1u);
  const std::string& refusal = view.refusals[0];
  EXPECT_NE(refusal.find(hx::FormatFingerprint(lumora::test::TestFingerprint(1))), std::string::npos) << refusal;
  EXPECT_NE(refusal.find(hx::FormatFingerprint(lumora::test::TestFingerprint())), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("\"lmstudent --forget-server 127.0.0.1\""), std::string::npos) << refusal;
  EXPECT_FALSE(servers.Login());
}

TEST_F(StudentTlsTest, ASystemWidePinJoinsWithoutAQuestion) {
  lumora::test::TFakeClassServers servers;
  NewStudentFor(servers);
  system.Write("known_servers", "127.0.0.1 " + lumora::test::TestFingerprint() + "\n");
  ASSERT_TRUE(LoginAs()) << (view.refusals.empty() ? "" : view.refusals.back());
  EXPECT_TRUE(view.trustQuestions.empty());
  EXPECT_FALSE(std::filesystem::exists(settings.File(lumora::kPinFileName)));
}

TEST_F(StudentTlsTest, ALabThatPinsItsServersNeverAsksAboutAnother) {
  lumora::test::TFakeClassServers servers;
  NewStudentFor(servers);
  // The lab pins another server, under another name: this one is refused
  // without a question, whatever the student would answer or had pinned.
  system.Write("known_servers", "lab-server " + lumora::test::TestFingerprint(1) + "\n");
  dm->Pins().Pin("127.0.0.1", lumora::test::TestFingerprint());
  view.trust = true;
  EXPECT_FALSE(LoginAs());
  EXPECT_TRUE(view.trustQuestions.empty());
  ASSERT_EQ(view.refusals.size(), 1u);
  EXPECT_EQ(view.refusals[0], lumora::NotPinnedText("127.0.0.1", lumora::test::TestFingerprint(),
                                                    system.File("known_servers")));
  EXPECT_FALSE(servers.Login());

  // The lab's own server, reached by its address rather than the name it is
  // pinned under: in without a question.
  system.Write("known_servers", "lab-server " + lumora::test::TestFingerprint() + "\n");
  ASSERT_TRUE(LoginAs()) << (view.refusals.empty() ? "" : view.refusals.back());
  EXPECT_TRUE(view.trustQuestions.empty());
}

TEST_F(StudentTlsTest, PlainOnlyForAHostTheStudentAllowedNeverAfterAFailedHandshake) {
  lumora::test::TFakeClassServers plain(false);
  NewStudentFor(plain);
  dm->r->SetTimeOut(1);
  // Not allowed: the handshake fails, the student reads why, and nothing
  // was sent in plain nor allowed behind the student's back.
  EXPECT_FALSE(LoginAs(false));
  ASSERT_EQ(view.refusals.size(), 1u);
  EXPECT_NE(view.refusals[0].find("could not be set up"), std::string::npos) << view.refusals[0];
  EXPECT_NE(view.refusals[0].find(kTextNoEncryption), std::string::npos) << view.refusals[0];
  EXPECT_FALSE(plain.Login());
  EXPECT_FALSE(dm->PlainAllowed("127.0.0.1"));

  // Allowed in the dialog: in, marked as not encrypted, and remembered for
  // this host only.
  ASSERT_TRUE(LoginAs(true)) << (view.refusals.empty() ? "" : view.refusals.back());
  EXPECT_TRUE(dm->NotEncrypted());
  EXPECT_FALSE(dm->Encrypted());
  EXPECT_TRUE(view.trustQuestions.empty());
  EXPECT_TRUE(dm->PlainAllowed("127.0.0.1"));
  EXPECT_FALSE(dm->PlainAllowed("localhost"));
  dm->Logout();
  EXPECT_FALSE(dm->NotEncrypted()) << "no mark out of class";
  view.answer.reset();
  EXPECT_FALSE(dm->Login());
  EXPECT_TRUE(view.offered.plain) << "the box comes ticked for this host";

  // Unticked again: encrypted, and no longer allowed.
  EXPECT_FALSE(LoginAs(false));
  EXPECT_FALSE(dm->PlainAllowed("127.0.0.1"));
}

// ---- Pictures ------------------------------------------------------------------------------------

TEST_F(StudentTest, PicturesAtLogInAndLaterAreDecodedToTheirSizeAndPixels) {
  const hx::TBitmap24 first = Pattern(37, 21, 1);
  TeacherSendsPicture(PicturePayload(first));
  // The server keeps it; a message round trip makes sure it has it.
  Variant answer;
  teacher->message->SendClientMsgWait("PING-ORDER", Variant(), answer);
  ASSERT_TRUE(LoginAs("ann", "a1"));
  ASSERT_EQ(view.pictures.size(), 1u);
  EXPECT_EQ(view.pictures[0].Width, 37);
  EXPECT_EQ(view.pictures[0].Height, 21);
  EXPECT_EQ(view.pictures[0].Pixels, first.Pixels);

  // A large one: random pixels do not compress, so the progress bar shows.
  const hx::TBitmap24 second = Pattern(300, 200, 2);
  TeacherSendsPicture(PicturePayload(second));
  ASSERT_TRUE(Pump([&] { return view.pictures.size() == 2; }));
  EXPECT_EQ(dm->Picture().Width, 300);
  EXPECT_EQ(dm->Picture().Height, 200);
  EXPECT_EQ(dm->Picture().Pixels, second.Pixels);
  ASSERT_FALSE(view.progress.empty());
  EXPECT_GE(view.progress.front().second, kProgressMinBytes);
  EXPECT_LT(view.progress.front().first, view.progress.front().second);
  EXPECT_EQ(view.progress.back(), (std::pair<int64_t, int64_t>{0, 0}));  // hidden at the end
}

TEST_F(StudentTest, BadPicturePayloadsAreRefusedWithAMessageAndTheLastPictureStays) {
  ASSERT_TRUE(LoginAs("ann", "a1"));
  const hx::TBitmap24 good = Pattern(8, 8, 3);
  TeacherSendsPicture(PicturePayload(good));
  ASSERT_TRUE(Pump([&] { return view.pictures.size() == 1; }));

  hx::TMemoryStream stream;
  hx::WriteBmp(Pattern(20, 20, 4), stream);
  std::vector<uint8_t> bmp(stream.Memory(), stream.Memory() + stream.Size());
  std::vector<uint8_t> truncated(bmp.begin(), bmp.end() - 10);
  std::vector<uint8_t> huge = bmp;
  huge[18] = huge[19] = huge[20] = 0xFF;  // width 16 million
  huge[21] = 0x00;
  const std::string text = "not a picture at all";
  const std::pair<const char*, Variant> cases[] = {
      {"does not inflate", Variant::ByteArray(std::vector<uint8_t>{0x78, 0x9C, 1, 2, 3})},
      {"not a BMP", lumora::MakePicture(std::vector<uint8_t>(text.begin(), text.end()))},
      {"width x height beyond the bytes", lumora::MakePicture(truncated)},
      {"huge dimensions", lumora::MakePicture(huge)},
      {"a string", Variant("PIC")},
  };
  for (const auto& [name, payload] : cases) {
    // Through the server, as a teacher's console would send it.
    const size_t before = view.status.size();
    teacher->message->BroadcastMsg(std::string(lumora::kMsgPic), payload, "");
    ASSERT_TRUE(Pump([&] { return view.status.size() > before; })) << name;
    EXPECT_NE(view.LastStatus().find("could not be shown"), std::string::npos) << name << ": " << view.LastStatus();
  }
  EXPECT_EQ(view.pictures.size(), 1u);
  EXPECT_EQ(dm->Picture().Pixels, good.Pixels);
  EXPECT_EQ(dm->State(), TClassState::LoggedIn);
}

// ---- The live screen -----------------------------------------------------------------------------

/// A teacher's "@LIVE" frame of a 32 x 16 screen in 16-pixel tiles (two of
/// them), with the given tile records.
struct TLiveTile {
  uint32_t index;
  lumora::TTileCodec codec;
  std::vector<uint8_t> bytes;
};
Variant LiveFrame(uint32_t sequence, bool reset, const std::vector<TLiveTile>& tiles) {
  lumora::TLiveHeader h;
  h.flags = reset ? lumora::kLiveFlagReset : 0;
  h.session = 7;
  h.sequence = sequence;
  h.width = 32;
  h.height = 16;
  h.tileSide = 16;
  h.tileCount = static_cast<uint32_t>(tiles.size());
  std::vector<uint8_t> out;
  lumora::WriteLiveHeader(h, out);
  for (const TLiveTile& t : tiles)
    lumora::WriteTileRecord(t.index, t.codec, t.bytes.data(), static_cast<uint32_t>(t.bytes.size()), out);
  return Variant::ByteArray(out.data(), out.size());
}

TEST_F(StudentTest, ATileThatDoesNotDecodeIsSkippedAndTheLiveScreenGoesOn) {
  ASSERT_TRUE(LoginAs("ann", "a1"));
  const std::vector<uint8_t> red{0, 0, 255}, green{0, 255, 0}, junk{0xFF, 0xD8, 1, 2, 3};
  teacher->message->SendClientMsg(std::string(lumora::kMsgLive),
                                  LiveFrame(1, true,
                                            {{0, lumora::TTileCodec::Solid, red},
                                             {1, lumora::TTileCodec::Jpeg, junk}}));
  ASSERT_TRUE(Pump([&] { return dm->LiveOn() && dm->LiveRefused() == 1; }));
  EXPECT_EQ(dm->LiveScreen().Pixel(3, 3), 0xFF0000u);
  EXPECT_NE(view.LastStatus().find("could not be drawn"), std::string::npos) << view.LastStatus();

  // The update was answered all the same: the next one arrives and is drawn.
  teacher->message->SendClientMsg(std::string(lumora::kMsgLive),
                                  LiveFrame(2, false, {{1, lumora::TTileCodec::Solid, green}}));
  ASSERT_TRUE(Pump([&] { return dm->LiveUpdates() == 2; }));
  EXPECT_EQ(dm->LiveScreen().Pixel(20, 5), 0x00FF00u);
  EXPECT_EQ(dm->LiveScreen().Pixel(3, 3), 0xFF0000u);
  EXPECT_EQ(dm->LiveRefused(), 1);
}

// ---- Voice and the pointer ---------------------------------------------------------------------

TEST_F(StudentTest, TheTeachersVoiceIsPlayedAndThePointerKept) {
  ASSERT_TRUE(LoginAs("ann", "a1"));
  teacher->audio->BroadcastMsg(std::string(lumora::kMsgVoc), lumora::MakeTeacherVoice({1, 2, 3}, 120, 45), "");
  ASSERT_TRUE(Pump([&] { return wOut->played.size() == 3; }));
  EXPECT_EQ(wOut->played, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(dm->PointerX(), 120);
  EXPECT_EQ(dm->PointerY(), 45);
  EXPECT_EQ(view.pointer, (std::pair<int32_t, int32_t>{120, 45}));

  teacher->audio->BroadcastMsg(std::string(lumora::kMsgVoc), lumora::MakeTeacherVoice({4, 5}, -1, -1), "");
  ASSERT_TRUE(Pump([&] { return wOut->played.size() == 5; }));
  EXPECT_EQ(view.pointer, (std::pair<int32_t, int32_t>{-1, -1}));

  // Other shapes and commands play nothing and move nothing.
  for (const auto& [cmd, data] : {std::pair{"VOC", Variant("noise")}, std::pair{"VOC", Variant::Null()},
                                  std::pair{"voc", lumora::MakeTeacherVoice({9}, 1, 1)},
                                  std::pair{"VOC", Variant::ArrayOf({Variant(1), Variant(2)})}})
    dm->rAudioReceiveMsg("admin", cmd, data);
  EXPECT_EQ(wOut->played.size(), 5u);
  EXPECT_EQ(view.pointer, (std::pair<int32_t, int32_t>{-1, -1}));
}

/// Frames of a 440 Hz tone from sequence first on, the pointer on the first.
std::vector<Variant> ToneFrames(uint32_t first, size_t count, std::optional<lumora::TPointer> pointer) {
  lumora::TWidebandEncoder encoder;
  std::vector<Variant> frames;
  for (size_t f = 0; f < count; ++f) {
    std::vector<int16_t> pcm(lumora::kWidebandFrameSamples);
    for (size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<int16_t>(6000 * std::sin(0.1728 * static_cast<double>(f * pcm.size() + i)));
    frames.push_back(lumora::MakeWidebandFrame(first + static_cast<uint32_t>(f), f == 0 ? pointer : std::nullopt,
                                               encoder.Encode(pcm).value()));
  }
  return frames;
}

TEST_F(StudentTest, WidebandFramesPlayOnTheirOwnDeviceAndQuietTheClassicBlocksWhileTheyCome) {
  ASSERT_TRUE(LoginAs("ann", "a1"));
  ASSERT_NE(wOutWide, nullptr);
  EXPECT_TRUE(wOutWide->active());
  EXPECT_EQ(wOutWide->pcm_samplesPerSec, 16000);
  // The classic playback keeps its own settings.
  EXPECT_EQ(wOut->pcm_samplesPerSec, lumora::kVoiceSampleRate);
  EXPECT_EQ(wOut->prebufferMs, 40);

  for (const Variant& frame : ToneFrames(0, 10, lumora::TPointer{300, 200}))
    teacher->audio->BroadcastMsg(std::string(lumora::kMsgVocWide), frame, "");
  ASSERT_TRUE(Pump([&] { return dm->WidebandPlayer().Stats().received == 10; }));
  // The pointer of the frames is drawn as that of the classic blocks.
  EXPECT_EQ(view.pointer, (std::pair<int32_t, int32_t>{300, 200}));
  ASSERT_TRUE(Pump([&] { return wOutWide->played.size() >= 10 * lumora::kWidebandFrameSamples * 2; }));

  // A classic block right behind the frames moves the pointer, and is not
  // played: the same voice already came as frames.
  teacher->audio->BroadcastMsg(std::string(lumora::kMsgVoc), lumora::MakeTeacherVoice({1, 2, 3}, 310, 210), "");
  ASSERT_TRUE(Pump([&] { return view.pointer == std::pair<int32_t, int32_t>{310, 210}; }));
  EXPECT_TRUE(wOut->played.empty());

  // The frames stopped: the classic stream plays again.
  Pump([] { return false; }, 2 * static_cast<int>(lumora::TWidebandPlayer::kHoldTime.count()));
  teacher->audio->BroadcastMsg(std::string(lumora::kMsgVoc), lumora::MakeTeacherVoice({4, 5}, 310, 210), "");
  ASSERT_TRUE(Pump([&] { return wOut->played.size() == 2; }));
  EXPECT_EQ(wOut->played, (std::vector<uint8_t>{4, 5}));

  // Malformed frames play nothing and do not quiet the classic stream.
  for (const Variant& bad : {Variant("noise"), Variant::Null(), Variant::ArrayOf({Variant(1)})})
    dm->rAudioReceiveMsg("admin", "WVOC", bad);
  EXPECT_FALSE(dm->WidebandPlayer().Receiving());

  dm->Logout();
  EXPECT_FALSE(wOutWide->active());
}

TEST_F(StudentTest, TheMicrophoneGoesOnAirSendsByteArraysAndComesBack) {
  ASSERT_TRUE(LoginAs("ann", "a1"));
  wIn->Deliver({9, 9, 9});  // not on the air: nothing is captured or sent

  teacher->message->SendClientMsg(std::string(lumora::kMsgSetVoice), lumora::MakeSetVoiceGive("ann"));
  ASSERT_TRUE(Pump([&] { return dm->OnAir(); }));
  EXPECT_TRUE(wIn->active());
  EXPECT_EQ(view.onAir, std::vector<bool>{true});
  const std::vector<uint8_t> block(360, 0x81);
  wIn->Deliver(block);
  wIn->Deliver({1, 2});
  ASSERT_TRUE(Pump([&] { return teacher->voice.size() == 2; }));
  EXPECT_EQ(teacher->voice[0].sender, dm->UID());
  EXPECT_EQ(teacher->voice[0].command, "VOC");
  EXPECT_TRUE(teacher->voice[0].data.IsByteArray());
  EXPECT_EQ(lumora::ReadStudentVoice(teacher->voice[0].data), block);
  EXPECT_EQ(lumora::ReadStudentVoice(teacher->voice[1].data), (std::vector<uint8_t>{1, 2}));

  // The teacher takes it back.
  teacher->message->SendClientMsg(std::string(lumora::kMsgSetVoice), lumora::MakeSetVoiceTakeBack());
  ASSERT_TRUE(Pump([&] { return !dm->OnAir(); }));
  EXPECT_FALSE(wIn->active());

  // Given again, and given back by the student: the teacher hears "VOC_END".
  teacher->message->SendClientMsg(std::string(lumora::kMsgSetVoice), lumora::MakeSetVoiceGive("ann"));
  ASSERT_TRUE(Pump([&] { return dm->OnAir(); }));
  dm->GiveBackMicrophone();
  EXPECT_FALSE(dm->OnAir());
  EXPECT_FALSE(wIn->active());
  EXPECT_TRUE(teacher->ServerMsg("VOC_END"));
  EXPECT_EQ(view.onAir, (std::vector<bool>{true, false, true, false}));

  // A "VOC_OK" that is not a Boolean changes nothing.
  dm->rReceiveServerMsg("VOC_OK", Variant::ArrayOf({Variant(1)}));
  EXPECT_FALSE(dm->OnAir());
}

/// 20 ms of a 1 kHz tone in 16-bit little-endian samples, as the capture
/// delivers them at 16 kHz.
std::vector<uint8_t> WideBlock(int frame) {
  std::vector<uint8_t> block;
  for (int i = 0; i < lumora::kWidebandFrameSamples; ++i) {
    const auto v = static_cast<int16_t>(6000 * std::sin(2 * 3.14159265 * 1000 * (frame * 320 + i) / 16000.0));
    block.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xff));
    block.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
  }
  return block;
}

TEST_F(StudentTest, TheConsolesNoticeIsBelievedFromTheTeacherOnlyAndForgottenWhenEitherLeaves) {
  ASSERT_TRUE(LoginAs("ann", "a1"));
  EXPECT_FALSE(dm->ConsoleReadsWideband());
  // From a classmate (the server relays nothing of theirs on this channel,
  // and the student would not believe it anyway), or of the wrong shape.
  dm->rReceiveMsg("bob", "WIDEBAND", lumora::MakeWidebandNotice());
  dm->rReceiveMsg("admin", "WIDEBAND", Variant(0));
  dm->rReceiveMsg("admin", "WIDEBAND", Variant::Null());
  EXPECT_FALSE(dm->ConsoleReadsWideband());

  teacher->message->BroadcastMsg(std::string(lumora::kMsgWideband), lumora::MakeWidebandNotice(), "");
  ASSERT_TRUE(Pump([&] { return dm->ConsoleReadsWideband(); }));
  // Another student leaving changes nothing; the teacher leaving does.
  dm->rReceiveServerMsg("LOGOUT", Variant("bob"));
  EXPECT_TRUE(dm->ConsoleReadsWideband());
  teacher.reset();
  ASSERT_TRUE(Pump([&] { return !dm->ConsoleReadsWideband(); }));

  // Names without regard to letter case, as the server compares them.
  dm->rReceiveMsg("Admin", "WIDEBAND", lumora::MakeWidebandNotice());
  EXPECT_TRUE(dm->ConsoleReadsWideband());
  dm->rReceiveServerMsg("LOGOUT", Variant("ADMIN"));
  EXPECT_FALSE(dm->ConsoleReadsWideband());

  dm->rReceiveMsg("admin", "WIDEBAND", lumora::MakeWidebandNotice());
  dm->Logout();
  EXPECT_FALSE(dm->ConsoleReadsWideband());
}

TEST_F(StudentTest, OnTheAirAfterTheNoticeTheStudentSendsFramesAndTheClassicBytesOfTheSameCapture) {
  ASSERT_TRUE(LoginAs("ann", "a1"));
  teacher->message->BroadcastMsg(std::string(lumora::kMsgWideband), lumora::MakeWidebandNotice(), "ann");
  ASSERT_TRUE(Pump([&] { return dm->ConsoleReadsWideband(); }));
  teacher->message->SendClientMsg(std::string(lumora::kMsgSetVoice), lumora::MakeSetVoiceGive("ann"));
  ASSERT_TRUE(Pump([&] { return dm->OnAir(); }));
  EXPECT_EQ(wIn->pcm_samplesPerSec, lumora::kWidebandSampleRate);
  EXPECT_EQ(wIn->pcm_bitsPerSample, 16);
  EXPECT_EQ(wIn->blockSize, static_cast<uint32_t>(lumora::kWidebandFrameSamples * 2));
  for (int f = 0; f < 10; ++f) wIn->Deliver(WideBlock(f));
  // Ten frames, and the classic blocks of 100 ms that the resampler
  // completed of the same 200 ms (its filter holds back a few samples).
  auto count = [&](std::string_view command) {
    return std::count_if(teacher->voice.begin(), teacher->voice.end(),
                         [&](const auto& voice) { return voice.command == command; });
  };
  ASSERT_TRUE(Pump([&] { return count("WVOC") == 10 && count("VOC") >= 1; }));
  std::vector<uint32_t> sequences;
  size_t classic = 0;
  for (const auto& voice : teacher->voice) {
    EXPECT_EQ(voice.sender, dm->UID());
    if (voice.command == lumora::kMsgVocWide) {
      std::optional<lumora::TWidebandFrame> frame = lumora::ReadWidebandFrame(voice.data);
      ASSERT_TRUE(frame);
      EXPECT_FALSE(frame->pointer) << "a student's frames carry no pointer";
      sequences.push_back(frame->sequence);
    } else {
      ASSERT_EQ(voice.command, "VOC");
      std::optional<std::vector<uint8_t>> bytes = lumora::ReadStudentVoice(voice.data);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(bytes->size(), static_cast<size_t>(lumora::kClassicBlockBytes));
      ++classic;
    }
  }
  // One frame after another, from wherever the capture started counting.
  ASSERT_EQ(sequences.size(), 10u);
  for (size_t i = 1; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], sequences[0] + static_cast<uint32_t>(i));
  EXPECT_GE(classic, 1u);

  // The teacher's console leaves: from then on the classic bytes only.
  dm->rReceiveServerMsg("LOGOUT", Variant("admin"));
  for (int f = 10; f < 25; ++f) wIn->Deliver(WideBlock(f));
  ASSERT_TRUE(Pump([&] { return count("VOC") >= static_cast<std::ptrdiff_t>(classic) + 3; }));
  Pump([] { return false; }, 200);
  EXPECT_EQ(count("WVOC"), 10);
  const size_t before = teacher->voice.size();

  // Given back and handed over again without a notice: the classic capture.
  // The teacher hands it over once the server has taken the give-back (it
  // tells the teacher), or the server could take the give-back last and
  // leave the microphone with nobody.
  dm->GiveBackMicrophone();
  ASSERT_TRUE(teacher->ServerMsg(std::string(lumora::kMsgVocEnd))) << "the server did not take the give-back";
  teacher->message->SendClientMsg(std::string(lumora::kMsgSetVoice), lumora::MakeSetVoiceGive("ann"));
  ASSERT_TRUE(Pump([&] { return dm->OnAir(); }));
  EXPECT_EQ(wIn->pcm_samplesPerSec, lumora::kVoiceSampleRate);
  EXPECT_EQ(wIn->pcm_bitsPerSample, lumora::kVoiceBitsPerSample);
  wIn->Deliver({1, 2});
  ASSERT_TRUE(Pump([&] {
    return teacher->voice.size() > before &&
           lumora::ReadStudentVoice(teacher->voice.back().data) == std::vector<uint8_t>{1, 2};
  }));
  EXPECT_EQ(count("WVOC"), 10);
}

TEST_F(StudentTest, QuestionsReachTheTeacher) {
  ASSERT_TRUE(LoginAs("ann", "a1"));
  EXPECT_FALSE(dm->Ask("   "));
  EXPECT_TRUE(dm->Ask("why is the sky blue?"));
  auto question = teacher->ServerMsg("QUESTION");
  ASSERT_TRUE(question);
  std::optional<lumora::TQuestion> read = lumora::ReadQuestionForward(question->data);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->userName, "ann");
  EXPECT_EQ(hx::VarToStr(read->question), "why is the sky blue?");
  dm->Logout();
  EXPECT_FALSE(dm->Ask("and the sea?"));
}

TEST_F(StudentTest, AQuestionTooLongOrTooSoonIsHeldBackWithTheReasonAndTheServersRefusalIsShown) {
  ASSERT_TRUE(LoginAs("ann", "a1"));
  EXPECT_FALSE(dm->Ask(std::string(lumora::kMaxQuestionChars + 1, 'q')));
  EXPECT_NE(view.LastStatus().find("2001 characters long"), std::string::npos) << view.LastStatus();
  // A whole question of the most characters goes; it is the first the
  // teacher gets: the longer one never left.
  const std::string whole = std::string(lumora::kMaxQuestionChars - 1, 'q') + "\xE2\x82\xAC";
  EXPECT_TRUE(dm->Ask(whole));
  auto question = teacher->ServerMsg("QUESTION");
  ASSERT_TRUE(question);
  std::optional<lumora::TQuestion> read = lumora::ReadQuestionForward(question->data);
  ASSERT_TRUE(read);
  EXPECT_EQ(hx::VarToStr(read->question), whole);

  // A few in a row go; the next waits, as the server would drop it.
  for (int i = 1; i < lumora::kQuestionsPerWindow; ++i) EXPECT_TRUE(dm->Ask("question " + std::to_string(i)));
  EXPECT_FALSE(dm->Ask("one too many"));
  EXPECT_NE(view.LastStatus().find("Wait a few seconds"), std::string::npos) << view.LastStatus();

  // The server's answer to a question it refused (one sent by an earlier
  // program, say) is shown.
  dm->rReceiveServerMsg(std::string(lumora::kMsgQuestionRefused), lumora::MakeQuestionRefusal(80));
  EXPECT_NE(view.LastStatus().find("longer than 80 characters"), std::string::npos) << view.LastStatus();
}

// Every audio connection logs in under the same name: the server's role
// mark keeps the teacher's voice and the microphone holder's apart, and only
// the teacher's moves the pointer.
TEST_F(StudentTest, OnlyTheTeachersVoicePointsAndEachVoiceHasAJitterBufferOfItsOwn) {
  ASSERT_TRUE(LoginAs("ann", "a1"));
  Participant& bob = Other("bob", "b1");
  teacher->message->SendClientMsg(std::string(lumora::kMsgSetVoice), lumora::MakeSetVoiceGive("bob"));
  ASSERT_TRUE(bob.ServerMsg("VOC_OK"));
  // Both speak at once, each with sequence numbers of its own.
  const std::vector<Variant> teachers = ToneFrames(0, 10, lumora::TPointer{300, 200});
  const std::vector<Variant> bobs = ToneFrames(5000000, 10, std::nullopt);
  for (size_t f = 0; f < 10; ++f) {
    teacher->audio->BroadcastMsg(std::string(lumora::kMsgVocWide), teachers[f], "");
    bob.audio->BroadcastMsg(std::string(lumora::kMsgVocWide), bobs[f], "");
  }
  ASSERT_TRUE(Pump([&] { return dm->WidebandPlayer().Stats().received == 20; }));
  EXPECT_EQ(dm->WidebandPlayer().StreamCount(), 2u);
  EXPECT_EQ(dm->WidebandPlayer().Stats().restarts, 0u);
  EXPECT_EQ(view.pointer, (std::pair<int32_t, int32_t>{300, 200}));

  // Marked as the speaker's, neither a frame nor a classic block in the
  // teacher's form moves the pointer (the server refuses both; a listener
  // does not rely on it).
  const std::string uid = dm->UID();
  dm->rAudioReceiveMsg(uid, "WVOC", ToneFrames(5000010, 1, lumora::TPointer{1, 1})[0], Variant("SPEAKER"));
  dm->rAudioReceiveMsg(uid, "VOC", lumora::MakeTeacherVoice({1}, 2, 2), Variant("SPEAKER"));
  EXPECT_EQ(view.pointer, (std::pair<int32_t, int32_t>{300, 200}));
  dm->rAudioReceiveMsg(uid, "VOC", lumora::MakeTeacherVoice({1}, 4, 4), Variant("TEACHER"));
  EXPECT_EQ(view.pointer, (std::pair<int32_t, int32_t>{4, 4}));
  // From a server that marks no roles, whatever points moves it, as before.
  dm->rAudioReceiveMsg(uid, "VOC", lumora::MakeTeacherVoice({1}, 3, 3), Variant::Null());
  EXPECT_EQ(view.pointer, (std::pair<int32_t, int32_t>{3, 3}));
}

TEST_F(StudentTest, AMissingSoundDeviceIsReportedAndTheClassGoesOn) {
  wOut->failOpen = "No sound server could be reached.";
  ASSERT_TRUE(LoginAs("ann", "a1"));
  EXPECT_EQ(view.soundErrors, std::vector<std::string>{"No sound server could be reached."});
  EXPECT_EQ(dm->State(), TClassState::LoggedIn);
}

}  // namespace
}  // namespace lmstudent::test
