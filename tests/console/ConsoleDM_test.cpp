// The console's data module against the classroom server program, started
// headless on free ports as a peer process, with students played by our
// request component. The wave devices are test doubles and the window is a
// recording view. The test thread runs the message loop of the console and
// of the students.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "Classroom.h"
#include "EpollLoop.h"
#include "FakeServer.h"
#include "TestWaveDevice.h"
#include "HxTlsIdentity.h"
#include "classroom/FakeClassServers.h"
#include "classroom/FakeMessageChannel.h"
#include "classroom/Participant.h"
#include "classroom/TestDataModule.h"
#include "ConsoleTestView.h"
#include "MainLoop.h"
#include "Questions.h"
#include "ServerPins.h"
#include "support/StalledListener.h"
#include "uDM.h"
#include "WidebandCapture.h"
#include "WidebandCodec.h"
#include "WidebandFrame.h"
#include "WidebandPlayer.h"

namespace lmadmin::test {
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

constexpr const char* kPassword = "classpw";

/// A port on which nothing listens.
uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("usernames.txt", "ann=a1\nbob=b1\n");
    server = StartClassServer(FreePorts(dir), ports);
    ASSERT_NE(ports.message, 0) << server->Err();
    NewConsole();
  }
  void TearDown() override {
    dm.reset();
    students.clear();
    if (server) server->Stop(SIGTERM);
  }

  /// A console in the scratch folder: a new one reads what the last one stored.
  void NewConsole() {
    dm.reset();
    dm = NewTestDataModule<Tdm>(view, settings.Path(), ports, wIn, wOut, &wOutWide);
    view.connected = [this] { return dm->r->Connected(); };
    view.loggingIn = [this] { return dm->LoggingIn(); };
  }

  bool LoginAs(const std::string& password = kPassword) {
    view.answer = TLoginData{"127.0.0.1", "admin", password};
    return dm->Login();
  }

  Participant& Student(const std::string& name, const std::string& password) {
    students.push_back(std::make_unique<Participant>(name, password, ports));
    students.back()->Login();
    return *students.back();
  }

  hx::EpollLoop loop;
  ScratchDir dir;       // the server's files
  ScratchDir settings;  // the console's files
  std::unique_ptr<Program> server;
  Ports ports;
  TTestView view;
  hx::TTestWaveIn* wIn = nullptr;
  hx::TTestWaveOut* wOut = nullptr;
  hx::TTestWaveOut* wOutWide = nullptr;
  std::unique_ptr<Tdm> dm;
  std::vector<std::unique_ptr<Participant>> students;
};

// ---- Log-in ----------------------------------------------------------------------------------------

TEST_F(ConsoleTest, LogInFillsTheUserListAndJoinsTheAudioChannelAsTheRunIdentifier) {
  Participant& ann = Student("ann", "a1");
  EXPECT_TRUE(view.offered.host.empty());  // nothing saved yet
  EXPECT_EQ(view.offered.user, "admin");
  EXPECT_TRUE(view.offered.password.empty());

  ASSERT_TRUE(LoginAs()) << (view.errors.empty() ? "" : view.errors.back());
  EXPECT_TRUE(view.errors.empty());
  EXPECT_EQ(view.users.items, std::vector<std::string>{"ann"});
  EXPECT_EQ(dm->UID(), ann.uid);
  EXPECT_EQ(dm->UID().size(), 32u);
  EXPECT_TRUE(dm->r->Connected());
  EXPECT_TRUE(dm->rAudio->Connected());
  EXPECT_EQ(dm->rAudio->ConnectProp().UserName(), ann.uid);
  EXPECT_TRUE(view.shownConnected);
  EXPECT_TRUE(dm->Timer1.Enabled());
  EXPECT_EQ(dm->r->LoginParams().Count(), 0);  // cleared after use

  // The student is told, and so is the console when another one comes.
  ASSERT_TRUE(ann.ServerMsg("LOGIN"));
  Student("bob", "b1");
  ASSERT_TRUE(Pump([&] { return view.users.items.size() == 2; }));
  EXPECT_EQ(view.users.items[1], "bob");
}

TEST_F(ConsoleTest, TheLastSuccessfulLogInIsOfferedAgainAfterARestart) {
  ASSERT_TRUE(LoginAs());
  NewConsole();
  view.answer.reset();
  EXPECT_FALSE(dm->Login());
  EXPECT_EQ(view.offered.host, "127.0.0.1");
  EXPECT_EQ(view.offered.user, "admin");
  EXPECT_EQ(view.offered.password, kPassword);
  Variant saved = dm->v.ReadValue(kConnectKey, Variant::Null());
  EXPECT_EQ(saved, Variant::ArrayOf({Variant("127.0.0.1"), Variant("admin"), Variant(kPassword)}));
}

TEST_F(ConsoleTest, ARefusedLogInShowsWhyAndSavesNothing) {
  EXPECT_FALSE(LoginAs("wrong"));
  ASSERT_EQ(view.errors.size(), 1u);
  EXPECT_FALSE(view.errors[0].empty());
  EXPECT_FALSE(dm->r->Connected());
  EXPECT_FALSE(dm->rAudio->Connected());
  EXPECT_FALSE(dm->v.Exists(kConnectKey));
  EXPECT_FALSE(view.shownConnected);
  EXPECT_FALSE(view.shownLoggingIn);

  // Cancel: nothing at all.
  view.answer.reset();
  EXPECT_FALSE(dm->Login());
  EXPECT_EQ(view.errors.size(), 1u);
  EXPECT_FALSE(view.shownLoggingIn);
}

