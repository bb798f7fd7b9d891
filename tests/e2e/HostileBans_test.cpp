// A student with a script against the server program, on bans and password
// guessing: it comes back after a ban from another address, and guesses the
// teacher's password from many addresses, also from many addresses of the
// server's own /64 (in a network of the test's own, where it can add IPv6
// addresses to the loopback device; skipped without root). The teacher
// lists and lifts a ban. The built Lumora runs headless on free ports with
// encryption off, so that wire-level clients can play the teacher.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Classroom.h"
#include "HxParams.h"
#include "classroom/ClassroomClient.h"
#include "classroom/ServerProcess.h"
#include "support/PrivateNetwork.h"

namespace lumora::test {
namespace {

using hx::Variant;

/// The server program with ann's and bob's accounts; the teacher logs in
/// from 127.0.0.1, the server's own machine.
class HostileBans : public ::testing::Test {
 protected:
  void Start() {
    dir.Write("usernames.txt", "ann=a1\nbob=b1\n");
    server = StartClassServer(FreePorts(dir, "off"), ports);
    ASSERT_NE(ports.message, 0) << server->Err();
  }
  void TearDown() override {
    if (server) {
      EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Err();
    }
  }

  /// A log-in on the message channel from source; the client stays open
  /// when it was accepted.
  std::unique_ptr<ClassroomClient> LogIn(const char* source, const std::string& name, const std::string& password,
                                         hx::ThxParams* params = nullptr) {
    auto client = std::make_unique<ClassroomClient>(ports.message, source);
    return client->Login(name, password, params) ? std::move(client) : nullptr;
  }
  bool Accepted(const char* source, const std::string& name, const std::string& password) {
    return LogIn(source, name, password) != nullptr;
  }
  bool LogHas(const std::string& pattern) { return server->WaitForLine(std::regex(pattern)); }

  /// The ban list the teacher is sent next.
  std::vector<TBanEntry> NextBans(ClassroomClient& teacher) {
    std::optional<TServerMsg> msg = teacher.NextServerMsg(std::string(kMsgBanList));
    if (!msg) return {{0, "no BANS came", {}}};
    std::optional<std::vector<TBanEntry>> bans = ReadBanList(msg->data);
    return bans ? *bans : std::vector<TBanEntry>{{0, "a BANS of the wrong shape", {}}};
  }

