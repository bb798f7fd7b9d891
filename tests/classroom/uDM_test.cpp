// The classroom server's policy over loopback: log-ins on both channels, the
// log-in reply, the teacher's commands, the microphone, questions, kicks and
// bans, and the notices and count display around log-ins and disconnects.
// The data module runs on free ports with its message loop on a thread of its
// own; teacher and students are wire-level clients.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "Classroom.h"
#include "ClassroomHarness.h"
#include "HxException.h"
#include "HxParams.h"
#include "HxUserBase.h"
#include "LoginThrottle.h"
#include "Questions.h"
#include "UserLimits.h"

namespace lumora::test {
namespace {

using hx::ThxParams;
using hx::Variant;

std::vector<uint8_t> TinyBmp() {
  std::vector<uint8_t> bmp(54 + 12, 0x40);
  bmp[0] = 'B';
  bmp[1] = 'M';
  return bmp;
}

// ---- Configuration -------------------------------------------------------------------

TEST(Tdm, ComponentsCarryTheClassroomSettings) {
  ClassroomHarness h;
  for (hx::THalvex* server : {h.dm->hx.get(), h.dm->hxAudio.get()}) {
    EXPECT_EQ(server->ConnectProp().ThreadModel(), hx::tmSingleThread);
    EXPECT_EQ(server->ConnectProp().ThreadCount(), 3u);
    // The students, the teacher, and a teacher replacing its older connection.
    EXPECT_EQ(server->ConnectProp().MaxUsers(), kDefaultMaxUsers + 2);
    EXPECT_EQ(server->ConnectProp().IdleTimeout(), 0u);
    EXPECT_TRUE(server->ConnectProp().ResetIdleTimeOnPing());
    EXPECT_EQ(server->ExpectedMaxUsers(), 50u);
    EXPECT_EQ(server->GraceTime(), 10u);
    EXPECT_EQ(server->Options(), (hx::THxServerOptions{hx::soSyncLogin, hx::soCollectThreadOnDisconnect}));
    EXPECT_EQ(server->ConnectProp().LoginTimeout(), 10u);
    EXPECT_EQ(server->ConnectProp().MaxPendingLogins(), 64u);
    EXPECT_EQ(server->ConnectProp().MaxPendingLoginsPerAddress(), 16u);
    EXPECT_EQ(server->SweepOption(), hx::swoConnect);
    EXPECT_EQ(server->PacketOptions().SegmentPacketSize(), 40960u);
    EXPECT_FALSE(server->PacketOptions().Compress());
    EXPECT_TRUE(server->PacketOptions().UseSegmentPacket());
    EXPECT_EQ(server->PacketOptions().MaxPacket(), 2400000u);
    EXPECT_FALSE(server->DBProp().UseDB());
    EXPECT_FALSE(server->LockProp().LockByUserName());
    EXPECT_TRUE(server->LockProp().UnLockAllOnDisconnect());
    EXPECT_FALSE(server->UnBoundOptions().Enabled());
    EXPECT_FALSE(server->Active());
  }
  EXPECT_TRUE(h.dm->hx->OnUserLogin && h.dm->hx->OnClientMsg && h.dm->hx->OnDisconnect);
  EXPECT_TRUE(h.dm->hxAudio->OnUserLogin);
  // Both channels decide their relays; the audio channel's disconnect only
  // unties the connection from its user.
  EXPECT_TRUE(h.dm->hx->OnAcceptRelay && h.dm->hxAudio->OnAcceptRelay && h.dm->hxAudio->OnDisconnect);
  EXPECT_FALSE(h.dm->hxAudio->OnClientMsg);
  EXPECT_EQ(h.dm->UID().size(), 32u);
  EXPECT_TRUE(h.dm->Picture().IsNull());
}

TEST(Tdm, DefaultPortsAreTheClassroomChannels) {
  LoopThread& loop = SharedLoop();
  loop.Run([] {
    Tdm dm("/nonexistent");
    EXPECT_EQ(dm.hx->ConnectProp().Port(), 9990u);
    EXPECT_EQ(dm.hxAudio->ConnectProp().Port(), 9991u);
  });
}

// ---- Message-channel log-in ------------------------------------------------------------

TEST(Login, WhoGetsIn) {
  struct Case {
    const char* what;
    const char* serverPassword;
    const char* name;
    const char* password;
    bool accepted;
    bool teacher;
  };
  const Case cases[] = {
      {"teacher", "secret", "admin", "secret", true, true},
      {"admin, other password, no account", "secret", "admin", "other", false, false},
      {"an account line for the teacher's name is not used", "secret", "admin", "adminpw", false, false},
      {"the teacher's name in another case", "secret", "Admin", "secret", true, true},
      {"the teacher's name in another case, other password", "secret", "ADMIN", "adminpw", false, false},
      {"server password is exact", "secret", "admin", "Secret", false, false},
      {"empty server password", "", "admin", "", true, true},
      {"unknown name, empty password", "secret", "zoe", "", true, false},
      {"unknown name, any password", "secret", "zoe", "x", false, false},
      {"account name in another case", "secret", "ann", "Pw1", true, false},
      {"account password in another case", "secret", "ann", "pw1", false, false},
      {"account with the server password", "secret", "ann", "secret", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // "admin=adminpw" is reported at start and not used.
    ClassroomHarness h("ANN=Pw1\nadmin=adminpw\n");
    h.Start(c.serverPassword);
    ClassroomClient client(h.port);
    EXPECT_EQ(client.Login(c.name, c.password), c.accepted);
    std::shared_ptr<hx::ThxUser> teacher = h.dm->Teacher();
    EXPECT_EQ(teacher != nullptr, c.teacher);
    if (teacher) {
      EXPECT_EQ(teacher->FUserInfo.UserName(), c.name);
    }
  }
}

TEST(Login, MistypedTeacherWithoutAnAccountLineIsRefused) {
  // Unlisted names have the empty password, but not the teacher's name: a
  // console that logs in as "admin" with a wrong or empty password must not
  // end up logged in as a student whose every command is ignored.
  ClassroomHarness h("ann=x\n");
  h.Start("secret");
  ClassroomClient empty(h.port), wrong(h.port), student(h.port);
  EXPECT_FALSE(empty.Login("admin", ""));
  EXPECT_FALSE(wrong.Login("admin", "other"));
  EXPECT_TRUE(student.Login("zoe", ""));
  EXPECT_EQ(h.dm->Teacher(), nullptr);
}

TEST(Login, ReplyParametersInOrder) {
  ClassroomHarness h;
  h.Start();
  ThxParams first;
  auto teacher = h.Join("admin", "secret", &first);
  ASSERT_EQ(first.Count(), 4);
  EXPECT_EQ(first.Items(0).Name, "UID");
  EXPECT_EQ(first.Items(1).Name, "PIC");
  EXPECT_EQ(first.Items(2).Name, "USERS");
  EXPECT_EQ(first.Items(3).Name, "AUDIOKEY");
  EXPECT_EQ(first.Items(0).Value, Variant(h.dm->UID()));
  EXPECT_TRUE(first.Items(1).Value.IsNull());  // no picture yet in this run
  EXPECT_EQ(first.Items(2).Value, Variant(""));
  EXPECT_TRUE(TAudioKeys::LooksLikeKey(hx::VarToStr(first.Items(3).Value)));

  auto ann = h.Join("ann", "");
  ThxParams third;
  auto bob = h.Join("bob", "", &third);
  EXPECT_EQ(third.GetValue("USERS", Variant()), Variant("admin\r\nann\r\n"));  // not bob himself
  EXPECT_EQ(third.GetValue("UID", Variant()), Variant(h.dm->UID()));
  EXPECT_NE(third.GetValue("AUDIOKEY", Variant()), first.GetValue("AUDIOKEY", Variant())) << "a key of its own";
}

TEST(Login, NoticesForAcceptedAttemptsOnlyAndTheCount) {
  ClassroomHarness h;
  h.Start();
  auto teacher = h.Join("admin", "secret");
  EXPECT_EQ(h.view.Last(), 1);

  auto ann = h.Join("ann", "");
  std::optional<TServerMsg> msg = teacher->NextServerMsg();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->command, "LOGIN");
  EXPECT_EQ(msg->data, Variant("ann"));
  EXPECT_EQ(h.view.Last(), 2);  // one more than was counted before the log-in

  // A refused attempt is not announced: nobody's list would ever lose the
  // name again. The next notice anybody gets is dora's.
  ClassroomClient refused(h.port);
  EXPECT_FALSE(refused.Login("carl", "wrong"));
  auto dora = h.Join("dora", "");
  for (ClassroomClient* c : {teacher.get(), ann.get()}) {
    msg = c->NextServerMsg();
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->command, "LOGIN");
    EXPECT_EQ(msg->data, Variant("dora"));
  }
  EXPECT_EQ(h.view.Shown(), (std::vector<int>{1, 2, 3}));  // a refusal leaves the display alone
  EXPECT_TRUE(h.LogHas("refused: carl from 127.0.0.1"));
}

// Ten wrong student log-ins from one address get it refused for a while:
// the right password is refused too, with no notice to the class; the
// teacher and students elsewhere log in as before, and the ban ends after
// its time. Ten wrong teacher's passwords refuse the teacher's name alone.
TEST(Login, TooManyRefusalsFromOneAddressGetItRefusedForAWhile) {
  ClassroomHarness h("zoe=z1\n");
  TLoginThrottleSettings limits;
  limits.failures = 10;
  limits.window = std::chrono::seconds(120);
  limits.ban = std::chrono::seconds(2);
  h.dm->SetLoginThrottle(limits);
  h.Start("secret");
  ClassroomClient teacher(h.port, "127.0.0.3");
  ASSERT_TRUE(teacher.Login("admin", "secret"));
  for (int i = 0; i < 10; ++i) {
    ClassroomClient guess(h.port, "127.0.0.2");
    EXPECT_FALSE(guess.Login("zoe", "guess" + std::to_string(i)));
  }
  EXPECT_TRUE(h.LogHas("throttled: 127.0.0.2 refused for 2 s after 10 refused log-ins within 120 s"));
  {
    ClassroomClient right(h.port, "127.0.0.2");
    EXPECT_FALSE(right.Login("zoe", "z1"));
    EXPECT_TRUE(teacher.NoServerMsg("LOGIN"));
  }
  // A correct log-in elsewhere changes nothing for the banned address.
  ClassroomClient student(h.port, "127.0.0.4");
  EXPECT_TRUE(student.Login("zoe", "z1"));
  ClassroomClient later(h.port, "127.0.0.2");
  EXPECT_FALSE(later.Login("zoe", "z1"));
  size_t throttled = 0;
  for (const std::string& line : h.Log()) throttled += line.rfind("throttled:", 0) == 0 ? 1 : 0;
  EXPECT_EQ(1u, throttled) << "the ban is logged once";

  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  ClassroomClient again(h.port, "127.0.0.2");
  EXPECT_TRUE(again.Login("zoe", "z1"));

  // Guesses at the teacher's password: the teacher's name is refused from
  // there, a student's correct log-in is not.
  for (int i = 0; i < 10; ++i) {
    ClassroomClient guess(h.port, "127.0.0.5");
    EXPECT_FALSE(guess.Login("admin", "guess" + std::to_string(i)));
  }
  EXPECT_TRUE(h.LogHas("throttled: the teacher's name from 127.0.0.5 refused for 2 s after 10 wrong passwords "
                       "within 120 s"));
  ClassroomClient right(h.port, "127.0.0.5");
  EXPECT_FALSE(right.Login("admin", "secret"));
  ClassroomClient pupil(h.port, "127.0.0.5");
  EXPECT_TRUE(pupil.Login("amy", ""));
}

// The same for an IPv6 peer: students counted by its address (::1 shares
// the server's own /64), the teacher's password by its /64, while IPv4 peers
// log in as before. ::1 is the server's own machine, where the teacher's
// password is always checked.
TEST(Login, RefusalsAndBansOverIPv6) {
  ClassroomHarness h;
  TLoginThrottleSettings limits;
  limits.failures = 3;
  limits.window = std::chrono::seconds(120);
  limits.ban = std::chrono::seconds(300);
  h.dm->SetLoginThrottle(limits);
  h.Start("secret");
  for (int i = 0; i < 3; ++i) {
    ClassroomClient guess(h.port, "::1");
    EXPECT_FALSE(guess.Login("admin", "guess"));
  }
  EXPECT_TRUE(h.LogHas("refused: admin from ::1 (wrong name or password)"));
  EXPECT_TRUE(h.LogHas("throttled: the teacher's name from ::/64 refused for 300 s after 3 wrong passwords within "
                       "120 s"));
  for (int i = 0; i < 3; ++i) {
    ClassroomClient guess(h.port, "::1");
    EXPECT_FALSE(guess.Login("ann", "guess"));
  }
  EXPECT_TRUE(h.LogHas("throttled: ::1 refused for 300 s after 3 refused log-ins within 120 s"));
  ClassroomClient right(h.port, "::1");
  EXPECT_TRUE(right.Login("admin", "secret")) << "the server's own machine is always checked";
  ClassroomClient student(h.port, "::1");
  EXPECT_FALSE(student.Login("ann", ""));
  ClassroomClient v4(h.port, "127.0.0.2");
  ASSERT_TRUE(v4.Login("ann", ""));
}

TEST(Kick, BanOfAnIPv6Peer) {
  ClassroomHarness h;
  h.Start();
  auto teacher = h.Join("admin", "secret");
  ClassroomClient ann(h.port, "::1");
  ASSERT_TRUE(ann.Login("ann", ""));
  ASSERT_TRUE(teacher->NextServerMsg("LOGIN"));
  teacher->ClientMsg("@KICKBAN", Variant("ann"));
  EXPECT_TRUE(ann.WaitClosed());
  EXPECT_EQ(h.dm->BanList(), std::vector<std::string>{"::1"});
  EXPECT_TRUE(h.LogHas("ban: ::1 (ann)"));
  ClassroomClient again(h.port, "::1");
  EXPECT_FALSE(again.Login("ann", ""));
  EXPECT_TRUE(h.LogHas("refused: ann from ::1 (banned address)"));
  ClassroomClient v4(h.port, "127.0.0.2");
  EXPECT_TRUE(v4.Login("bob", ""));
}

// The counting itself, on a clock of the test's own.
TEST(LoginThrottle, CountsRefusalsPerAddressWithinTheWindow) {
  using namespace std::chrono_literals;
  const TLoginThrottle::Clock::time_point t0{};
  struct Case {
    const char* what;
    std::vector<std::pair<std::chrono::seconds, const char*>> refusals;  // when, from where
    std::chrono::seconds asked;
    bool banned;
  };
  // count refusals from address, one every step seconds from t0 + 10 s.
  auto series = [](const char* address, int count, int step) {
    std::vector<std::pair<std::chrono::seconds, const char*>> r;
    for (int i = 0; i < count; ++i) r.push_back({std::chrono::seconds(10 + i * step), address});
    return r;
  };
  auto ten = [&](const char* address, int step) { return series(address, 10, step); };
  const Case cases[] = {
      {"nine are not enough", series("a", 9, 1), 30s, false},
      {"ten within the window", ten("a", 1), 30s, true},
      {"ten spread wider than the window", ten("a", 14), 200s, false},
      {"the ban ends after its time", ten("a", 1), 19s + 300s, false},
      {"other addresses do not count", ten("b", 1), 30s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLoginThrottle throttle;
    int started = 0;
    for (const auto& [when, address] : c.refusals) started += throttle.Refused(address, t0 + when) ? 1 : 0;
    EXPECT_EQ(c.banned, throttle.Banned("a", t0 + c.asked));
    EXPECT_LE(started, 1);
  }
  TLoginThrottle off(TLoginThrottleSettings{0, 120s, 300s});
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(off.Refused("a", t0 + std::chrono::seconds(i)));
  EXPECT_FALSE(off.Banned("a", t0 + 20s));
}

// Addresses are forgotten once nothing about them counts any more, so that
// refusals from many addresses do not make the table grow for good.
TEST(LoginThrottle, ForgetsAddressesWhoseRefusalsHaveExpired) {
  using namespace std::chrono_literals;
  const TLoginThrottle::Clock::time_point t0{};
  TLoginThrottle throttle;
  for (int i = 0; i < 1000; ++i) throttle.Refused("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), t0 + 1s);
  EXPECT_EQ(1000u, throttle.TrackedCount());
  throttle.Refused("10.9.9.9", t0 + 200s);
  EXPECT_EQ(1u, throttle.TrackedCount());
}

TEST(Login, MissingAccountsFileKeepsTheEarlierAccounts) {
  ClassroomHarness h("ann=pw\n");
  h.Start();
  h.Stop();
  std::filesystem::remove(h.dir.File("usernames.txt"));
  h.Start();
  EXPECT_EQ(h.dm->Accounts(), std::vector<std::string>{"ann=pw"});
  ClassroomClient ann(h.port);
  EXPECT_TRUE(ann.Login("ann", "pw"));

  // A file that is there again replaces them at the next start.
  h.Stop();
  h.dir.Write("usernames.txt", "bob=x\n");
  h.Start();
  ClassroomClient bob(h.port);
  EXPECT_TRUE(bob.Login("bob", "x"));
  ClassroomClient ann2(h.port);
  EXPECT_FALSE(ann2.Login("ann", "pw"));
}

TEST(Login, NoAccountsFileAtAll) {
  ClassroomHarness h("", false);
  h.Start();
  ClassroomClient teacher(h.port), student(h.port), other(h.port);
  EXPECT_TRUE(teacher.Login("admin", "secret"));
  EXPECT_TRUE(student.Login("ann", ""));
  EXPECT_FALSE(other.Login("bob", "pw"));
}

TEST(Start, UnreadableAccountsFileOrTakenPortFailsCleanly) {
  {
    ClassroomHarness h("", false);
    std::filesystem::create_directory(h.dir.File("usernames.txt"));
    EXPECT_THROW(h.Start(), hx::Exception);
    EXPECT_FALSE(h.dm->hx->Active());
  }
  {
    // The audio port is taken: the message server does not stay up alone.
    ClassroomHarness busy;
    busy.Start();
    ClassroomHarness h;
    h.loop.Run([&] { h.dm->hxAudio->ConnectProp().SetPort(busy.audioPort); });
    EXPECT_THROW(h.Start(), hx::Exception);
    EXPECT_FALSE(h.dm->hx->Active());
    EXPECT_FALSE(h.dm->hxAudio->Active());
  }
}

// ---- Audio channel ------------------------------------------------------------------------

TEST(Audio, OnlyTheRunIdentifierGetsInAndVoiceIsRelayed) {
  ClassroomHarness h;
  h.Start();
  ClassroomClient wrong(h.audioPort);
  EXPECT_FALSE(wrong.Login("admin", "secret"));
  ClassroomClient lower(h.audioPort);
  std::string lowered = h.dm->UID();
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_FALSE(lower.Login(lowered, ""));  // case-sensitive

  // Any password that is not an audio key gets in (the peers that know no
  // keys); the teacher, alone at its address, is tied to it by the address.
  ClassroomClient teacherMessage(h.port, "127.0.0.2");
  ASSERT_TRUE(teacherMessage.Login("admin", "secret"));
  ClassroomClient teacher(h.audioPort, "127.0.0.2"), student(h.audioPort);
  EXPECT_TRUE(teacher.Login(h.dm->UID(), "any password"));
  EXPECT_TRUE(student.Login(h.dm->UID(), ""));
  teacher.BroadcastMsg("VOC", MakeTeacherVoice({1, 2, 3}, kNoPointer, kNoPointer));
  auto voice = student.NextUserMsg();
  ASSERT_TRUE(voice);
  EXPECT_EQ(voice->command, "VOC");
  std::optional<TTeacherVoice> block = ReadTeacherVoice(voice->data);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->samples, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(block->x, -1);
  // The audio channel sends nothing of its own: no log-in notices.
  EXPECT_TRUE(teacher.NoServerMsg());
}

TEST(Audio, RunIdentifierSurvivesStopAndStart) {
  ClassroomHarness h;
  const std::string uid = h.dm->UID();
  h.Start();
  h.Stop();
  h.Start();
  EXPECT_EQ(h.dm->UID(), uid);
  ClassroomClient c(h.audioPort);
  EXPECT_TRUE(c.Login(uid, ""));
}

// ---- Picture -------------------------------------------------------------------------------

TEST(Picture, LateJoinerReceivesTheTeachersLastPicture) {
  ClassroomHarness h;
  h.Start();
  auto teacher = h.Join("admin", "secret");
  Variant picture = MakePicture(TinyBmp());
  teacher->ClientMsg("@vpict", picture);  // command names ignore case
  ASSERT_TRUE(WaitFor([&] { return h.dm->Picture() == picture; }));

  // A student's "@VPICT" is not honoured.
  auto ann = h.Join("ann", "");
  ann->ClientMsg("@VPICT", MakePicture(std::vector<uint8_t>(60, 'B')));
  ASSERT_EQ(ann->ClientMsgWait("NOTHING", Variant()), true);  // the earlier message was handled

  ThxParams params;
  auto late = h.Join("late", "", &params);
  EXPECT_EQ(params.GetValue("PIC", Variant()), picture);
  EXPECT_EQ(ReadPicture(params.GetValue("PIC", Variant())), TinyBmp());

  // The picture outlives a stop and start of the servers.
  h.Stop();
  h.Start();
  ThxParams after;
  auto again = h.Join("again", "", &after);
  EXPECT_EQ(after.GetValue("PIC", Variant()), picture);
}

// ---- Microphone ----------------------------------------------------------------------------

TEST(SetVoice, GiveToPresentAndAbsentUsers) {
  ClassroomHarness h;
  h.Start();
  auto teacher = h.Join("admin", "secret");
  auto ann = h.Join("ann", "");

  EXPECT_EQ(teacher->ClientMsgWait("@SETVOICE", MakeSetVoiceGive("ann")), true);
  std::optional<TServerMsg> ok = ann->NextServerMsg("VOC_OK");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data, Variant(true));
  ASSERT_TRUE(h.dm->Speaker());
  EXPECT_EQ(h.dm->Speaker()->FUserInfo.UserName(), "ann");

  // Names are exact: "Ann" is nobody; the speaker becomes none and the result is false.
  EXPECT_EQ(teacher->ClientMsgWait("@SETVOICE", MakeSetVoiceGive("Ann")), false);
  EXPECT_EQ(h.dm->Speaker(), nullptr);
  EXPECT_TRUE(ann->NoServerMsg());

  // A payload of the wrong shape changes nothing and answers false.
  EXPECT_EQ(teacher->ClientMsgWait("@SETVOICE", Variant("ann")), false);
}

TEST(SetVoice, SecondSpeakerReplacesTheFirstSilentlyAndTakeBackTellsTheSpeaker) {
  ClassroomHarness h;
  h.Start();
  auto teacher = h.Join("admin", "secret");
  auto ann = h.Join("ann", "");
  auto bob = h.Join("bob", "");
  ann->NextServerMsg("LOGIN");  // bob's notice

  teacher->ClientMsg("@SETVOICE", MakeSetVoiceGive("ann"));
  ASSERT_TRUE(ann->NextServerMsg("VOC_OK"));
  teacher->ClientMsg("@SETVOICE", MakeSetVoiceGive("bob"));
  std::optional<TServerMsg> ok = bob->NextServerMsg("VOC_OK");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data, Variant(true));
  EXPECT_TRUE(ann->NoServerMsg());  // the first speaker is not told
  EXPECT_EQ(h.dm->Speaker()->FUserInfo.UserName(), "bob");

  EXPECT_EQ(teacher->ClientMsgWait("@SETVOICE", MakeSetVoiceTakeBack()), true);
  ok = bob->NextServerMsg("VOC_OK");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data, Variant(false));
  EXPECT_EQ(h.dm->Speaker(), nullptr);
  // Taking it back again with nobody speaking tells nobody.
  EXPECT_EQ(teacher->ClientMsgWait("@SETVOICE", MakeSetVoiceTakeBack()), true);
  EXPECT_TRUE(bob->NoServerMsg());
}