TEST_F(ConsoleTest, AFailedAudioLogInClosesBothChannelsAndTheNextLogInStartsAfreshWithTheDialogsHost) {
  const uint16_t audioPort = ports.audio;
  dm->rAudio->ConnectProp().SetPort(ClosedPort());
  EXPECT_FALSE(LoginAs());
  ASSERT_EQ(view.errors.size(), 1u);
  EXPECT_FALSE(view.errors[0].empty());
  EXPECT_FALSE(dm->r->Connected());
  EXPECT_FALSE(dm->rAudio->Connected());
  EXPECT_FALSE(dm->v.Exists(kConnectKey));
  EXPECT_FALSE(view.shownConnected);
  EXPECT_TRUE(view.users.items.empty());

  // The next Login connects again, to the host now typed in the dialog, and
  // joins the audio channel with the run identifier of that log-in.
  Participant& ann = Student("ann", "a1");
  dm->rAudio->ConnectProp().SetPort(audioPort);
  view.answer = TLoginData{"localhost", "admin", kPassword};
  ASSERT_TRUE(dm->Login()) << view.errors.back();
  EXPECT_EQ(view.errors.size(), 1u);
  EXPECT_TRUE(dm->r->Connected());
  EXPECT_TRUE(dm->rAudio->Connected());
  EXPECT_EQ(dm->r->ConnectProp().Host(), "localhost");
  // The audio channel goes to the address the message channel reached.
  EXPECT_EQ(dm->rAudio->ConnectProp().Host(), "127.0.0.1");
  EXPECT_EQ(dm->UID(), ann.uid);
  EXPECT_EQ(dm->rAudio->ConnectProp().UserName(), ann.uid);
  EXPECT_EQ(view.users.items, std::vector<std::string>{"ann"});
  EXPECT_TRUE(view.shownConnected);
  EXPECT_EQ(dm->v.ReadValue(kConnectKey, Variant::Null()),
            Variant::ArrayOf({Variant("localhost"), Variant("admin"), Variant(kPassword)}));
}

TEST_F(ConsoleTest, ASecondLogInCannotStartWhileOneIsInProgress) {
  // The message channel's connect waits on a port that never answers; the
  // console processes its messages meanwhile.
  lumora::test::TStalledListener stalled;
  dm->r->ConnectProp().SetPort(stalled.Port());
  dm->r->SetTimeOut(1);
  bool nestedInDialog = true;
  bool nestedInConnect = true;
  bool ranInConnect = false;
  bool shownInConnect = false;
  view.duringDialog = [&] {
    nestedInDialog = dm->Login();
    hx::PostToMainThread([&] {
      ranInConnect = true;
      shownInConnect = view.shownLoggingIn;  // the window was told
      view.answer.reset();  // a second dialog, if one came, would be cancelled
      nestedInConnect = dm->Login();
    });
  };
  EXPECT_FALSE(LoginAs());
  EXPECT_TRUE(ranInConnect);
  EXPECT_TRUE(shownInConnect);
  EXPECT_FALSE(view.shownLoggingIn);
  EXPECT_FALSE(nestedInDialog);
  EXPECT_FALSE(nestedInConnect);
  EXPECT_EQ(view.dialogs, 1);
  ASSERT_EQ(view.errors.size(), 1u);  // the connect's time-out
  EXPECT_FALSE(dm->r->Connected());
  EXPECT_FALSE(view.shownConnected);

  // Once it has ended, Login works again.
  dm->r->ConnectProp().SetPort(ports.message);
  ASSERT_TRUE(LoginAs()) << view.errors.back();
  EXPECT_EQ(view.dialogs, 2);
}

// ---- Log-in replies the server program does not send ---------------------------------------------

/// A console whose message channel is a fake server answering log-ins with
/// the parameters a test writes, and whose audio channel is a fake server
/// that takes any log-in.
class ConsoleReplyTest : public ::testing::Test {
 protected:
  void LogInTo(const testing_client::FakeServer& message) {
    dm = NewTestDataModule<Tdm>(view, settings.Path(), Ports{message.Port(), audio.Port(), {}}, wIn, wOut);
    view.connected = [this] { return dm->r->Connected(); };
    view.answer = TLoginData{"127.0.0.1", "admin", kPassword};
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
  std::unique_ptr<Tdm> dm;
  bool result = false;
};

TEST_F(ConsoleReplyTest, TheAudioKeyOfTheReplyIsTheAudioChannelsPassword) {
  testing_client::FakeServer message(
      lumora::test::MessageChannel([](hx::ThxParams& p) { lumora::test::ClassReply(p, true); }));
  LogInTo(message);
  ASSERT_TRUE(result) << view.errors.back();
  EXPECT_EQ(dm->UID(), lumora::test::kFakeUid);
  EXPECT_EQ(view.users.items, std::vector<std::string>{"ann"});
  std::unique_ptr<hx::TmList> login = lumora::test::LoginOf(*audio.Connection(0));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->GetStringByName("USERNAME", ""), lumora::test::kFakeUid);
  EXPECT_EQ(login->GetStringByName("PASSWORD", ""), lumora::test::kFakeAudioKey);
}

