// A class played with our request component, set up as the console sets up
// its two requests, against the server program running headless as a peer
// process: log-in replies, notices, the picture for late comers, voice both
// ways, the microphone, questions, kicks and refusals. The test thread runs
// the requests' message loop.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "Classroom.h"
#include "ClassroomClient.h"
#include "HxParams.h"
#include "ClientNative.h"
#include "EpollLoop.h"
#include "HxException.h"
#include "HxRequest.h"
#include "Participant.h"
#include "ServerProcess.h"

namespace lumora::test {
namespace {

using hx::Variant;

TEST(WithConsole, AClassFromLogInToKick) {
  hx::EpollLoop loop;
  ScratchDir dir;
  dir.Write("usernames.txt", "ann=a1\nbob=b1\n");
  Program server(FreePorts(dir), {"LUMORA_PASSWORD=classpw"});
  const Ports ports = WaitListening(server);
  ASSERT_NE(ports.message, 0) << server.Err();

  // The teacher is first: no picture, nobody else.
  Participant teacher("admin", "classpw", ports);
  ASSERT_NO_THROW(teacher.Login());
  ASSERT_EQ(teacher.uid.size(), 32u);
  EXPECT_TRUE(teacher.pic.IsNull());
  EXPECT_EQ(teacher.users, "");
  EXPECT_TRUE(teacher.audio->Connected());

  Participant ann("ann", "a1", ports);
  ASSERT_NO_THROW(ann.Login());
  EXPECT_EQ(ann.uid, teacher.uid);
  EXPECT_EQ(ann.users, "admin\r\n");
  std::optional<Participant::Msg> msg = teacher.ServerMsg("LOGIN");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->data.AsString(), "ann");

  // The picture: to the students now, and to the server for late comers.
  std::vector<uint8_t> bmp(54 + 30, 0x33);
  bmp[0] = 'B';
  bmp[1] = 'M';
  const Variant picture = MakePicture(bmp);
  teacher.message->BroadcastMsg(std::string(kMsgPic), picture, "");
  teacher.message->SendClientMsg(std::string(kMsgVPict), picture);
  ASSERT_TRUE(Pump([&] { return !ann.userMsgs.empty(); }));
  EXPECT_EQ(ann.userMsgs[0].sender, "admin");
  EXPECT_EQ(ann.userMsgs[0].command, "PIC");
  EXPECT_EQ(ReadPicture(ann.userMsgs[0].data), bmp);

  Participant bob("bob", "b1", ports);
  ASSERT_NO_THROW(bob.Login());
  EXPECT_EQ(bob.pic, picture);
  EXPECT_EQ(bob.users, "admin\r\nann\r\n");

  // The teacher's voice reaches both students, with the pointer switched off.
  teacher.audio->BroadcastMsg(std::string(kMsgVoc), MakeTeacherVoice({0x80, 0x81, 0x82}, kNoPointer, kNoPointer),
                              "");
  ASSERT_TRUE(Pump([&] { return !ann.voice.empty() && !bob.voice.empty(); }));
  for (Participant* p : {&ann, &bob}) {
    std::optional<TTeacherVoice> block = ReadTeacherVoice(p->voice[0].data);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->samples, (std::vector<uint8_t>{0x80, 0x81, 0x82}));
    EXPECT_EQ(block->x, -1);
    EXPECT_EQ(block->y, -1);
  }