TEST(SetVoice, FromAStudentIsIgnored) {
  ClassroomHarness h;
  h.Start();
  auto teacher = h.Join("admin", "secret");
  auto ann = h.Join("ann", "");
  EXPECT_EQ(ann->ClientMsgWait("@SETVOICE", MakeSetVoiceGive("ann")), true);
  EXPECT_EQ(h.dm->Speaker(), nullptr);
  EXPECT_TRUE(ann->NoServerMsg());
}

TEST(VocEnd, OnlyTheSpeakerGivesTheMicrophoneBack) {
  ClassroomHarness h;
  h.Start();
  auto teacher = h.Join("admin", "secret");
  auto ann = h.Join("ann", "");
  auto bob = h.Join("bob", "");
  teacher->ClientMsg("@SETVOICE", MakeSetVoiceGive("ann"));
  ASSERT_TRUE(ann->NextServerMsg("VOC_OK"));

  EXPECT_EQ(bob->ClientMsgWait("VOC_END", Variant()), true);
  EXPECT_TRUE(teacher->NoServerMsg("VOC_END"));
  EXPECT_EQ(h.dm->Speaker()->FUserInfo.UserName(), "ann");

  ann->ClientMsg("voc_end", Variant());
  std::optional<TServerMsg> end = teacher->NextServerMsg("VOC_END");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->data, Variant(""));
  EXPECT_EQ(h.dm->Speaker(), nullptr);
}