// The server's refusals of its own are said in the console's words, whatever
// the server's text (the middleware's text for a full class is not English).
TEST_F(ConsoleReplyTest, TheServersOwnRefusalsAreSaidInTheConsolesWords) {
  for (int32_t code : {lumora::kClassFullCode, lumora::kAddressFullCode, lumora::kBadUserNameCode,
                       lumora::kNameInUseCode}) {
    testing_client::FakeServer message(lumora::test::MessageChannel(nullptr, code, "\xC3\xD6\xB4\xEB"));
    view.errors.clear();
    LogInTo(message);
    EXPECT_FALSE(result);
    ASSERT_EQ(view.errors.size(), 1u) << code;
    EXPECT_EQ(view.errors[0], lumora::LoginRefusalText(code).value()) << code;
    EXPECT_FALSE(dm->r->Connected());
    dm.reset();
  }
}

TEST_F(ConsoleReplyTest, AReplyOfTheWrongShapeIsAnErrorWithBothChannelsClosed) {
  testing_client::FakeServer message(lumora::test::MessageChannel([](hx::ThxParams& p) {
    p.AddValue("UID", Variant("0123456789ABCDEF0123456789ABCDEF"));
    p.AddValue("USERS", Variant::ArrayOf({Variant("ann"), Variant("bob")}));
  }));
  LogInTo(message);
  EXPECT_FALSE(result);
  ASSERT_EQ(view.errors.size(), 1u);
  EXPECT_NE(view.errors[0].find("\"USERS\" is not a string"), std::string::npos) << view.errors[0];
  EXPECT_FALSE(dm->r->Connected());
  EXPECT_FALSE(dm->rAudio->Connected());
  EXPECT_EQ(audio.ConnectionCount(), 0u);
  EXPECT_TRUE(view.users.items.empty());
  EXPECT_FALSE(view.shownConnected);
  EXPECT_FALSE(dm->v.Exists(kConnectKey));
}

// ---- Encrypted log-ins -------------------------------------------------------------------------

/// A console as the program runs it: encrypted, its pins in its settings
/// folder, the system-wide pin file in a scratch folder; against a fake class
/// server speaking TLS behind recording proxies.
class ConsoleTlsTest : public ::testing::Test {
 protected:
  void TearDown() override { dm.reset(); }

  void NewConsole(lumora::test::TFakeClassServers& servers) {
    dm.reset();
    dm = NewTestDataModule<Tdm>(view, settings.Path(), servers.ProxyPorts(), wIn, wOut);
    lumora::test::AimEncryptedAt(*dm, servers.ProxyPorts(), system.File("known_servers"));
    view.connected = [this] { return dm->r->Connected(); };
  }
  bool LoginAs(const std::string& password = kSecret) {
    view.answer = TLoginData{"127.0.0.1", "admin", password};
    return dm->Login();
  }
  std::string Pinned() const {
    std::ifstream in(settings.File(lumora::kPinFileName));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static constexpr const char* kSecret = "teacher-Secret-9";
  hx::EpollLoop loop;
  ScratchDir settings;
  ScratchDir system;
  TTestView view;
  hx::TTestWaveIn* wIn = nullptr;
  hx::TTestWaveOut* wOut = nullptr;
  hx::TTestWaveOut* wOutWide = nullptr;
  std::unique_ptr<Tdm> dm;
};

TEST_F(ConsoleTlsTest, FirstContactAsksTrustOrCancelAndThePasswordNeverCrossesInClear) {
  lumora::test::TFakeClassServers servers;
  NewConsole(servers);
  view.trust = false;
  EXPECT_FALSE(LoginAs());
  ASSERT_EQ(view.trustQuestions.size(), 1u);
  EXPECT_EQ(view.trustQuestions[0].first, "127.0.0.1");
  EXPECT_EQ(view.trustQuestions[0].second, hx::FormatFingerprint(lumora::test::TestFingerprint()));
  EXPECT_TRUE(view.errors.empty()) << "Cancel is no error";
  EXPECT_FALSE(servers.Login()) << "the server got nothing before it was trusted";
  EXPECT_EQ(Pinned(), "");

  view.trust = true;
  ASSERT_TRUE(LoginAs()) << (view.errors.empty() ? "" : view.errors.back());
  EXPECT_EQ(view.trustQuestions.size(), 2u);
  EXPECT_TRUE(dm->Encrypted());
  EXPECT_TRUE(dm->rAudio->Encrypted());
  EXPECT_NE(Pinned().find("127.0.0.1 " + lumora::test::TestFingerprint()), std::string::npos) << Pinned();
  std::unique_ptr<hx::TmList> login = servers.Login();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->GetStringByName("PASSWORD", ""), kSecret);
  // What someone on the network recorded of the log-in.
  for (const char* secret : {kSecret, lumora::test::kFakeAudioKey, lumora::test::kFakeUid, "LOGIN"})
    EXPECT_FALSE(servers.SeenOnTheWire(secret)) << secret;

  // A pinned server is not asked about again.
  NewConsole(servers);
  ASSERT_TRUE(LoginAs()) << (view.errors.empty() ? "" : view.errors.back());
  EXPECT_EQ(view.trustQuestions.size(), 2u);
}