  // The microphone to ann, her voice to the teacher, and back.
  teacher.message->SendClientMsg(std::string(kMsgSetVoice), MakeSetVoiceGive("ann"));
  msg = ann.ServerMsg("VOC_OK");
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg->data.AsBoolean());
  ann.audio->BroadcastMsg(std::string(kMsgVoc), MakeStudentVoice({1, 2, 3, 4}), "");
  ASSERT_TRUE(Pump([&] { return !teacher.voice.empty(); }));
  EXPECT_EQ(ReadStudentVoice(teacher.voice[0].data), (std::vector<uint8_t>{1, 2, 3, 4}));
  ann.message->SendClientMsg(std::string(kMsgVocEnd), Variant());
  msg = teacher.ServerMsg("VOC_END");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->data.AsString(), "");

  // A question reaches the teacher with the asker's name.
  bob.message->SendClientMsg(std::string(kMsgQuestion), Variant("why?"));
  msg = teacher.ServerMsg("QUESTION");
  ASSERT_TRUE(msg);
  std::optional<TQuestion> question = ReadQuestionForward(msg->data);
  ASSERT_TRUE(question);
  EXPECT_EQ(question->userName, "bob");
  EXPECT_EQ(question->question.AsString(), "why?");

  // A student's kick is ignored; the teacher's is not.
  Variant result;
  EXPECT_TRUE(bob.message->SendClientMsgWait(std::string(kMsgKick), Variant("ann"), result));
  EXPECT_TRUE(ann.message->Connected());
  teacher.message->SendClientMsg(std::string(kMsgKick), Variant("bob"));
  msg = teacher.ServerMsg("LOGOUT");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->data.AsString(), "bob");
  EXPECT_TRUE(Pump([&] { return !bob.message->Connected(); }));

  // A wrong password raises in the console and is not announced to the
  // class: the next notice is of the next log-in that got in.
  Participant mallory("mallory", "guess", ports);
  EXPECT_THROW(mallory.message->Connect(true), hx::HxException);
  Participant carl("carl", "", ports);
  ASSERT_NO_THROW(carl.message->Connect(true));
  msg = ann.ServerMsg("LOGIN");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->data.AsString(), "carl");

  // Stopping the server ends every connection.
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Err();
  EXPECT_TRUE(Pump([&] { return !teacher.message->Connected() && !ann.message->Connected(); }));
}

// The server program against students who try things, with wire-level
// clients: a student's picture and a student speaking as the teacher or
// without the microphone reach nobody; a question reaches the teacher; the
// microphone holder is heard, with its audio key and, without one, from an
// address of its own.
TEST(WithConsole, StudentsNeitherShowNorSpeakAsTheTeacher) {
  ScratchDir dir;
  dir.Write("usernames.txt", "ann=a1\nbob=b1\nzoe=z1\n");
  Program server(FreePorts(dir, "off"), {"LUMORA_PASSWORD=classpw"});
  const Ports ports = WaitListening(server);
  ASSERT_NE(ports.message, 0) << server.Err();

  struct Member {
    std::unique_ptr<ClassroomClient> message, audio;
  };
  std::string uid;
  auto join = [&](const std::string& name, const std::string& password, const char* source, bool useKey) {
    Member m;
    m.message = std::make_unique<ClassroomClient>(ports.message, source);
    hx::ThxParams params;
    if (!m.message->Login(name, password, &params)) throw std::runtime_error("refused: " + name);
    uid = hx::VarToStr(params.GetValue(std::string(kParamUID), Variant(std::string())));
    const std::string key = hx::VarToStr(params.GetValue(std::string(kParamAudioKey), Variant(std::string())));
    m.audio = std::make_unique<ClassroomClient>(ports.audio, source);
    if (!m.audio->Login(uid, useKey ? key : std::string())) throw std::runtime_error("audio refused: " + name);
    return m;
  };
  Member teacher = join("admin", "classpw", "127.0.0.1", true);
  Member ann = join("ann", "a1", "127.0.0.1", true);
  Member bob = join("bob", "b1", "127.0.0.1", true);
  Member zoe = join("zoe", "z1", "127.0.0.2", false);  // knows no keys; its address is its own
  const std::vector<uint8_t> samples(360, 0x90);

  // bob's picture and bob's voice, teacher-shaped or not, reach nobody; the
  // teacher's picture is the first anybody gets.
  bob.message->BroadcastMsg(std::string(kMsgPic), MakePicture(std::vector<uint8_t>(80, 'B')));
  bob.audio->BroadcastMsg(std::string(kMsgVoc), MakeTeacherVoice(samples, 10, 10));
  bob.audio->BroadcastMsg(std::string(kMsgVoc), MakeStudentVoice(samples));
  const Variant picture = MakePicture(std::vector<uint8_t>(80, 'T'));
  teacher.message->BroadcastMsg(std::string(kMsgPic), picture);
  teacher.audio->BroadcastMsg(std::string(kMsgVoc), MakeTeacherVoice(samples, 1, 2));
  for (Member* m : {&ann, &bob, &zoe}) {
    std::optional<ClassroomClient::TUserMsg> got = m->message->NextUserMsg();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, picture);
    got = m->audio->NextUserMsg();
    ASSERT_TRUE(got);
    std::optional<TTeacherVoice> voice = ReadTeacherVoice(got->data);
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->x, 1);
  }

  // A question relayed by a student reaches the teacher alone.
  bob.message->BroadcastMsg(std::string(kMsgQuestion), Variant("why?"));
  std::optional<ClassroomClient::TUserMsg> question = teacher.message->NextUserMsg();
  ASSERT_TRUE(question);
  EXPECT_EQ(question->sender, "bob");

  // The microphone holder is heard: ann with her key, then zoe by address.
  for (auto [name, holder] : {std::pair{"ann", &ann}, std::pair{"zoe", &zoe}}) {
    teacher.message->ClientMsg(std::string(kMsgSetVoice), MakeSetVoiceGive(name));
    ASSERT_TRUE(holder->message->NextServerMsg(std::string(kMsgVocOk))) << name;
    const std::vector<uint8_t> voice(200, static_cast<uint8_t>(name[0]));
    holder->audio->BroadcastMsg(std::string(kMsgVoc), MakeStudentVoice(voice));
    for (Member* m : {&teacher, &bob}) {
      std::optional<ClassroomClient::TUserMsg> got = m->audio->NextUserMsg();
      ASSERT_TRUE(got) << name;
      EXPECT_EQ(ReadStudentVoice(got->data), voice) << name;
    }
  }
  EXPECT_TRUE(ann.message->NoUserMsg());
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Err();
  EXPECT_NE(server.Err().find("relay refused: bob from 127.0.0.1 on the message channel, \"PIC\""),
            std::string::npos)
      << server.Err();
}


