// Students with a script against the log-in of the built server program
// (headless, plain, on free ports): a second log-in on a connection that is
// logged in, names in use, huge and malformed names, a flood of log-ins from
// one address, and a full class. The clients are wire-level, so they send
// what our programs never would; each comes from a loopback address of its
// own unless the row is about one address.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Classroom.h"
#include "HxParams.h"
#include "LoginRules.h"
#include "classroom/ServerProcess.h"

namespace lumora::test {
namespace {

using hx::Variant;

/// Users the server admits from one address by default.
constexpr int kPerAddress = 64;

/// The accounts of the class: carol has a password; a line for the
/// teacher's name and a malformed one are reported at start and not used.
const char* const kAccounts =
    "carol=c4rol\n"
    "Admin=letmein\n"
    "bad,name=x\n";

/// The server program with the class's accounts and the extra arguments.
struct Server {
  explicit Server(std::vector<std::string> extra = {}) {
    dir.Write("usernames.txt", kAccounts);
    std::vector<std::string> args = FreePorts(dir, "off");
    args.insert(args.end(), extra.begin(), extra.end());
    program = StartClassServer(args, ports);
    if (ports.message == 0) throw std::runtime_error("the server did not start:\n" + program->Err());
  }

  /// A client of the message channel from source, logged in as name, or
  /// null when the log-in is refused.
  std::unique_ptr<ClassroomClient> Join(const std::string& name, const std::string& password, const char* source,
                                        hx::ThxParams* params = nullptr) {
    auto client = std::make_unique<ClassroomClient>(ports.message, source);
    if (!client->Login(name, password, params)) return nullptr;
    return client;
  }

  /// The server's threads now.
  long Threads() const {
    long count = 0;
    const std::string folder = "/proc/" + std::to_string(program->Pid()) + "/task";
    if (DIR* d = ::opendir(folder.c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++count;
      ::closedir(d);
    }
    return count;
  }

  ScratchDir dir;
  Ports ports;
  std::unique_ptr<Program> program;
};

/// A refused reply with this code; its "MSG" goes to message.
void ExpectRefusal(const std::unique_ptr<hx::TmList>& reply, int32_t code, std::string* message = nullptr) {
  ASSERT_TRUE(reply) << "no reply";
  EXPECT_EQ(reply->GetByteByName("RESULT", 1), 0);
  EXPECT_EQ(reply->GetIntegerByName("ERRCODE", 0), code) << reply->GetStringByName("MSG", "");
  if (message) *message = reply->GetStringByName("MSG", "");
}

// ---- A refused log-in changes nothing --------------------------------------------------------

TEST(SecondLogIn, IsRefusedAndLeavesTheUserAsItWas) {
  Server s;
  auto teacher = s.Join("admin", kClassPassword, "127.0.0.1");
  auto bob = s.Join("bob", "", "127.0.0.2");
  ASSERT_TRUE(teacher && bob);
  ASSERT_TRUE(teacher->NextServerMsg("LOGIN"));

  // As the teacher, as an absent account, as a free name: each refused, the
  // connection kept (bob is logged in).
  const struct {
    const char* name;
    const char* password;
  } attempts[] = {{"admin", "wrong"}, {"admin", kClassPassword}, {"carol", "wrong"}, {"carol", "c4rol"}, {"bob2", ""}};
  for (const auto& a : attempts) ExpectRefusal(bob->LoginReply(a.name, a.password), kLoginRefusedCode);

  EXPECT_EQ(bob->UserList(), std::optional<std::string>("admin\r\nbob\r\n")) << "no second admin, no carol";
  bob->ClientMsg(std::string(kMsgQuestion), Variant("why?"));
  std::optional<TServerMsg> question = teacher->NextServerMsg(std::string(kMsgQuestion));
  ASSERT_TRUE(question);
  EXPECT_EQ(question->data, MakeQuestionForward("bob", Variant("why?")));

  // The microphone to carol reaches nobody: bob's next server message is the
  // notice of the student who logs in afterwards.
  EXPECT_EQ(teacher->ClientMsgWait(std::string(kMsgSetVoice), MakeSetVoiceGive("carol")), false);
  auto zed = s.Join("zed", "", "127.0.0.3");
  ASSERT_TRUE(zed);
  std::optional<TServerMsg> next = bob->NextServerMsg();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->command, "LOGIN");
  EXPECT_EQ(next->data, Variant("zed"));