TEST_F(ConsoleTlsTest, AChangedCertificateIsRefusedNamingBothFingerprintsAndHowToForget) {
  lumora::test::TFakeClassServers servers;
  NewConsole(servers);
  dm->Pins().Pin("127.0.0.1", lumora::test::TestFingerprint(1));
  EXPECT_FALSE(LoginAs());
  EXPECT_TRUE(view.trustQuestions.empty());
  ASSERT_EQ(view.errors.size(), 1u);
  const std::string& error = view.errors[0];
  EXPECT_NE(error.find(hx::FormatFingerprint(lumora::test::TestFingerprint(1))), std::string::npos) << error;
  EXPECT_NE(error.find(hx::FormatFingerprint(lumora::test::TestFingerprint())), std::string::npos) << error;
  EXPECT_NE(error.find("\"LmAdmin --forget-server 127.0.0.1\""), std::string::npos) << error;
  EXPECT_FALSE(servers.Login());
  EXPECT_FALSE(dm->v.Exists(kConnectKey));
}

TEST_F(ConsoleTlsTest, ASystemWidePinLogsInWithoutAQuestion) {
  lumora::test::TFakeClassServers servers;
  NewConsole(servers);
  system.Write("known_servers", "127.0.0.1 " + hx::FormatFingerprint(lumora::test::TestFingerprint()) + "\n");
  ASSERT_TRUE(LoginAs()) << (view.errors.empty() ? "" : view.errors.back());
  EXPECT_TRUE(view.trustQuestions.empty());
  EXPECT_EQ(Pinned(), "");
}

TEST_F(ConsoleTlsTest, ALabThatPinsItsServersNeverAsksAboutAnother) {
  lumora::test::TFakeClassServers servers;
  NewConsole(servers);
  // The lab pins another server, under another name: this one is refused
  // without a question, whatever the teacher would answer or had pinned.
  system.Write("known_servers", "lab-server " + lumora::test::TestFingerprint(1) + "\n");
  dm->Pins().Pin("127.0.0.1", lumora::test::TestFingerprint());
  view.trust = true;
  EXPECT_FALSE(LoginAs());
  EXPECT_TRUE(view.trustQuestions.empty());
  ASSERT_EQ(view.errors.size(), 1u);
  EXPECT_EQ(view.errors[0], lumora::NotPinnedText("127.0.0.1", lumora::test::TestFingerprint(),
                                                  system.File("known_servers")));
  EXPECT_FALSE(servers.Login());

  // The lab's own server, reached by its address rather than the name it is
  // pinned under: in without a question.
  system.Write("known_servers", "lab-server " + lumora::test::TestFingerprint() + "\n");
  ASSERT_TRUE(LoginAs()) << (view.errors.empty() ? "" : view.errors.back());
  EXPECT_TRUE(view.trustQuestions.empty());
}

TEST_F(ConsoleTlsTest, TheConsoleNeverLogsInToAPlainServer) {
  lumora::test::TFakeClassServers plain(false);
  NewConsole(plain);
  dm->r->SetTimeOut(1);
  EXPECT_FALSE(LoginAs());
  ASSERT_EQ(view.errors.size(), 1u);
  EXPECT_NE(view.errors[0].find("The encrypted connection to the class server at 127.0.0.1 could not be set up."),
            std::string::npos)
      << view.errors[0];
  EXPECT_TRUE(view.trustQuestions.empty());
  EXPECT_FALSE(plain.Login());
  EXPECT_FALSE(plain.SeenOnTheWire(kSecret));
}

// ---- The coupled connections and the watch -------------------------------------------------------

TEST_F(ConsoleTest, LosingTheAudioChannelClosesTheMessageChannelAndTheWatchShowsLoggedOut) {
  ASSERT_TRUE(LoginAs());
  dm->StartVoice();
  ASSERT_TRUE(dm->Talking());
  int updates = view.updates;
  dm->rAudio->Disconnect();
  EXPECT_FALSE(dm->r->Connected());
  // The next tick, within a second, notices it.
  ASSERT_TRUE(Pump([&] { return view.updates > updates; }, 5000));
  EXPECT_FALSE(view.shownConnected);
  EXPECT_FALSE(dm->Timer1.Enabled());
  EXPECT_FALSE(dm->Talking());
  EXPECT_TRUE(wIn->active());  // the devices are not touched
}

TEST_F(ConsoleTest, TheServerGoingAwayEndsBothChannels) {
  ASSERT_TRUE(LoginAs());
  EXPECT_EQ(server->Stop(SIGTERM), 0);
  server.reset();
  ASSERT_TRUE(Pump([&] { return !dm->r->Connected() && !dm->rAudio->Connected(); }));
  ASSERT_TRUE(Pump([&] { return !dm->Timer1.Enabled(); }, 5000));
  EXPECT_FALSE(view.shownConnected);
}

TEST_F(ConsoleTest, LogoutDisconnectsBoth) {
  ASSERT_TRUE(LoginAs());
  dm->Logout();
  EXPECT_FALSE(dm->r->Connected());
  EXPECT_FALSE(dm->rAudio->Connected());
  EXPECT_FALSE(view.shownConnected);
}

// ---- The user list and the question log -------------------------------------------------------------

TEST_F(ConsoleTest, LogInAndLogOutNoticesIgnoreLetterCaseAndPayloadsThatAreNoName) {
  struct Step {
    const char* command;
    Variant payload;
    std::vector<std::string> after;
  };
  const Step steps[] = {
      {"LOGIN", Variant("ann"), {"ann"}},
      {"LOGIN", Variant("ANN"), {"ann"}},
      {"LOGIN", Variant("bob"), {"ann", "bob"}},
      {"LOGOUT", Variant("nobody"), {"ann", "bob"}},
      {"LOGOUT", Variant("Ann"), {"bob"}},
      {"login", Variant("carl"), {"bob"}},  // commands are exact
      {"LOGIN", Variant(""), {"bob"}},      // an empty name is nobody
      {"LOGIN", Variant::ArrayOf({Variant("dan")}), {"bob"}},
      {"LOGOUT", Variant::Null(), {"bob"}},
      {"LOGOUT", Variant("BOB"), {}},
  };
  for (const Step& s : steps) {
    dm->rReceiveServerMsg(dm->r.get(), nullptr, s.command, s.payload);
    EXPECT_EQ(view.users.items, s.after) << "step " << (&s - steps) << ": " << s.command;
  }
}

