// The log-in to both channels that the console and the student program share
// (TClassChannels::JoinClass) and the reading of the log-in reply, against
// fake servers built from hand-made packets: a message channel whose log-in
// reply the test writes, and an audio channel that takes any log-in and keeps
// what it was sent. The test thread runs the requests' message loop.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ClassChannels.h"
#include "Classroom.h"
#include "EpollLoop.h"
#include "FakeServer.h"
#include "HxList.h"
#include "HxParams.h"
#include "MainLoop.h"
#include "TestWaveDevice.h"
#include "HxTlsIdentity.h"
#include "classroom/FakeMessageChannel.h"
#include "classroom/ScratchDir.h"
#include "support/StalledListener.h"
#include "support/TlsTestServer.h"

namespace lumora::test {
namespace {

using hx::Variant;
using testing_client::FakeBehaviour;
using testing_client::FakeConn;
using testing_client::FakeServer;

// Short aliases for the shared fake UID and audio key, used both to fill the log-in replies and to
// check what the audio channel was sent.
constexpr const char* kUid = kFakeUid;
constexpr const char* kKey = kFakeAudioKey;

// ---- Reading the reply -----------------------------------------------------------------------

TEST(LoginReply, TheParametersAreTakenOnlyInTheirShapes) {
  // The picture is only compared for equality after reading, so any byte-array variant serves; its
  // bytes need not form a real image.
  const Variant picture = Variant::ByteArray(std::vector<uint8_t>{0x78, 0x9C, 1});
  // Each case fills a fresh parameter list and names the exact problem text ReadLoginReply must
  // report, or null when the list must be accepted.
  struct Case {
    const char* name;
    std::function<void(hx::ThxParams&)> fill;
    const char* problem;  // null: readable
  };
  // UID and USERS are required strings. PIC may be absent, null or a byte array. AUDIOKEY may be
  // absent, but when present it must be a string, so null is refused for it though PIC accepts
  // null.
  const Case cases[] = {
      {"all four",
       [&](hx::ThxParams& p) {
         p.AddValue("UID", Variant(kUid));
         p.AddValue("PIC", picture);
         // USERS stays one CRLF-separated string; the check after the loop expects it back
         // unchanged in reply.users.
         p.AddValue("USERS", Variant("ann\r\nbob\r\n"));
         p.AddValue("AUDIOKEY", Variant(kKey));
       },
       nullptr},
      {"an older server: no key, no picture yet",
       [](hx::ThxParams& p) {
         p.AddValue("UID", Variant(kUid));
         p.AddValue("PIC", Variant::Null());
         // An empty USERS string is accepted: only its type is checked, not its content.
         p.AddValue("USERS", Variant(""));
       },
       nullptr},
      {"no picture parameter at all",
       [](hx::ThxParams& p) {
         // Lower-case names are still found, and leaving out PIC and AUDIOKEY together is
         // readable.
         p.AddValue("uid", Variant(kUid));  // names without regard to case
         p.AddValue("users", Variant(""));
       },
       nullptr},
      {"UID missing", [](hx::ThxParams& p) { p.AddValue("USERS", Variant("")); }, "\"UID\" is not a string"},
      {"UID a number",
       [](hx::ThxParams& p) {
         // A value of the wrong type gets the same problem text as a missing one.
         p.AddValue("UID", Variant(int32_t{12}));
         p.AddValue("USERS", Variant(""));
       },
       "\"UID\" is not a string"},
      {"USERS missing", [](hx::ThxParams& p) { p.AddValue("UID", Variant(kUid)); }, "\"USERS\" is not a string"},
      {"USERS an array",
       [](hx::ThxParams& p) {
         p.AddValue("UID", Variant(kUid));
         p.AddValue("USERS", Variant::ArrayOf({Variant("ann")}));
       },
       "\"USERS\" is not a string"},
      {"PIC a string",
       [](hx::ThxParams& p) {
         p.AddValue("UID", Variant(kUid));
         p.AddValue("USERS", Variant(""));
         p.AddValue("PIC", Variant("picture"));
       },
       "\"PIC\" is neither null nor a byte array"},
      {"PIC an array of variants",
       [](hx::ThxParams& p) {
         p.AddValue("UID", Variant(kUid));
         p.AddValue("USERS", Variant(""));
         p.AddValue("PIC", Variant::ArrayOf({Variant(1)}));
       },
       "\"PIC\" is neither null nor a byte array"},
      {"AUDIOKEY a number",
       [](hx::ThxParams& p) {
         p.AddValue("UID", Variant(kUid));
         p.AddValue("USERS", Variant(""));
         p.AddValue("AUDIOKEY", Variant(int32_t{7}));
       },
       "\"AUDIOKEY\" is not a string"},
      {"AUDIOKEY null",
       [](hx::ThxParams& p) {
         p.AddValue("UID", Variant(kUid));
         p.AddValue("USERS", Variant(""));
         p.AddValue("AUDIOKEY", Variant::Null());
       },
       "\"AUDIOKEY\" is not a string"},
  };
  // Params, reply and problem are made anew for each case, so nothing read for one case can leak
  // into the next.
  for (const Case& c : cases) {
    hx::ThxParams params;
    c.fill(params);
    TLoginReply reply;
    std::string problem;
    const bool readable = ReadLoginReply(params, reply, problem);
    // The problem text is streamed on failure, so an unexpected refusal shows the reason
    // ReadLoginReply gave.
    EXPECT_EQ(readable, c.problem == nullptr) << c.name << ": " << problem;
    if (c.problem != nullptr) {
      EXPECT_EQ(problem, c.problem) << c.name;
    }
  }

  // The first case is filled again to check that the values are copied into the reply, not merely
  // accepted.
  hx::ThxParams params;
  cases[0].fill(params);
  TLoginReply reply;
  std::string problem;
  ASSERT_TRUE(ReadLoginReply(params, reply, problem));
  EXPECT_EQ(reply.uid, kUid);
  EXPECT_EQ(reply.users, "ann\r\nbob\r\n");
  EXPECT_EQ(reply.picture, picture);
  EXPECT_EQ(reply.audioKey, kKey);
}

TEST(LoginReply, TheServersErrorCodeIsReadFromTheRequestsLastError) {
  // Only the leading "ErrorCode:" form with a comma after the number yields a code, e.g.
  // "ErrorCode: -7,  ..." gives -7. Missing digits, no comma after the number, a number past the
  // int32 range (99999999999 > 2147483647) or the prefix found later in the text all give no code.
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {"ErrorCode: 11420,  MessageCode:3\r\nServerError:Can not connect to server. Check username and password",
       11420},
      {"ErrorCode: 11410,  MessageCode:1\r\nServerError:", 11410},
      {"ErrorCode: -7,  MessageCode:1\r\nServerError:x", -7},
      {"", std::nullopt},
      {"Error: Request Timeout", std::nullopt},
      {"ErrorCode: ,  MessageCode:1", std::nullopt},
      {"ErrorCode: 11420", std::nullopt},
      {"ErrorCode: 99999999999,  MessageCode:1", std::nullopt},
      {"ServerError:ErrorCode: 11420,", std::nullopt},
  };
  // Each text is streamed with its failure so the failing case can be told apart.
  for (const auto& [text, code] : cases) EXPECT_EQ(ReplyErrorCode(text), code) << text;
}

// ---- Joining a class ----------------------------------------------------------------------------

/// The two channels of a class program, with test-double devices.
class TChannels : public TClassChannels {
 public:
  // Test wave devices stand in for sound hardware; "lmtest" is the program name that reappears in
  // the forget-server hint checked in the TLS tests.
  TChannels()
      : TClassChannels(hx::TWaveDevices{std::make_unique<hx::TTestWaveIn>(), std::make_unique<hx::TTestWaveOut>()},
                       "lmtest") {
    // Short time-outs keep joins that fail by waiting from slowing the tests.
    r->SetTimeOut(2);
    rAudio->SetTimeOut(2);
    // The fake servers of these tests speak plain (the TLS joins below
    // switch it back).
    ForcePlain(true);
  }
  // The destructor releases the channels so no connection outlives the fake servers and loop of
  // the fixture.
  ~TChannels() { ReleaseChannels(); }
};

class JoinTest : public ::testing::Test {
 protected:
  // Only ports change here; the host is passed to each JoinClass call.
  void Aim(const FakeServer& message, uint16_t audioPort) {
    channels.r->ConnectProp().SetPort(message.Port());
    channels.rAudio->ConnectProp().SetPort(audioPort);
  }