// The same over IPv6: the server listens on ::1 as well, the requests connect
// to an IPv6 address written bare or in brackets over TLS, and the log, the
// ban and the refusals name the IPv6 peer; an IPv4 peer is not caught by it.
TEST(WithConsole, AClassOverIPv6) {
  hx::EpollLoop loop;
  ScratchDir dir;
  dir.Write("usernames.txt", "ann=a1\nbob=b1\n");
  Program server(FreePorts(dir), {"LUMORA_PASSWORD=classpw"});
  const Ports ports = WaitListening(server);
  ASSERT_NE(ports.message, 0) << server.Err();
  ASSERT_EQ(ports.fingerprint.size(), 64u) << server.Err();

  Participant teacher("admin", "classpw", ports, "::1");
  ASSERT_NO_THROW(teacher.Login());
  EXPECT_TRUE(teacher.audio->Connected());
  Participant ann("ann", "a1", ports, "[::1]");
  ASSERT_NO_THROW(ann.Login());
  EXPECT_TRUE(ann.audio->Connected());
  EXPECT_TRUE(server.WaitForLine(std::regex(R"(login: admin from ::1 \(teacher\)$)"))) << server.Err();
  EXPECT_TRUE(server.WaitForLine(std::regex(R"(login: ann from ::1$)"))) << server.Err();

  // A relay on each channel.
  teacher.message->BroadcastMsg("HELLO", Variant("class"), "");
  ASSERT_TRUE(Pump([&] { return !ann.userMsgs.empty(); }));
  EXPECT_EQ(ann.userMsgs[0].command, "HELLO");
  teacher.audio->BroadcastMsg(std::string(kMsgVoc), MakeTeacherVoice({0x80, 0x81}, kNoPointer, kNoPointer), "");
  ASSERT_TRUE(Pump([&] { return !ann.voice.empty(); }));

  // The ban takes the IPv6 address; IPv4 peers still get in.
  teacher.message->SendClientMsg(std::string(kMsgKickBan), Variant("ann"));
  EXPECT_TRUE(server.WaitForLine(std::regex(R"(ban: ::1 \(ann\)$)"))) << server.Err();
  Participant again("ann", "a1", ports, "::1");
  EXPECT_THROW(again.Login(), hx::HxException);
  EXPECT_TRUE(server.WaitForLine(std::regex(R"(refused: ann from ::1 \(banned address\)$)"))) << server.Err();
  Participant bob("bob", "b1", ports, "127.0.0.1");
  ASSERT_NO_THROW(bob.Login());
  EXPECT_TRUE(server.WaitForLine(std::regex(R"(login: bob from 127\.0\.0\.1$)"))) << server.Err();
}

}  // namespace
}  // namespace lumora::test