TEST_F(ConsoleTest, QuestionsReachTheLogFromTheServerAndFromUsers) {
  ASSERT_TRUE(LoginAs());
  Participant& ann = Student("ann", "a1");
  ann.message->SendClientMsg(std::string(lumora::kMsgQuestion), Variant("why is the sky blue?"));
  ASSERT_TRUE(Pump([&] { return view.log.Count() == 1; }));
  EXPECT_EQ(view.log.items[0], "ann: why is the sky blue?");

  ann.message->BroadcastMsg(std::string(lumora::kMsgQuestion), Variant("and the sea?"), "");
  ASSERT_TRUE(Pump([&] { return view.log.Count() == 2; }));
  EXPECT_EQ(view.log.items[1], "ann: and the sea?");
}

TEST_F(ConsoleTest, TheQuestionLogKeepsItsNewest500LinesOnceItPasses1000OnEveryPath) {
  struct Path {
    const char* name;
    std::function<void(const std::string&)> ask;
  };
  const Path paths[] = {
      {"server message",
       [&](const std::string& text) {
         dm->rReceiveServerMsg(dm->r.get(), nullptr, "QUESTION", Variant::ArrayOf({Variant("ann"), Variant(text)}));
       }},
      {"user message",
       [&](const std::string& text) {
         dm->rReceiveMsg(dm->r.get(), nullptr, "ann", 0, "QUESTION", Variant(text), Variant());
       }},
  };
  for (const Path& path : paths) {
    view.log.Clear();
    for (int i = 1; i <= 1000; ++i) path.ask(std::to_string(i));
    EXPECT_EQ(view.log.Count(), 1000) << path.name;
    path.ask("1001");
    ASSERT_EQ(view.log.Count(), 500) << path.name;
    EXPECT_EQ(view.log.items.front(), "ann: 502") << path.name;
    EXPECT_EQ(view.log.items.back(), "ann: 1001") << path.name;
    for (int i = 1002; i <= 1200; ++i) path.ask(std::to_string(i));
    EXPECT_EQ(view.log.Count(), 699) << path.name;
  }
  // Other commands on the message channel are not logged.
  dm->rReceiveMsg(dm->r.get(), nullptr, "ann", 0, "PIC", Variant("x"), Variant());
  EXPECT_EQ(view.log.Count(), 699);
}

// A server of another kind may pass on a question of any length: the log
// keeps at most a whole question with its name, and shows what it cut.
TEST_F(ConsoleTest, TheQuestionLogBoundsTheLengthOfEachLineOnEveryPath) {
  const std::string whole(lumora::kMaxQuestionChars, 'q');
  const std::string huge = std::string(2'000'000, 'x');
  dm->rReceiveServerMsg(dm->r.get(), nullptr, "QUESTION", Variant::ArrayOf({Variant("ann"), Variant(whole)}));
  dm->rReceiveServerMsg(dm->r.get(), nullptr, "QUESTION", Variant::ArrayOf({Variant("ann"), Variant(huge)}));
  dm->rReceiveMsg(dm->r.get(), nullptr, "ann", 0, "QUESTION", Variant(huge), Variant());
  dm->rReceiveMsg(dm->r.get(), nullptr, "ann", 0, "QUESTION", Variant(std::u16string(2500, u'\u20AC')), Variant());
  ASSERT_EQ(view.log.Count(), 4);
  EXPECT_EQ(view.log.items[0], "ann: " + whole) << "a whole question with its name is kept whole";
  const std::string cutMark = kLogCutMark;
  for (int i = 1; i < 4; ++i) {
    const std::string& line = view.log.items[i];
    ASSERT_GT(line.size(), cutMark.size());
    EXPECT_EQ(line.substr(line.size() - cutMark.size()), cutMark) << i;
    EXPECT_EQ(lumora::CountCharacters(line.substr(0, line.size() - cutMark.size())), kLogMaxLineChars) << i;
    EXPECT_EQ(line.rfind("ann: ", 0), 0u) << i;
  }
}

// ---- Voice -------------------------------------------------------------------------------------------

TEST_F(ConsoleTest, VoiceSwitchesBetweenCaptureAndPlayback) {
  dm->StartVoice();
  dm->StartVoice();
  EXPECT_EQ(wIn->opens, 1);
  EXPECT_TRUE(wIn->active());
  EXPECT_FALSE(wOut->active());
  dm->StopVoice();
  dm->StopVoice();
  EXPECT_FALSE(wIn->active());
  EXPECT_TRUE(wOut->active());
  EXPECT_EQ(wOut->opens, 1);  // already open: left open

  // The server's "VOC_OK" drives the same operations.
  dm->rReceiveServerMsg(dm->r.get(), nullptr, "VOC_OK", Variant(true));
  EXPECT_TRUE(dm->Talking());
  dm->rReceiveServerMsg(dm->r.get(), nullptr, "VOC_OK", Variant(false));
  EXPECT_FALSE(dm->Talking());
}