  // Members are destroyed in reverse order, so the channels go first, then the audio fake, while
  // the loop outlives both.
  hx::EpollLoop loop;
  FakeServer audio;
  TChannels channels;
};

TEST_F(JoinTest, TheAudioChannelLogsInAsTheRunIdentifierWithTheAudioKeyAsPassword) {
  // Without a key the audio log-in must still be sent, with an empty password.
  for (const bool withKey : {true, false}) {
    // The message fake is made anew for each pass, so its connection 0 is this pass's, while the
    // audio fake is shared, hence the newest-connection lookup below.
    FakeServer message(MessageChannel([withKey](hx::ThxParams& p) { ClassReply(p, withKey); }));
    Aim(message, audio.Port());
    TJoinResult join = channels.JoinClass("127.0.0.1", "ann", "a1");
    ASSERT_EQ(join.outcome, TJoinOutcome::Joined) << join.error;
    EXPECT_TRUE(join.error.empty());
    EXPECT_EQ(join.uid, kUid);
    EXPECT_EQ(join.users, "ann\r\n");
    EXPECT_TRUE(join.picture.IsNull());
    EXPECT_TRUE(channels.r->Connected());
    EXPECT_TRUE(channels.rAudio->Connected());
    // After a successful join the message request keeps no log-in parameters.
    EXPECT_EQ(channels.r->LoginParams().Count(), 0);

    // LoginOf finds the log-in list among the packets that connection received; a null result
    // means none was sent.
    std::unique_ptr<hx::TmList> sent = LoginOf(*message.Connection(0));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->GetStringByName("USERNAME", ""), "ann");
    EXPECT_EQ(sent->GetStringByName("PASSWORD", ""), "a1");
    // The newest audio connection is this log-in's.
    std::shared_ptr<FakeConn> conn = audio.Connection(audio.ConnectionCount() - 1);
    std::unique_ptr<hx::TmList> audioLogin = LoginOf(*conn);
    ASSERT_TRUE(audioLogin);
    EXPECT_EQ(audioLogin->GetStringByName("USERNAME", ""), kUid);
    // The "?" default tells an absent PASSWORD from an empty one: without a key the field must be
    // present and empty.
    EXPECT_EQ(audioLogin->GetStringByName("PASSWORD", "?"), withKey ? kKey : "") << withKey;
    // Closing here makes the second pass start from closed channels.
    channels.CloseChannels();
  }
}