TEST(VocEnd, SpeakerWhoLeavesGivesTheMicrophoneBack) {
  ClassroomHarness h;
  h.Start();
  auto teacher = h.Join("admin", "secret");
  auto ann = h.Join("ann", "");
  teacher->ClientMsg("@SETVOICE", MakeSetVoiceGive("ann"));
  ASSERT_TRUE(ann->NextServerMsg("VOC_OK"));
  ann->Close();
  std::optional<TServerMsg> end = teacher->NextServerMsg("VOC_END");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->data, Variant(""));
  std::optional<TServerMsg> logout = teacher->NextServerMsg("LOGOUT");
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->data, Variant("ann"));
  EXPECT_EQ(h.dm->Speaker(), nullptr);
  // Taking the microphone back afterwards addresses nobody.
  EXPECT_EQ(teacher->ClientMsgWait("@SETVOICE", MakeSetVoiceTakeBack()), true);
}

// ---- Questions -------------------------------------------------------------------------------

TEST(Question, ForwardedToTheTeacherWithTheAskersName) {
  ClassroomHarness h;
  h.Start();
  auto ann = h.Join("ann", "");
  // No teacher yet: the question is dropped.
  EXPECT_EQ(ann->ClientMsgWait("QUESTION", Variant("lost?")), true);

  auto teacher = h.Join("admin", "secret");
  ann->ClientMsg("question", Variant("why?"));
  std::optional<TServerMsg> q = teacher->NextServerMsg("QUESTION");
  ASSERT_TRUE(q);
  std::optional<TQuestion> read = ReadQuestionForward(q->data);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->userName, "ann");
  EXPECT_EQ(read->question, Variant("why?"));

  // The teacher's own question comes back like anybody's.
  teacher->ClientMsg("QUESTION", Variant("mine"));
  q = teacher->NextServerMsg("QUESTION");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->data, MakeQuestionForward("admin", Variant("mine")));
  EXPECT_TRUE(ann->NoServerMsg("QUESTION"));
}