TEST_F(ConsoleTest, TheMicrophoneComingBackResumesTheVoiceWhenItWasOn) {
  ASSERT_TRUE(LoginAs());
  Participant& ann = Student("ann", "a1");
  view.voiceOn = true;
  dm->StopVoice();  // as Give does
  dm->r->SendClientMsg(std::string(lumora::kMsgSetVoice), lumora::MakeSetVoiceGive("ann"));
  auto ok = ann.ServerMsg("VOC_OK");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->data.AsBoolean());
  ann.message->SendClientMsg(std::string(lumora::kMsgVocEnd), Variant());
  ASSERT_TRUE(Pump([&] { return view.microphoneReturned == 1; }));
  EXPECT_TRUE(dm->Talking());
  EXPECT_TRUE(wIn->active());

  view.voiceOn = false;
  dm->StopVoice();
  dm->rReceiveServerMsg(dm->r.get(), nullptr, "VOC_END", Variant(""));
  EXPECT_EQ(view.microphoneReturned, 2);
  EXPECT_FALSE(dm->Talking());
}

TEST_F(ConsoleTest, CapturedBlocksGoToTheClassWithThePointer) {
  ASSERT_TRUE(LoginAs());
  Participant& ann = Student("ann", "a1");
  // The classic capture, as with wideband voice off: blocks go out as they come.
  dm->SetWideband(false);
  dm->StartVoice();
  const std::vector<uint8_t> block(360, 0x90);
  wIn->Deliver(block);
  dm->SetPointing(false);
  wIn->Deliver({1, 2, 3});
  ASSERT_TRUE(Pump([&] { return ann.voice.size() == 2; }));
  for (const auto& [voice, samples, x, y] :
       {std::tuple{ann.voice[0], block, 321, 123}, std::tuple{ann.voice[1], std::vector<uint8_t>{1, 2, 3}, -1, -1}}) {
    EXPECT_EQ(voice.command, "VOC");
    ASSERT_EQ(voice.data.ElementCount(), 3);
    std::optional<lumora::TTeacherVoice> read = lumora::ReadTeacherVoice(voice.data);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->samples, samples);
    EXPECT_EQ(read->x, x);
    EXPECT_EQ(read->y, y);
  }
  EXPECT_EQ(view.processed, 2);
  EXPECT_FALSE(dm->CaptureBusy());

  // While the audio channel is down blocks are dropped, but the window's
  // messages are still processed.
  dm->rAudio->Disconnect();
  wIn->Deliver(block);
  EXPECT_EQ(view.processed, 3);
}