TEST_F(JoinTest, ARefusalIsKnownByTheServersErrorCodeWhateverItsText) {
  // Both codes must count as a refusal; the fake's text matches no known wording, so only the code
  // can decide the outcome.
  for (const int32_t code : {11420, 11410}) {
    FakeServer message(MessageChannel(nullptr, code, "Zugang verweigert"));
    Aim(message, audio.Port());
    TJoinResult join = channels.JoinClass("127.0.0.1", "ann", "wrong");
    EXPECT_EQ(join.outcome, TJoinOutcome::Refused) << code;
    EXPECT_EQ(join.errorCode, code);
    EXPECT_FALSE(join.error.empty());
    EXPECT_FALSE(channels.r->Connected());
    // After a refusal the audio server is never contacted, since the audio log-in needs the
    // message channel's reply.
    EXPECT_EQ(audio.ConnectionCount(), 0u);
  }
}

TEST_F(JoinTest, NoServerAtTheHostIsUnreachable) {
  lumora::test::TStalledListener stalled;  // nothing answers there
  // A one-unit time-out ends the wait at the silent port quickly.
  channels.r->SetTimeOut(1);
  channels.r->ConnectProp().SetPort(stalled.Port());
  channels.rAudio->ConnectProp().SetPort(audio.Port());
  TJoinResult join = channels.JoinClass("127.0.0.1", "ann", "a1");
  EXPECT_EQ(join.outcome, TJoinOutcome::Unreachable);
  // No server answered, so no server error code is reported.
  EXPECT_EQ(join.errorCode, 0);
  EXPECT_FALSE(join.error.empty());
  EXPECT_FALSE(channels.r->Connected());
}