  // Its log-out is announced under its own name.
  ASSERT_TRUE(teacher->NextServerMsg("LOGIN"));
  bob->Close();
  std::optional<TServerMsg> logout = teacher->NextServerMsg();
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->command, "LOGOUT");
  EXPECT_EQ(logout->data, Variant("bob"));
}

// ---- Names in use -------------------------------------------------------------------------------

TEST(NameInUse, AnEmptyPasswordProvesNothingAndIsRefused) {
  Server s;
  auto teacher = s.Join("admin", kClassPassword, "127.0.0.1");
  auto dan = s.Join("dan", "", "127.0.0.2");
  ASSERT_TRUE(teacher && dan);
  for (const char* name : {"dan", "DAN"}) {
    ClassroomClient impostor(s.ports.message, "127.0.0.3");
    std::string message;
    ExpectRefusal(impostor.LoginReply(name, ""), kNameInUseCode, &message);
    EXPECT_EQ(message, kNameInUseText);
    EXPECT_TRUE(impostor.WaitClosed());
  }
  EXPECT_EQ(teacher->UserList(), std::optional<std::string>("admin\r\ndan\r\n"));
  EXPECT_EQ(teacher->ClientMsgWait(std::string(kMsgSetVoice), MakeSetVoiceGive("dan")), true);
  std::optional<TServerMsg> ok = dan->NextServerMsg(std::string(kMsgVocOk));
  ASSERT_TRUE(ok) << "the first dan is still the one in class";
}

TEST(NameInUse, APasswordThatProvesTheNameReplacesTheOlderConnection) {
  Server s;
  auto teacher = s.Join("admin", kClassPassword, "127.0.0.1");
  auto carol = s.Join("carol", "c4rol", "127.0.0.4");
  ASSERT_TRUE(teacher && carol);
  ASSERT_TRUE(teacher->NextServerMsg("LOGIN"));

  // A wrong password changes nothing.
  ClassroomClient guess(s.ports.message, "127.0.0.5");
  ExpectRefusal(guess.LoginReply("Carol", "wrong"), kLoginRefusedCode);

  auto again = s.Join("carol", "c4rol", "127.0.0.6");
  ASSERT_TRUE(again);
  EXPECT_TRUE(carol->WaitClosed()) << "the older connection is closed";
  std::optional<TServerMsg> first = teacher->NextServerMsg();
  std::optional<TServerMsg> second = teacher->NextServerMsg();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->command, "LOGOUT");
  EXPECT_EQ(second->command, "LOGIN");
  EXPECT_EQ(teacher->UserList(), std::optional<std::string>("admin\r\ncarol\r\n"));
  EXPECT_EQ(teacher->ClientMsgWait(std::string(kMsgSetVoice), MakeSetVoiceGive("carol")), true);
  EXPECT_TRUE(again->NextServerMsg(std::string(kMsgVocOk)));

  // The teacher, too, in any letter case of its name.
  auto teacher2 = s.Join("ADMIN", kClassPassword, "127.0.0.7");
  ASSERT_TRUE(teacher2);
  EXPECT_TRUE(teacher->WaitClosed());
  EXPECT_EQ(teacher2->ClientMsgWait(std::string(kMsgSetVoice), MakeSetVoiceGive("carol")), true)
      << "the new connection is the teacher";
}

TEST(NameInUse, TheTeachersNameIsNobodysAccount) {
  Server s;
  // The account line for the teacher's name and the malformed one were
  // reported at start.
  EXPECT_TRUE(s.program->WaitForLine(std::regex(R"(accounts: line 2 of .*usernames.txt is not used: .*teacher's name)")));
  EXPECT_TRUE(s.program->WaitForLine(std::regex(R"(accounts: line 3 of .*usernames.txt is not used: .*comma)")));
  for (const char* name : {"Admin", "admin", "ADMIN"}) {
    ClassroomClient student(s.ports.message, "127.0.0.2");
    ExpectRefusal(student.LoginReply(name, "letmein"), kLoginRefusedCode);
    EXPECT_TRUE(student.WaitClosed());
  }
  ClassroomClient empty(s.ports.message, "127.0.0.3");
  ExpectRefusal(empty.LoginReply("admin", ""), kLoginRefusedCode);
}

// ---- Names are bounded ----------------------------------------------------------------------

TEST(Names, MalformedNamesAreRefusedSayingWhy) {
  Server s;
  const struct {
    std::string name;
    const char* says;
  } cases[] = {
      {"", "empty"},
      {std::string(65, 'n'), "longer than 64"},
      {"ann\r\nadmin", "control character"},
      {std::string("t\0b", 3), "control character"},
      {"ann,bob", "comma"},
      {" ann", "space"},
  };
  for (const auto& c : cases) {
    ClassroomClient client(s.ports.message, "127.0.0.2");
    std::string message;
    ExpectRefusal(client.LoginReply(c.name, ""), kBadUserNameCode, &message);
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_TRUE(client.WaitClosed());
  }
  // Sixty-four characters are a name, however many bytes they take.
  std::string accented;
  for (int i = 0; i < 64; ++i) accented += "\xC3\xA9";
  for (const std::string& name : {std::string(64, 'n'), accented}) EXPECT_TRUE(s.Join(name, "", "127.0.0.3")) << name;
}

TEST(Names, HugeNamesAreRefusedAndTheTeacherStillGetsIn) {
  Server s;
  const std::string huge(2000000, 'x');
  for (int i = 0; i < 9; ++i) {
    const std::string source = "127.0.1." + std::to_string(i + 1);
    ClassroomClient client(s.ports.message, source.c_str());
    ExpectRefusal(client.LoginReply(huge + std::to_string(i), ""), kBadUserNameCode);
    EXPECT_TRUE(client.WaitClosed());
  }
  hx::ThxParams params;
  auto teacher = s.Join("admin", kClassPassword, "127.0.0.1", &params);
  ASSERT_TRUE(teacher);
  EXPECT_EQ(hx::VarToStr(params.GetValue(std::string(kParamUSERS), Variant::Null())), "");
  EXPECT_EQ(teacher->UserList(), std::optional<std::string>("admin\r\n")) << "the teacher is served, not cut";
  for (const std::string& line : s.program->ErrLines()) EXPECT_EQ(line.find("cut: "), std::string::npos) << line;
}