TEST_F(ConsoleTest, AWidebandCaptureSendsFramesBesideClassicBlocks) {
  ASSERT_TRUE(LoginAs());
  Participant& ann = Student("ann", "a1");
  dm->SetWideband(true);
  dm->StartVoice();
  EXPECT_EQ(wIn->pcm_samplesPerSec, lumora::kWidebandSampleRate);
  EXPECT_EQ(wIn->pcm_bitsPerSample, 16);
  EXPECT_EQ(wIn->blockSize, static_cast<uint32_t>(lumora::kWidebandFrameSamples * 2));
  // 120 ms of a 440 Hz tone in 20 ms blocks of 16-bit little-endian samples.
  for (int frame = 0; frame < 6; ++frame) {
    std::vector<uint8_t> block;
    for (int i = 0; i < lumora::kWidebandFrameSamples; ++i) {
      const auto s = static_cast<int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * (frame * 320 + i) / 16000.0));
      block.push_back(static_cast<uint8_t>(s & 0xff));
      block.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xff));
    }
    wIn->Deliver(block);
  }
  ASSERT_TRUE(Pump([&] { return ann.voice.size() == 7; }));
  std::vector<uint32_t> sequences;
  std::vector<uint32_t> pointed;
  int classic = 0;
  for (const auto& voice : ann.voice) {
    if (voice.command == lumora::kMsgVocWide) {
      std::optional<lumora::TWidebandFrame> frame = lumora::ReadWidebandFrame(voice.data);
      ASSERT_TRUE(frame);
      sequences.push_back(frame->sequence);
      if (frame->pointer) {
        pointed.push_back(frame->sequence);
        EXPECT_EQ(frame->pointer, (lumora::TPointer{321, 123}));
      }
    } else {
      // The classic block of the same capture, for students that know no
      // frames: [samples, x, y] as always.
      ASSERT_EQ(voice.command, "VOC");
      std::optional<lumora::TTeacherVoice> read = lumora::ReadTeacherVoice(voice.data);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->samples.size(), static_cast<size_t>(lumora::kClassicBlockBytes));
      EXPECT_EQ(read->x, 321);
      EXPECT_EQ(read->y, 123);
      ++classic;
    }
  }
  EXPECT_EQ(sequences, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(pointed, (std::vector<uint32_t>{0, 5})) << "the pointer every 100 ms";
  EXPECT_EQ(classic, 1);

  // Switched off, the next talk is the classic capture again.
  dm->StopVoice();
  dm->SetWideband(false);
  dm->StartVoice();
  EXPECT_EQ(wIn->pcm_samplesPerSec, lumora::kVoiceSampleRate);
  EXPECT_EQ(wIn->pcm_bitsPerSample, lumora::kVoiceBitsPerSample);
  EXPECT_EQ(wIn->blockSize, 360u);
  wIn->Deliver({1, 2, 3});
  ASSERT_TRUE(Pump([&] { return ann.voice.size() == 8; }));
  EXPECT_EQ(ann.voice.back().command, "VOC");
  EXPECT_EQ(lumora::ReadTeacherVoice(ann.voice.back().data)->samples, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(ConsoleTest, ABlockCapturedWhileTheLastIsStillBeingSentIsDropped) {
  ASSERT_TRUE(LoginAs());
  Participant& ann = Student("ann", "a1");
  // The classic capture, as with wideband voice off: blocks go out as they come.
  dm->SetWideband(false);
  dm->StartVoice();
  bool busyMeanwhile = false;
  // The capture handler processes the window's messages; a block delivered
  // then is dropped, not queued.
  view.duringProcessMessages = [&] {
    busyMeanwhile = dm->CaptureBusy();
    wIn->Deliver({7, 7});
  };
  wIn->Deliver({1, 2, 3});
  wIn->Deliver({4, 5});
  ASSERT_TRUE(Pump([&] { return ann.voice.size() == 2; }));
  EXPECT_EQ(lumora::ReadTeacherVoice(ann.voice[0].data)->samples, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(lumora::ReadTeacherVoice(ann.voice[1].data)->samples, (std::vector<uint8_t>{4, 5}));
  EXPECT_TRUE(busyMeanwhile);
  EXPECT_FALSE(dm->CaptureBusy());
  EXPECT_EQ(view.processed, 2);
}

TEST_F(ConsoleTest, AStudentsVoiceIsPlayedAndOtherShapesAreNot) {
  ASSERT_TRUE(LoginAs());
  Participant& ann = Student("ann", "a1");
  dm->StopVoice();
  // Only the student who holds the microphone is heard.
  dm->r->SendClientMsg(std::string(lumora::kMsgSetVoice), lumora::MakeSetVoiceGive("ann"));
  ASSERT_TRUE(ann.ServerMsg("VOC_OK"));
  ann.audio->BroadcastMsg(std::string(lumora::kMsgVoc), lumora::MakeStudentVoice({10, 20, 30}), "");
  ASSERT_TRUE(Pump([&] { return wOut->played.size() == 3; }));
  EXPECT_EQ(wOut->played, (std::vector<uint8_t>{10, 20, 30}));

  // A teacher's block from another console, an empty block and other
  // commands play nothing.
  for (const auto& [cmd, data] : {std::pair{"VOC", lumora::MakeTeacherVoice({1, 2}, 5, 5)},
                                  std::pair{"VOC", Variant::ByteArray(std::vector<uint8_t>{})},
                                  std::pair{"VOC", Variant::Null()}, std::pair{"voc", lumora::MakeStudentVoice({7})}})
    dm->rAudioReceiveMsg(dm->rAudio.get(), nullptr, "x", 0, cmd, data, Variant());
  EXPECT_EQ(wOut->writes.size(), 1u);
  EXPECT_FALSE(dm->PlayBusy());

  // Blocks are handed to the device also while it is closed; it plays none.
  dm->StartVoice();
  dm->rAudioReceiveMsg(dm->rAudio.get(), nullptr, "x", 0, "VOC", lumora::MakeStudentVoice({4}), Variant());
  EXPECT_EQ(wOut->writes.size(), 2u);
  EXPECT_EQ(wOut->played.size(), 3u);
}

// ---- Wideband voice ------------------------------------------------------------------------------

/// The "WIDEBAND" notices a participant got, from whom.
std::vector<std::string> NoticesFrom(const Participant& p) {
  std::vector<std::string> senders;
  for (const auto& msg : p.notices)
    if (msg.command == lumora::kMsgWideband && lumora::ReadWidebandNotice(msg.data) == 1) senders.push_back(msg.sender);
  return senders;
}

TEST_F(ConsoleTest, TheConsoleSaysItReadsFramesAtItsLogInAndToEachStudentWhoComesLater) {
  EXPECT_TRUE(dm->Wideband()) << "on by default";
  Participant& ann = Student("ann", "a1");
  ASSERT_TRUE(LoginAs());
  ASSERT_TRUE(Pump([&] { return NoticesFrom(ann).size() == 1; }));
  EXPECT_EQ(NoticesFrom(ann), std::vector<std::string>{"admin"});
  // bob comes later: the console answers his "LOGIN" with a notice for him.
  Participant& bob = Student("bob", "b1");
  ASSERT_TRUE(Pump([&] { return NoticesFrom(bob).size() == 1; }));
  // The notice to bob went to bob alone.
  Pump([] { return false; }, 300);
  EXPECT_EQ(NoticesFrom(ann).size(), 1u);

  // Off in the Config dialog: stored, and a new console sends and plays the
  // classic stream only.
  dm->SetWideband(false);
  dm->v.WriteValue(kWidebandKey, Variant(false), false);
  NewConsole();
  EXPECT_FALSE(dm->Wideband());
  ASSERT_TRUE(LoginAs());
  Participant& cid = Student("ann", "a1");
  dm->StartVoice();
  EXPECT_EQ(wIn->pcm_samplesPerSec, lumora::kVoiceSampleRate);
  Pump([] { return false; }, 300);
  EXPECT_TRUE(NoticesFrom(cid).empty());
}

/// 20 ms frames of a tone from sequence 0 on, as a student's capture codes them.
std::vector<Variant> StudentFrames(size_t count) {
  lumora::TWidebandEncoder encoder;
  std::vector<Variant> frames;
  for (size_t f = 0; f < count; ++f) {
    std::vector<int16_t> pcm(lumora::kWidebandFrameSamples);
    for (size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<int16_t>(6000 * std::sin(0.1728 * static_cast<double>(f * pcm.size() + i)));
    frames.push_back(lumora::MakeWidebandFrame(static_cast<uint32_t>(f), std::nullopt, encoder.Encode(pcm).value()));
  }
  return frames;
}

TEST_F(ConsoleTest, AStudentsFramesArePlayedAndItsClassicBytesIgnoredWhileTheyCome) {
  ASSERT_TRUE(LoginAs());
  Participant& ann = Student("ann", "a1");
  dm->StopVoice();
  ASSERT_NE(wOutWide, nullptr);
  EXPECT_TRUE(wOutWide->active());
  EXPECT_EQ(wOutWide->pcm_samplesPerSec, lumora::kWidebandSampleRate);
  dm->r->SendClientMsg(std::string(lumora::kMsgSetVoice), lumora::MakeSetVoiceGive("ann"));
  ASSERT_TRUE(ann.ServerMsg("VOC_OK"));
  for (const Variant& frame : StudentFrames(10)) ann.audio->BroadcastMsg(std::string(lumora::kMsgVocWide), frame, "");
  ann.audio->BroadcastMsg(std::string(lumora::kMsgVoc), lumora::MakeStudentVoice({10, 20, 30}), "");
  ASSERT_TRUE(Pump([&] { return dm->WidebandPlayer().Stats().received == 10; }));
  ASSERT_TRUE(Pump([&] { return wOutWide->played.size() >= 10 * lumora::kWidebandFrameSamples * 2; }));
  // The classic bytes behind the frames are the same voice: not played.
  Pump([] { return false; }, 100);
  EXPECT_TRUE(wOut->played.empty());

  // The frames stopped: the classic bytes play again.
  Pump([] { return false; }, 2 * static_cast<int>(lumora::TWidebandPlayer::kHoldTime.count()));
  ann.audio->BroadcastMsg(std::string(lumora::kMsgVoc), lumora::MakeStudentVoice({40, 50}), "");
  ASSERT_TRUE(Pump([&] { return wOut->played.size() == 2; }));

  // Talking again, the console plays nothing of it.
  dm->StartVoice();
  EXPECT_FALSE(wOutWide->active());
}

// Every audio connection logs in under the same name: the server's role
// mark ("DATAEX") tells the streams apart, each with its own jitter buffer.
TEST_F(ConsoleTest, EachMarkedSendersFramesGoThroughAJitterBufferOfTheirOwn) {
  ASSERT_TRUE(LoginAs());
  dm->StopVoice();
  const std::vector<Variant> mine = StudentFrames(20);
  for (size_t f = 0; f < mine.size(); ++f) {
    std::optional<lumora::TWidebandFrame> read = lumora::ReadWidebandFrame(mine[f]);
    const Variant other = lumora::MakeWidebandFrame(read->sequence + 4000000, std::nullopt, read->opus);
    dm->rAudioReceiveMsg(dm->rAudio.get(), nullptr, dm->UID(), 0, "WVOC", mine[f], Variant("SPEAKER"));
    dm->rAudioReceiveMsg(dm->rAudio.get(), nullptr, dm->UID(), 0, "WVOC", other, Variant("TEACHER"));
  }
  EXPECT_EQ(dm->WidebandPlayer().StreamCount(), 2u);
  EXPECT_EQ(dm->WidebandPlayer().Stats().received, 40u);
  EXPECT_EQ(dm->WidebandPlayer().Stats().restarts, 0u) << "neither sender's frames restart the other's";
  // A classic block of the speaker whose frames come is not played; a
  // classic block of a sender without frames is.
  const std::string uid = dm->UID();
  dm->rAudioReceiveMsg(dm->rAudio.get(), nullptr, uid, 0, "VOC", lumora::MakeStudentVoice({1}), Variant("SPEAKER"));
  dm->rAudioReceiveMsg(dm->rAudio.get(), nullptr, uid, 0, "VOC", lumora::MakeStudentVoice({2}), Variant());
  EXPECT_EQ(wOut->played, std::vector<uint8_t>{2});
}

TEST_F(ConsoleTest, WithWidebandOffAStudentsFramesAreNotPlayed) {
  dm->SetWideband(false);
  ASSERT_TRUE(LoginAs());
  dm->StopVoice();
  EXPECT_FALSE(wOutWide->active());
  for (const Variant& frame : StudentFrames(3))
    dm->rAudioReceiveMsg(dm->rAudio.get(), nullptr, "x", 0, "WVOC", frame, Variant());
  dm->rAudioReceiveMsg(dm->rAudio.get(), nullptr, "x", 0, "VOC", lumora::MakeStudentVoice({4}), Variant());
  EXPECT_TRUE(wOutWide->writes.empty());
  EXPECT_EQ(wOut->played, std::vector<uint8_t>{4});
}

TEST_F(ConsoleTest, AMissingSoundDeviceIsReportedOnceAndTheConsoleGoesOn) {
  wIn->failOpen = "No sound server could be reached.";
  dm->StartVoice();
  dm->StopVoice();
  dm->StartVoice();
  EXPECT_EQ(view.soundErrors, std::vector<std::string>{"No sound server could be reached."});
  EXPECT_FALSE(wIn->active());
  ASSERT_TRUE(LoginAs());
}

}  // namespace
}  // namespace lmadmin::test