TEST_F(JoinTest, AReplyOfTheWrongShapeFailsClearlyWithBothChannelsClosed) {
  // A numeric UID makes the reply unreadable even though the log-in itself succeeded on the
  // server.
  FakeServer message(MessageChannel([](hx::ThxParams& p) {
    p.AddValue("UID", Variant(int32_t{5}));
    p.AddValue("USERS", Variant(""));
  }));
  Aim(message, audio.Port());
  TJoinResult join = channels.JoinClass("127.0.0.1", "ann", "a1");
  EXPECT_EQ(join.outcome, TJoinOutcome::BadReply);
  // The error names the host and carries ReadLoginReply's problem text, closed with a full stop.
  EXPECT_EQ(join.error, "The log-in reply of the class server at 127.0.0.1 cannot be used: \"UID\" is not a string.");
  EXPECT_FALSE(channels.r->Connected());
  EXPECT_FALSE(channels.rAudio->Connected());
  EXPECT_EQ(channels.r->LoginParams().Count(), 0);
  // The audio server is never reached, and the message connection the fake accepted is closed by
  // the client.
  EXPECT_EQ(audio.ConnectionCount(), 0u);
  ASSERT_TRUE(message.Connection(0));
  EXPECT_TRUE(message.Connection(0)->WaitClosed());
}

TEST_F(JoinTest, AFailedAudioLogInClosesTheMessageChannelToo) {
  FakeServer message(MessageChannel([](hx::ThxParams& p) { ClassReply(p, true); }));
  // This fake refuses the password kKey, which is the key the message reply hands out, so the
  // message log-in succeeds and the audio one fails.
  FakeBehaviour refusing;
  refusing.RefusedPassword = kKey;
  FakeServer refusingAudio(refusing);
  Aim(message, refusingAudio.Port());
  TJoinResult join = channels.JoinClass("127.0.0.1", "ann", "a1");
  // A failed audio log-in leaves neither channel connected, so there is no half-joined state.
  EXPECT_EQ(join.outcome, TJoinOutcome::AudioFailed);
  EXPECT_FALSE(join.error.empty());
  EXPECT_FALSE(channels.r->Connected());
  EXPECT_FALSE(channels.rAudio->Connected());
  ASSERT_TRUE(message.Connection(0));
  EXPECT_TRUE(message.Connection(0)->WaitClosed());
}

TEST_F(JoinTest, EveryJoinStartsAfreshOnTheHostAndPortsItIsGiven) {
  FakeServer first(MessageChannel([](hx::ThxParams& p) { ClassReply(p, true); }));
  FakeServer second(MessageChannel([](hx::ThxParams& p) { ClassReply(p, true); }));
  Aim(first, audio.Port());
  // The second join uses the name "localhost" and a different message server, on the same channels
  // object.
  ASSERT_EQ(channels.JoinClass("127.0.0.1", "ann", "a1").outcome, TJoinOutcome::Joined);
  Aim(second, audio.Port());
  ASSERT_EQ(channels.JoinClass("localhost", "ann", "a1").outcome, TJoinOutcome::Joined);
  // The first connections were closed, not reused.
  EXPECT_TRUE(first.Connection(0)->WaitClosed());
  EXPECT_TRUE(audio.Connection(0)->WaitClosed());
  ASSERT_TRUE(second.Connection(0));
  EXPECT_TRUE(LoginOf(*second.Connection(0)));
  // The message channel keeps the host name exactly as given.
  EXPECT_EQ(channels.r->ConnectProp().Host(), "localhost");
  // The audio channel goes to the address the message channel reached, so
  // that both reach the same machine whichever of the host's addresses the
  // system would try first.
  EXPECT_EQ(channels.rAudio->ConnectProp().Host(), "127.0.0.1");
}

TEST_F(JoinTest, AJoinAskedForWhileOneWaitsIsBusyAndChangesNothing) {
  lumora::test::TStalledListener stalled;
  channels.r->SetTimeOut(1);
  channels.r->ConnectProp().SetPort(stalled.Port());
  std::optional<TJoinResult> nested;
  bool joiningMeanwhile = false;
  // The posted call runs while the outer JoinClass is waiting on the silent port inside the
  // message loop, so it sees a join in progress.
  hx::PostToMainThread([&] {
    joiningMeanwhile = channels.Joining();
    // The nested join must return Busy at once instead of starting its own log-in.
    nested = channels.JoinClass("127.0.0.1", "bob", "b1");
  });
  TJoinResult join = channels.JoinClass("127.0.0.1", "ann", "a1");
  EXPECT_EQ(join.outcome, TJoinOutcome::Unreachable);
  ASSERT_TRUE(nested);
  EXPECT_TRUE(joiningMeanwhile);
  EXPECT_EQ(nested->outcome, TJoinOutcome::Busy);
  // The nested call left the connect properties alone: they still hold the outer caller's user
  // name.
  EXPECT_EQ(channels.r->ConnectProp().UserName(), "ann");
  // Joining clears once the outer call returns, even though it failed.
  EXPECT_FALSE(channels.Joining());
}