TEST(Question, UnknownCommandsAreIgnored) {
  ClassroomHarness h;
  h.Start();
  auto teacher = h.Join("admin", "secret");
  EXPECT_EQ(teacher->ClientMsgWait("SOMETHING", Variant(1)), true);
  EXPECT_TRUE(teacher->NoServerMsg());
}

// ---- Teacher leaves ----------------------------------------------------------------------------

TEST(Disconnect, LogoutCountAndTeacherCleared) {
  ClassroomHarness h;
  h.Start();
  auto teacher = h.Join("admin", "secret");
  auto ann = h.Join("ann", "");
  auto bob = h.Join("bob", "");
  ann->NextServerMsg("LOGIN");
  EXPECT_EQ(h.view.Last(), 3);

  bob->Close();
  for (ClassroomClient* c : {teacher.get(), ann.get()}) {
    std::optional<TServerMsg> msg = c->NextServerMsg("LOGOUT");
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->data, Variant("bob"));
  }
  EXPECT_EQ(h.view.Last(), 2);  // the count the server then reports, without adding 1

  teacher->Close();
  ASSERT_TRUE(ann->NextServerMsg("LOGOUT"));
  EXPECT_EQ(h.dm->Teacher(), nullptr);
  EXPECT_EQ(h.view.Last(), 1);
  // With the teacher gone, a question goes nowhere and nothing breaks.
  EXPECT_EQ(ann->ClientMsgWait("QUESTION", Variant("anyone?")), true);
}