// ---- Logged-in users are bounded -----------------------------------------------------------------

TEST(Limits, AThousandLogInsFromOneAddressStopAtItsLimit) {
  Server s;
  const long idle = s.Threads();
  std::vector<std::unique_ptr<ClassroomClient>> in;
  int refused = 0;
  for (int i = 0; i < 1000; ++i) {
    auto client = std::make_unique<ClassroomClient>(s.ports.message, "127.0.0.9");
    std::unique_ptr<hx::TmList> reply = client->LoginReply("s" + std::to_string(i), "");
    ASSERT_TRUE(reply) << i;
    if (reply->GetByteByName("RESULT", 0) == 1) {
      in.push_back(std::move(client));
    } else {
      ASSERT_EQ(reply->GetIntegerByName("ERRCODE", 0), kAddressFullCode) << i;
      ++refused;
    }
  }
  EXPECT_EQ(in.size(), size_t{kPerAddress});
  EXPECT_EQ(refused, 1000 - kPerAddress);
  // A worker for each user that is in, and nothing for the refused.
  EXPECT_LE(s.Threads(), idle + kPerAddress + 20);

  // The teacher still logs in, from the same address too.
  hx::ThxParams params;
  auto teacher = s.Join("admin", kClassPassword, "127.0.0.9", &params);
  ASSERT_TRUE(teacher) << s.program->Err().substr(s.program->Err().size() > 2000 ? s.program->Err().size() - 2000 : 0);
  const std::string uid = hx::VarToStr(params.GetValue(std::string(kParamUID), Variant::Null()));

  // The audio channel counts the same way: keyless log-ins from the address
  // stop at its limit.
  std::vector<std::unique_ptr<ClassroomClient>> audio;
  std::unique_ptr<hx::TmList> last;
  for (int i = 0; i <= kPerAddress; ++i) {
    auto client = std::make_unique<ClassroomClient>(s.ports.audio, "127.0.0.9");
    last = client->LoginReply(uid, "");
    ASSERT_TRUE(last);
    if (last->GetByteByName("RESULT", 0) != 1) break;
    audio.push_back(std::move(client));
  }
  EXPECT_EQ(audio.size(), size_t{kPerAddress});
  ExpectRefusal(last, kAddressFullCode);
}

TEST(Limits, AFullClassKeepsAPlaceForTheTeacher) {
  Server s({"--max-users", "3"});
  EXPECT_TRUE(s.program->WaitForLine(std::regex("at most 3 students")));
  std::vector<std::unique_ptr<ClassroomClient>> students;
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    const std::string source = "127.0.2." + std::to_string(i + 1);
    hx::ThxParams params;
    students.push_back(s.Join("s" + std::to_string(i), "", source.c_str(), &params));
    ASSERT_TRUE(students.back());
    keys.push_back(hx::VarToStr(params.GetValue(std::string(kParamAudioKey), Variant::Null())));
  }
  ClassroomClient fourth(s.ports.message, "127.0.2.4");
  std::string message;
  ExpectRefusal(fourth.LoginReply("s3", ""), kClassFullCode, &message);
  EXPECT_EQ(message, kClassFullText);

  hx::ThxParams params;
  auto teacher = s.Join("admin", kClassPassword, "127.0.2.9", &params);
  ASSERT_TRUE(teacher) << "the teacher has a place in a full class";
  const std::string uid = hx::VarToStr(params.GetValue(std::string(kParamUID), Variant::Null()));
  const std::string teacherKey = hx::VarToStr(params.GetValue(std::string(kParamAudioKey), Variant::Null()));

  // The audio channel: the students' three, then nobody else but the teacher.
  std::vector<std::unique_ptr<ClassroomClient>> audio;
  for (int i = 0; i < 3; ++i) {
    const std::string source = "127.0.2." + std::to_string(i + 1);
    audio.push_back(std::make_unique<ClassroomClient>(s.ports.audio, source.c_str()));
    ASSERT_TRUE(audio.back()->Login(uid, keys[static_cast<size_t>(i)])) << i;
  }
  ClassroomClient stranger(s.ports.audio, "127.0.2.5");
  ExpectRefusal(stranger.LoginReply(uid, ""), kClassFullCode);
  ClassroomClient teacherAudio(s.ports.audio, "127.0.2.9");
  EXPECT_TRUE(teacherAudio.Login(uid, teacherKey));

  // A place that frees up is taken.
  students.front()->Close();
  ASSERT_TRUE(teacher->NextServerMsg("LOGOUT"));
  EXPECT_TRUE(s.Join("s3", "", "127.0.2.4"));
}

}  // namespace
}  // namespace lumora::test