// ---- Encrypted joins ----------------------------------------------------------------------------

/// A message channel speaking TLS with the identity which (0: the class
/// server's), answering the log-in with the classroom's reply.
FakeBehaviour TlsMessageChannel(int which = 0) {
  // Same reply as the plain message fake, with the server's TLS context from the chosen identity
  // added.
  FakeBehaviour behaviour = MessageChannel([](hx::ThxParams& p) { ClassReply(p, true); });
  behaviour.Tls = TestServerContext(which);
  return behaviour;
}

// A default behaviour accepts any log-in; only the TLS identity is set.
FakeBehaviour TlsAudioChannel(int which = 0) {
  FakeBehaviour behaviour;
  behaviour.Tls = TestServerContext(which);
  return behaviour;
}

/// Both channels encrypted, as the programs join, with pin files in a
/// scratch folder.
class TlsJoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Undoes the plain mode the TChannels constructor forces, and keeps both pin files inside the
    // scratch folder.
    channels.ForcePlain(false);
    channels.Pins().SetUserFile(dir.File("known_servers"));
    channels.Pins().SetSystemFile(dir.File("system_known_servers"));
  }
  void Aim(const FakeServer& message, const FakeServer& audio) {
    channels.r->ConnectProp().SetPort(message.Port());
    channels.rAudio->ConnectProp().SetPort(audio.Port());
  }
  /// The server was closed before it received a single packet.
  static void ExpectNothingSent(FakeServer& server) {
    // Connection 0 must exist, showing the client did connect before dropping it without sending
    // any packet.
    std::shared_ptr<FakeConn> conn = server.Connection(0);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->WaitClosed());
    EXPECT_TRUE(conn->Packets().empty());
  }

  hx::EpollLoop loop;
  ScratchDir dir;
  // Declared last so the channels are destroyed before the scratch folder and the loop.
  TChannels channels;
};

TEST_F(TlsJoinTest, FirstContactEndsWithTheFingerprintAndAPinnedServerIsJoinedEncrypted) {
  FakeServer message(TlsMessageChannel());
  FakeServer audio(TlsAudioChannel());
  Aim(message, audio);
  // On first contact the join stops with the server's fingerprint so the caller can ask; no log-in
  // is sent and the audio server is not contacted.
  TJoinResult first = channels.JoinClass("127.0.0.1", "ann", "a1");
  EXPECT_EQ(first.outcome, TJoinOutcome::UnknownServer) << first.error;
  EXPECT_EQ(first.fingerprint, TestFingerprint());
  ExpectNothingSent(message);
  EXPECT_EQ(audio.ConnectionCount(), 0u);
  EXPECT_FALSE(channels.r->Connected());

  // Pinning the reported fingerprint does what the caller would do after the user agrees.
  channels.Pins().Pin("127.0.0.1", first.fingerprint);
  TJoinResult join = channels.JoinClass("127.0.0.1", "ann", "a1");
  ASSERT_EQ(join.outcome, TJoinOutcome::Joined) << join.error;
  EXPECT_TRUE(channels.Encrypted());
  EXPECT_TRUE(channels.rAudio->Encrypted());
  EXPECT_EQ(channels.rAudio->ServerFingerprint(), TestFingerprint());
  // Connection 1 is this join's; connection 0 was the first contact, closed without packets.
  std::unique_ptr<hx::TmList> sent = LoginOf(*message.Connection(1));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->GetStringByName("PASSWORD", ""), "a1");
  std::unique_ptr<hx::TmList> audioLogin = LoginOf(*audio.Connection(0));
  ASSERT_TRUE(audioLogin);
  EXPECT_EQ(audioLogin->GetStringByName("USERNAME", ""), kUid);
  EXPECT_EQ(audioLogin->GetStringByName("PASSWORD", ""), kKey);
}