TEST(Disconnect, StoppingSendsNoLogoutAndLeavesTheDisplayAlone) {
  ClassroomHarness h;
  h.Start();
  auto teacher = h.Join("admin", "secret");
  auto ann = h.Join("ann", "");
  const std::vector<int> before = h.view.Shown();
  h.Stop();
  EXPECT_TRUE(ann->WaitClosed());
  EXPECT_TRUE(teacher->WaitClosed());
  EXPECT_EQ(h.view.Shown(), before);
  EXPECT_FALSE(h.LogHas("logout:"));
}

// ---- Kick and ban -------------------------------------------------------------------------------

TEST(Kick, TeacherDisconnectsAStudentWhoMayComeBack) {
  ClassroomHarness h;
  h.Start();
  auto teacher = h.Join("admin", "secret");
  auto ann = h.Join("ann", "");
  auto bob = h.Join("bob", "");

  bob->ClientMsg("@KICK", Variant("ann"));  // a student's kick is ignored
  EXPECT_FALSE(ann->WaitClosed(kQuietMillis));

  teacher->ClientMsg("@kick", Variant("ann"));
  EXPECT_TRUE(ann->WaitClosed());
  std::optional<TServerMsg> logout = teacher->NextServerMsg("LOGOUT");
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->data, Variant("ann"));
  EXPECT_TRUE(h.LogHas("kick: ann"));

  EXPECT_EQ(teacher->ClientMsgWait("@KICK", Variant("nobody")), true);  // nothing happens
  EXPECT_EQ(teacher->ClientMsgWait("@KICK", Variant::ArrayOf({})), true);
  EXPECT_TRUE(h.dm->BanList().empty());
  ClassroomClient back(h.port);
  EXPECT_TRUE(back.Login("ann", ""));
}