  ScratchDir dir;
  std::unique_ptr<Program> server;
  Ports ports;
};

// ---- Bans ----------------------------------------------------------------------------------------

// ann, banned while on both channels from 127.0.0.3, comes back under her
// name from ::1 and from 127.0.0.2, and under another name from her address:
// all refused, silently. A classmate elsewhere still gets in.
TEST_F(HostileBans, ABanIsNotDodgedByComingBackFromAnotherAddress) {
  Start();
  auto teacher = LogIn("127.0.0.1", "admin", kClassPassword);
  ASSERT_TRUE(teacher);
  hx::ThxParams params;
  auto ann = LogIn("127.0.0.3", "ann", "a1", &params);
  ASSERT_TRUE(ann);
  ClassroomClient annAudio(ports.audio, "127.0.0.3");
  ASSERT_TRUE(annAudio.Login(hx::VarToStr(params.GetValue(std::string(kParamUID), Variant(""))),
                             hx::VarToStr(params.GetValue(std::string(kParamAudioKey), Variant("")))));

  teacher->ClientMsg(std::string(kMsgKickBan), Variant("ann"));
  ASSERT_TRUE(ann->WaitClosed());
  ASSERT_TRUE(teacher->NextServerMsg(std::string(kMsgLogout)));
  EXPECT_TRUE(LogHas(R"(ban: 127\.0\.0\.3 \(ann\)$)")) << server->Err();

  const struct {
    const char* source;
    const char* name;
    const char* password;
    const char* reason;
  } comebacks[] = {
      {"::1", "ann", "a1", "banned name"},
      {"127.0.0.2", "ann", "a1", "banned name"},
      {"127.0.0.4", "ANN", "a1", "banned name"},
      {"127.0.0.3", "bob", "b1", "banned address"},
  };
  for (const auto& c : comebacks) {
    SCOPED_TRACE(std::string(c.name) + " from " + c.source);
    EXPECT_FALSE(Accepted(c.source, c.name, c.password));
    EXPECT_TRUE(LogHas(std::string("refused: ") + c.name + " from " + c.source + " \\(" + c.reason + "\\)$"))
        << server->Err();
  }
  // None of them was announced: the marker's "LOGIN" is the next notice.
  ASSERT_TRUE(Accepted("127.0.0.2", "bob", "b1"));
  std::optional<TServerMsg> next = teacher->NextServerMsg();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->command, "LOGIN");
  EXPECT_EQ(next->data, Variant("bob"));
}

// The teacher asks for the list, lifts the ban, and ann gets back in; a lift
// of a ban that is not there changes nothing, and a student's "@BANS" and
// "@UNBAN" are ignored. Each ban and lift is logged.
TEST_F(HostileBans, TheTeacherListsAndLiftsABanAndTheStudentGetsBackIn) {
  Start();
  auto teacher = LogIn("127.0.0.1", "admin", kClassPassword);
  ASSERT_TRUE(teacher);
  auto ann = LogIn("127.0.0.3", "ann", "a1");
  ASSERT_TRUE(ann);
  auto bob = LogIn("127.0.0.4", "bob", "b1");
  ASSERT_TRUE(bob);

  teacher->ClientMsg(std::string(kMsgBans), Variant());
  EXPECT_EQ(NextBans(*teacher), std::vector<TBanEntry>{});
  teacher->ClientMsg(std::string(kMsgKickBan), Variant("ann"));
  ASSERT_TRUE(ann->WaitClosed());
  teacher->ClientMsg(std::string(kMsgBans), Variant());
  const std::vector<TBanEntry> one = {{1, "ann", {"127.0.0.3"}}};
  EXPECT_EQ(NextBans(*teacher), one);

  // A student can neither read nor lift the list: its reply comes, and no
  // "BANS" before it.
  EXPECT_EQ(bob->ClientMsgWait(std::string(kMsgBans), Variant()), true);
  EXPECT_EQ(bob->ClientMsgWait(std::string(kMsgUnban), MakeUnban(1)), true);
  EXPECT_TRUE(bob->NoServerMsg(std::string(kMsgBanList), 0));
  EXPECT_FALSE(Accepted("127.0.0.3", "ann", "a1"));

  // A number that is no ban, or no number: refused, the list unchanged.
  EXPECT_EQ(teacher->ClientMsgWait(std::string(kMsgUnban), MakeUnban(7)), false);
  EXPECT_EQ(NextBans(*teacher), one);
  EXPECT_EQ(teacher->ClientMsgWait(std::string(kMsgUnban), Variant("1")), false);
  EXPECT_EQ(NextBans(*teacher), one);

  EXPECT_EQ(teacher->ClientMsgWait(std::string(kMsgUnban), MakeUnban(1)), true);
  EXPECT_EQ(NextBans(*teacher), std::vector<TBanEntry>{});
  EXPECT_TRUE(LogHas(R"(ban lifted: 127\.0\.0\.3 \(ann\)$)")) << server->Err();
  EXPECT_TRUE(Accepted("127.0.0.3", "ann", "a1"));
}

// ---- Guessing the teacher's password --------------------------------------------------------

// Wrong passwords from many addresses of 127.0.0.0/8, one each, so that no
// address is counted ten times: after 20 of them the teacher's name is no
// longer checked from a new address (the right password is refused too),
// while the teacher gets in from the server's machine and from the address
// it used before. Students still log in, also from the guessing addresses.
TEST_F(HostileBans, GuessesFromManyAddressesAreBoundedWhileTheTeacherStillLogsIn) {
  Start();
  ASSERT_TRUE(Accepted("127.0.0.7", "admin", kClassPassword));  // the teacher's laptop, earlier
  for (int i = 0; i < 20; ++i) {
    const std::string source = "127.0.1." + std::to_string(10 + i);
    EXPECT_FALSE(Accepted(source.c_str(), "admin", "guess" + std::to_string(i)));
  }
  EXPECT_TRUE(LogHas("throttled: the teacher's name refused from all but known addresses after 20 wrong "
                     "passwords within 60 s"))
      << server->Err();
  EXPECT_FALSE(Accepted("127.0.2.1", "admin", kClassPassword)) << "a new address is no longer checked";
  EXPECT_TRUE(Accepted("127.0.0.1", "admin", kClassPassword)) << "the server's own machine is";
  EXPECT_TRUE(Accepted("127.0.0.7", "admin", kClassPassword)) << "where the teacher logged in before is";
  EXPECT_TRUE(Accepted("127.0.1.10", "ann", "a1"));
  EXPECT_TRUE(Accepted("127.0.2.1", "bob", "b1"));
}

// Ten wrong teacher's passwords from one address refuse the teacher's name
// from there, never a student's correct log-in.
TEST_F(HostileBans, GuessesAtTheTeachersPasswordNeverRefuseAStudent) {
  Start();
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(Accepted("127.0.0.5", "admin", "guess" + std::to_string(i)));
  EXPECT_TRUE(LogHas(R"(throttled: the teacher's name from 127\.0\.0\.5 refused for 300 s)")) << server->Err();
  EXPECT_FALSE(Accepted("127.0.0.5", "admin", kClassPassword));
  EXPECT_TRUE(Accepted("127.0.0.5", "ann", "a1"));
  EXPECT_TRUE(Accepted("127.0.0.5", "bob", "b1"));
}

// Inside the server's own /64 every address used to count alone. The
// teacher's password now counts by the /64: ten guesses from ten addresses
// get the teacher's name refused from the whole /64, while students log in
// from it and the teacher from the server's machine (::1).
TEST_F(HostileBans, GuessesFromAddressesOfTheServersOwnSlash64CountTogether) {
  std::vector<std::string> addresses;
  for (int i = 2; i <= 12; ++i) addresses.push_back("::" + std::to_string(i));
  TPrivateNetwork network(addresses);
  if (!network.Problem().empty()) GTEST_SKIP() << network.Problem();
  Start();
  for (int i = 0; i < 10; ++i)
    EXPECT_FALSE(Accepted(addresses[static_cast<size_t>(i)].c_str(), "admin", "guess" + std::to_string(i)));
  EXPECT_TRUE(LogHas(R"(throttled: the teacher's name from ::/64 refused for 300 s)")) << server->Err();
  EXPECT_FALSE(Accepted("::12", "admin", kClassPassword)) << "a fresh address of the /64 is not checked";
  EXPECT_TRUE(Accepted("::12", "ann", "a1"));
  EXPECT_TRUE(Accepted("::2", "bob", "b1"));
  EXPECT_TRUE(Accepted("::1", "admin", kClassPassword));
}

}  // namespace
}  // namespace lumora::test