TEST_F(TlsJoinTest, AChangedCertificateIsRefusedWithBothFingerprintsUntilThePinIsForgotten) {
  FakeServer message(TlsMessageChannel());
  FakeServer audio(TlsAudioChannel());
  Aim(message, audio);
  // TestFingerprint(1) belongs to the other test identity, so this pin no longer matches the
  // server.
  const std::string old = TestFingerprint(1);
  channels.Pins().Pin("LOCALHOST", old);  // the host without regard to case
  TJoinResult join = channels.JoinClass("localhost", "ann", "a1");
  EXPECT_EQ(join.outcome, TJoinOutcome::Untrusted);
  EXPECT_EQ(join.fingerprint, TestFingerprint());
  // The whole error text must equal PinMismatchText built from the stored pin, the server's new
  // fingerprint, the program name and the system-wide file path.
  EXPECT_EQ(join.error, PinMismatchText("localhost", TServerPin{old, false, ""}, TestFingerprint(), "lmtest",
                                        dir.File("system_known_servers")));
  EXPECT_NE(join.error.find(hx::FormatFingerprint(old)), std::string::npos);
  EXPECT_NE(join.error.find(hx::FormatFingerprint(TestFingerprint())), std::string::npos);
  // The hint command uses the program name from the constructor and the host as typed.
  EXPECT_NE(join.error.find("lmtest --forget-server localhost"), std::string::npos) << join.error;
  ExpectNothingSent(message);

  // Forget reports whether a pin was removed; afterwards the server is treated as on first contact
  // again.
  ASSERT_TRUE(channels.Pins().Forget("localhost"));
  EXPECT_EQ(channels.JoinClass("localhost", "ann", "a1").outcome, TJoinOutcome::UnknownServer);
}

TEST_F(TlsJoinTest, TheSystemWidePinLetsALabJoinWithoutAQuestionAndWins) {
  FakeServer message(TlsMessageChannel());
  FakeServer audio(TlsAudioChannel());
  Aim(message, audio);
  // A system-wide line pairs the host with its fingerprint; no user pin exists.
  dir.Write("system_known_servers", "127.0.0.1 " + hx::FormatFingerprint(TestFingerprint()) + "\n");
  TJoinResult join = channels.JoinClass("127.0.0.1", "ann", "a1");
  ASSERT_EQ(join.outcome, TJoinOutcome::Joined) << join.error;
  // Joining through a system-wide pin writes no user pin file.
  EXPECT_FALSE(std::filesystem::exists(dir.File("known_servers"))) << "nothing pinned for the user";

  // A system-wide pin of another server wins over the user's right one.
  channels.Pins().Pin("127.0.0.1", TestFingerprint());
  // The system-wide pin now names the other identity, so the user's matching pin is overruled and
  // the join is refused.
  dir.Write("system_known_servers", "127.0.0.1 " + TestFingerprint(1) + "\n");
  join = channels.JoinClass("127.0.0.1", "ann", "a1");
  EXPECT_EQ(join.outcome, TJoinOutcome::Untrusted);
  EXPECT_NE(join.error.find("system-wide file " + dir.File("system_known_servers")), std::string::npos)
      << join.error;

  // A pin file that cannot be read joins nothing.
  std::filesystem::remove(dir.File("system_known_servers"));
  // A folder where the pin file is expected makes it unreadable; the join is refused before any
  // new connection is made.
  std::filesystem::create_directory(dir.File("system_known_servers"));
  const size_t connections = message.ConnectionCount();
  join = channels.JoinClass("127.0.0.1", "ann", "a1");
  EXPECT_EQ(join.outcome, TJoinOutcome::Untrusted);
  EXPECT_NE(join.error.find(dir.File("system_known_servers")), std::string::npos) << join.error;
  EXPECT_EQ(message.ConnectionCount(), connections);
}