TEST(Kick, BanRefusesTheAddressSilentlyAcrossRestarts) {
  ClassroomHarness h;
  h.Start();
  auto teacher = h.Join("admin", "secret");
  auto ann = h.Join("ann", "");
  auto bob = h.Join("bob", "");
  teacher->NextServerMsg("LOGIN");
  teacher->NextServerMsg("LOGIN");
  ann->NextServerMsg("LOGIN");

  teacher->ClientMsg("@KICKBAN", Variant("ann"));
  EXPECT_TRUE(ann->WaitClosed());
  ASSERT_TRUE(teacher->NextServerMsg("LOGOUT"));
  ASSERT_TRUE(bob->NextServerMsg("LOGOUT"));
  EXPECT_EQ(h.dm->BanList(), std::vector<std::string>{"127.0.0.1"});

  // Every log-in from the banned address is refused, without a "LOGIN" notice.
  ClassroomClient again(h.port);
  EXPECT_FALSE(again.Login("ann", ""));
  EXPECT_TRUE(again.WaitClosed());
  EXPECT_TRUE(teacher->NoServerMsg());
  EXPECT_TRUE(bob->NoServerMsg());
  EXPECT_TRUE(h.LogHas("refused: ann from 127.0.0.1 (banned address)"));

  // The ban list lasts for the run of the program, across stop and start.
  // Only the teacher's own password gets in under the teacher's name from a
  // banned address (the teacher may share it with the banned student).
  h.Stop();
  h.Start();
  ClassroomClient later(h.port);
  EXPECT_FALSE(later.Login("carl", ""));
  ClassroomClient guess(h.port);
  EXPECT_FALSE(guess.Login("admin", "guess"));
  ClassroomClient teacherAgain(h.port);
  EXPECT_TRUE(teacherAgain.Login("admin", "secret"));
}