TEST_F(TlsJoinTest, WhereServersArePinnedSystemWideNoOtherIsAskedAbout) {
  FakeServer message(TlsMessageChannel());
  FakeServer audio(TlsAudioChannel());
  Aim(message, audio);
  // The lab pins another server: this one is refused, not left to a
  // question, however it is reached and whatever the user pinned for it.
  dir.Write("system_known_servers", "lab-server " + TestFingerprint(1) + "\n");
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    TJoinResult join = channels.JoinClass(host, "ann", "a1");
    EXPECT_EQ(join.outcome, TJoinOutcome::Untrusted);
    EXPECT_EQ(join.fingerprint, TestFingerprint());
    // The exact text comes from NotPinnedText with the host as typed and the system-wide file
    // path.
    EXPECT_EQ(join.error, NotPinnedText(host, TestFingerprint(), dir.File("system_known_servers")));
  }
  // Even a user pin matching this server does not override the system-wide list.
  channels.Pins().Pin("127.0.0.1", TestFingerprint());
  EXPECT_EQ(channels.JoinClass("127.0.0.1", "ann", "a1").outcome, TJoinOutcome::Untrusted);
  // Every refused attempt was closed without a single packet sent.
  for (size_t i = 0; i < message.ConnectionCount(); ++i) {
    std::shared_ptr<FakeConn> conn = message.Connection(i);
    EXPECT_TRUE(conn->WaitClosed());
    EXPECT_TRUE(conn->Packets().empty()) << "connection " << i;
  }

  // The lab's own server under a name it is not pinned under: joined
  // without a question, and nothing pinned for the user.
  std::filesystem::remove(dir.File("known_servers"));
  // The server's own fingerprint is now listed under another name; joining as "localhost" is
  // accepted because the fingerprint is among the system-wide pins.
  dir.Write("system_known_servers", "lab-server " + TestFingerprint() + "\nlab-2 " + TestFingerprint(1) + "\n");
  TJoinResult join = channels.JoinClass("localhost", "ann", "a1");
  ASSERT_EQ(join.outcome, TJoinOutcome::Joined) << join.error;
  EXPECT_EQ(channels.rAudio->ServerFingerprint(), TestFingerprint());
  // The user file was removed above, so its absence here shows that this join pinned nothing for
  // the user.
  EXPECT_FALSE(std::filesystem::exists(dir.File("known_servers")));
}

TEST_F(TlsJoinTest, TheAudioChannelMustPresentTheMessageChannelsCertificate) {
  FakeServer message(TlsMessageChannel());
  // The audio fake uses identity 1, while the message fake uses identity 0.
  FakeServer impostor(TlsAudioChannel(1));
  Aim(message, impostor);
  // Pinning the message channel's fingerprint lets the message channel pass, so only the audio
  // mismatch remains to refuse the join.
  channels.Pins().Pin("127.0.0.1", TestFingerprint());
  TJoinResult join = channels.JoinClass("127.0.0.1", "ann", "a1");
  EXPECT_EQ(join.outcome, TJoinOutcome::Untrusted);
  // The reported fingerprint is the audio channel's, the one that failed to match.
  EXPECT_EQ(join.fingerprint, TestFingerprint(1));
  // The error lists both fingerprints under aligned labels, message first.
  EXPECT_NE(join.error.find("Message channel: " + hx::FormatFingerprint(TestFingerprint())), std::string::npos)
      << join.error;
  EXPECT_NE(join.error.find("Audio channel:   " + hx::FormatFingerprint(TestFingerprint(1))), std::string::npos)
      << join.error;
  // The audio log-in is never sent to the mismatched server, and the already open message
  // connection is closed too.
  ExpectNothingSent(impostor);
  EXPECT_TRUE(message.Connection(0)->WaitClosed());
  EXPECT_FALSE(channels.r->Connected());
  EXPECT_FALSE(channels.rAudio->Connected());
}

TEST_F(TlsJoinTest, AFailedHandshakeNeverFallsBackToPlain) {
  // Plain fakes stand where TLS is expected, so the handshake cannot complete.
  FakeServer plainMessage(MessageChannel([](hx::ThxParams& p) { ClassReply(p, true); }));
  FakeServer plainAudio;
  Aim(plainMessage, plainAudio);
  // A short time-out bounds the wait for a handshake the plain server never answers.
  channels.r->SetTimeOut(1);
  TJoinResult join = channels.JoinClass("127.0.0.1", "ann", "a1");
  EXPECT_EQ(join.outcome, TJoinOutcome::HandshakeFailed);
  // rfind with position 0 only matches at the start, checking that the text begins with this
  // sentence.
  EXPECT_EQ(join.error.rfind("The encrypted connection to the class server at 127.0.0.1 could not be set up. ", 0),
            0u)
      << join.error;
  ASSERT_TRUE(plainMessage.Connection(0));
  // The plain server received no list, so no log-in went out unencrypted.
  EXPECT_TRUE(plainMessage.Connection(0)->Lists().empty());
  EXPECT_EQ(plainMessage.ConnectionCount(), 1u) << "no second, plain, attempt";

  // Plain only when the caller asks.
  join = channels.JoinClass("127.0.0.1", "ann", "a1", true);
  ASSERT_EQ(join.outcome, TJoinOutcome::Joined) << join.error;
  EXPECT_FALSE(channels.Encrypted());
  EXPECT_FALSE(channels.rAudio->Encrypted());
}

}  // namespace
}  // namespace lumora::test