TEST(Kick, KickBanOfNobodyBansNothing) {
  ClassroomHarness h;
  h.Start();
  auto teacher = h.Join("admin", "secret");
  EXPECT_EQ(teacher->ClientMsgWait("@KICKBAN", Variant("nobody")), true);
  EXPECT_TRUE(h.dm->BanList().empty());
}

// ---- Many users at once ------------------------------------------------------------------------

TEST(Concurrency, QuestionsAndLogoutsFromManyStudentsAtOnce) {
  ClassroomHarness h;
  h.Start();
  auto teacher = h.Join("admin", "secret");
  constexpr int kStudents = 6;
  constexpr int kQuestions = 20;
  std::vector<std::unique_ptr<ClassroomClient>> students;
  for (int i = 0; i < kStudents; ++i) students.push_back(h.Join("s" + std::to_string(i), ""));
  std::vector<std::thread> threads;
  for (int i = 0; i < kStudents; ++i) {
    threads.emplace_back([&, i] {
      for (int q = 0; q < kQuestions; ++q) students[i]->ClientMsg("QUESTION", Variant(std::to_string(q)));
      students[i]->ClientMsgWait("VOC_END", Variant());
      students[i]->Close();
    });
  }
  for (std::thread& t : threads) t.join();
  // Each student's questions were handled before its answered "VOC_END",
  // so before its "LOGOUT": once every student has left, every question that
  // reaches the teacher is there. Of each student's, those within the pace.
  std::map<std::string, int> questions;
  int logouts = 0;
  while (logouts < kStudents) {
    std::optional<TServerMsg> msg = teacher->NextServerMsg();
    ASSERT_TRUE(msg) << questions.size() << " students asked, " << logouts << " log-outs";
    if (msg->command == "QUESTION") {
      std::optional<TQuestion> q = ReadQuestionForward(msg->data);
      ASSERT_TRUE(q);
      ++questions[q->userName];
    }
    if (msg->command == "LOGOUT") ++logouts;
  }
  ASSERT_EQ(questions.size(), static_cast<size_t>(kStudents));
  for (const auto& [name, count] : questions) EXPECT_EQ(count, kQuestionsPerWindow) << name;
  EXPECT_TRUE(WaitFor([&] { return h.view.Last() == 1; }));
}

}  // namespace
}  // namespace lumora::test
