// A student with a script against the built server program (headless, on
// free ports, without encryption so that wire-level clients can play every
// part): what it relays and asks for must neither reach nor flood anybody.
// The teacher and the students are bare clients of the wire library on both
// channels, so they send what our programs never would.
//
//   - questions: twelve of 2 MB, a flood of short ones, on each way a
//     question reaches the teacher (client message, relayed "QUESTION",
//     "WAMSG");
//   - "WAMSG" and "WARMSG" by name around the relay rules;
//   - the microphone holder's frames with a pointer;
//   - "@LIVEACK" 0 again and again during a live screen.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Classroom.h"
#include "HxParams.h"
#include "LiveScreen.h"
#include "Questions.h"
#include "VoiceRole.h"
#include "WidebandFrame.h"
#include "classroom/ClassroomClient.h"
#include "classroom/ServerProcess.h"

namespace lumora::test {
namespace {

using hx::Variant;

/// The "ERRCODE" of the server's refusal of a relay.
constexpr int32_t kRelayRefusedCode = 99110;

/// One participant on both channels, joined with its audio key.
struct Member {
  std::unique_ptr<ClassroomClient> message;
  std::unique_ptr<ClassroomClient> audio;
};

/// The server program with the teacher, ann (a classmate) and bob (the
/// script), all from 127.0.0.1.
class HostileClass : public ::testing::Test {
 protected:
  void SetUp() override {
    server = StartClassServer(FreePorts(dir, "off"), ports);
    ASSERT_NE(ports.message, 0) << server->Err();
    teacher = Join("admin", kClassPassword);
    ann = Join("ann", "");
    bob = Join("bob", "");
    // The notices of the later log-ins are out of the way.
    ASSERT_TRUE(teacher.message->NextServerMsg(std::string(kMsgLogin)));
    ASSERT_TRUE(teacher.message->NextServerMsg(std::string(kMsgLogin)));
    ASSERT_TRUE(ann.message->NextServerMsg(std::string(kMsgLogin)));
  }

  Member Join(const std::string& name, const std::string& password) {
    Member m;
    m.message = std::make_unique<ClassroomClient>(ports.message);
    hx::ThxParams params;
    if (!m.message->Login(name, password, &params)) throw std::runtime_error("log-in refused: " + name);
    uid = hx::VarToStr(params.GetValue(std::string(kParamUID), Variant(std::string())));
    const std::string key = hx::VarToStr(params.GetValue(std::string(kParamAudioKey), Variant(std::string())));
    m.audio = std::make_unique<ClassroomClient>(ports.audio);
    if (!m.audio->Login(uid, key)) throw std::runtime_error("audio log-in refused: " + name);
    return m;
  }

  /// Waits until every message sent before on c's message channel has been
  /// handled by the server: a client message with a reply comes back after
  /// them.
  static void Settle(ClassroomClient& c) { ASSERT_TRUE(c.ClientMsgWait("SETTLE", Variant(0))); }

  /// The next question the teacher gets as a server message: [name, text].
  std::optional<TQuestion> NextQuestion() {
    std::optional<TServerMsg> msg = teacher.message->NextServerMsg(std::string(kMsgQuestion));
    if (!msg) return std::nullopt;
    return ReadQuestionForward(msg->data);
  }

  ScratchDir dir;
  Ports ports;
  std::unique_ptr<Program> server;
  std::string uid;
  Member teacher, ann, bob;
};

void ExpectRelayRefused(const std::unique_ptr<hx::TmList>& reply, const char* what) {
  ASSERT_TRUE(reply) << what;
  EXPECT_EQ(reply->GetByteByName("RESULT", 1), 0) << what;
  EXPECT_EQ(reply->GetIntegerByName("ERRCODE", 0), kRelayRefusedCode) << what;
}

void ExpectQuestionRefused(ClassroomClient& student, const char* what) {
  std::optional<TServerMsg> answer = student.NextServerMsg(std::string(kMsgQuestionRefused));
  ASSERT_TRUE(answer) << what;
  EXPECT_EQ(ReadQuestionRefusal(answer->data), kMaxQuestionChars) << what;
}

const std::string kHuge(2'000'000, 'x');

// ---- Questions -------------------------------------------------------------------------------------

// Twelve questions of 2 MB in a second used to reach the teacher whole and
// get its connection cut; a flood of short ones reached it too.
TEST_F(HostileClass, AQuestionFloodIsRefusedAndPacedAndTheTeacherStaysInTheClass) {
  for (int i = 0; i < 12; ++i) bob.message->ClientMsg(std::string(kMsgQuestion), Variant(kHuge));
  for (int i = 0; i < 12; ++i) ASSERT_NO_FATAL_FAILURE(ExpectQuestionRefused(*bob.message, "a question of 2 MB"));
  for (int i = 1; i <= 8; ++i) bob.message->ClientMsg(std::string(kMsgQuestion), Variant("q" + std::to_string(i)));
  Settle(*bob.message);
  ann.message->ClientMsg(std::string(kMsgQuestion), Variant("marker"));

  for (int i = 1; i <= kQuestionsPerWindow; ++i) {
    std::optional<TQuestion> q = NextQuestion();
    ASSERT_TRUE(q) << "question " << i;
    EXPECT_EQ(q->userName, "bob");
    EXPECT_EQ(hx::VarToStr(q->question), "q" + std::to_string(i));
  }
  std::optional<TQuestion> marker = NextQuestion();
  ASSERT_TRUE(marker) << "the teacher is still in the class";
  EXPECT_EQ(marker->userName, "ann");
  EXPECT_EQ(hx::VarToStr(marker->question), "marker");
  EXPECT_TRUE(server->WaitForLine(std::regex(R"(questions refused: bob from 127\.0\.0\.1: 1 longer than 2000 )"
                                             R"(characters \(logged once a minute\))")));
}

// The same bounds on the other ways to the teacher: a relayed "QUESTION" and
// "WAMSG", one pace for all three.
TEST_F(HostileClass, ARelayedQuestionAndAQuestionByNameKeepTheSameBounds) {
  ExpectRelayRefused(bob.message->BroadcastMsgWait(std::string(kMsgQuestion), Variant(kHuge)), "relayed, 2 MB");
  ExpectQuestionRefused(*bob.message, "relayed, 2 MB");
  bob.message->UserMsgTo("WAMSG", "admin", std::string(kMsgQuestion), Variant(kHuge));
  ExpectRelayRefused(bob.message->Reply(), "by name, 2 MB");
  ExpectQuestionRefused(*bob.message, "by name, 2 MB");

  // Five pass, whichever way they come; a sixth is dropped on each way.
  for (int i = 1; i <= 2; ++i) {
    std::unique_ptr<hx::TmList> reply =
        bob.message->BroadcastMsgWait(std::string(kMsgQuestion), Variant("relayed " + std::to_string(i)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->GetByteByName("RESULT", 0), 1);
    bob.message->UserMsgTo("WAMSG", "admin", std::string(kMsgQuestion), Variant("by name " + std::to_string(i)));
  }
  bob.message->ClientMsg(std::string(kMsgQuestion), Variant("client 1"));
  ExpectRelayRefused(bob.message->BroadcastMsgWait(std::string(kMsgQuestion), Variant("relayed 3")), "paced");
  bob.message->UserMsgTo("WAMSG", "admin", std::string(kMsgQuestion), Variant("by name 3"));
  ExpectRelayRefused(bob.message->Reply(), "paced by name");
  bob.message->ClientMsg(std::string(kMsgQuestion), Variant("client 2"));
  Settle(*bob.message);
  ann.message->ClientMsg(std::string(kMsgQuestion), Variant("marker"));

  std::optional<TQuestion> q = NextQuestion();
  ASSERT_TRUE(q);
  EXPECT_EQ(hx::VarToStr(q->question), "client 1");
  q = NextQuestion();
  ASSERT_TRUE(q);
  EXPECT_EQ(hx::VarToStr(q->question), "marker") << "client 2 was dropped";
  // Everything bob sent came before ann's marker: the user messages the
  // teacher has read by now are all there are.
  std::vector<std::string> relayed;
  while (std::optional<ClassroomClient::TUserMsg> m = teacher.message->NextUserMsg(0))
    relayed.push_back(m->type + " " + m->sender + " " + hx::VarToStr(m->data).substr(0, 40));
  EXPECT_EQ(relayed, (std::vector<std::string>{"BROADCAST bob relayed 1", "WAMSG bob by name 1",
                                               "BROADCAST bob relayed 2", "WAMSG bob by name 2"}));
}

// "WAMSG" and "WARMSG" let a student send up to 2.4 MB to anybody by name:
// they are decided by the relay rules, so a student reaches the teacher with
// a question and nobody with anything else.
TEST_F(HostileClass, AMessageByNameReachesNobodyTheRelayRulesWouldNot) {
  const std::vector<uint8_t> picture(2'000'000, 'B');
  struct Case {
    const char* what;
    const char* type;
    const char* to;
    const char* command;
    Variant data;
    int32_t code;
  } cases[] = {
      {"a picture to a classmate", "WAMSG", "ann", "PIC", Variant::ByteArray(picture), kRelayRefusedCode},
      {"a picture to the teacher", "WAMSG", "admin", "PIC", Variant::ByteArray(picture), kRelayRefusedCode},
      {"a question to a classmate", "WAMSG", "ann", "QUESTION", Variant("psst"), 0},  // "Invalid username"
      {"an answer nobody asked for", "WARMSG", "ann", "", Variant(kHuge), kRelayRefusedCode},
      {"voice on the audio channel", "WAMSG", "", "VOC", MakeStudentVoice({1, 2, 3}), kRelayRefusedCode},
  };
  for (const Case& c : cases) {
    ClassroomClient& from = std::string(c.command) == "VOC" ? *bob.audio : *bob.message;
    from.UserMsgTo(c.type, c.to[0] != '\0' ? c.to : uid, c.command, c.data);
    std::unique_ptr<hx::TmList> reply = from.Reply();
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->GetByteByName("RESULT", 1), 0) << c.what;
    EXPECT_EQ(reply->GetIntegerByName("ERRCODE", -1), c.code) << c.what;
  }
  // The teacher keeps what it could do: a question by name to a student.
  teacher.message->UserMsgTo("WAMSG", "ann", "ASK", Variant("ready?"));
  std::optional<ClassroomClient::TUserMsg> asked = ann.message->NextUserMsg();
  ASSERT_TRUE(asked) << "the teacher's question by name is delivered";
  EXPECT_EQ(asked->type, "WAMSG");
  EXPECT_EQ(asked->sender, "admin");
  EXPECT_EQ(hx::VarToStr(asked->data), "ready?") << "the first thing by name ann gets is the teacher's";
}

// ---- The microphone holder and the pointer ------------------------------------------------------------

TEST_F(HostileClass, TheMicrophoneHolderCannotMoveTheTeachersPointerAndEveryVoiceNamesItsRole) {
  teacher.message->ClientMsg(std::string(kMsgSetVoice), MakeSetVoiceGive("bob"));
  ASSERT_TRUE(bob.message->NextServerMsg(std::string(kMsgVocOk)));
  const std::vector<uint8_t> opus = {0x08, 0x01, 0x02};
  ExpectRelayRefused(
      bob.audio->BroadcastMsgWait(std::string(kMsgVocWide), MakeWidebandFrame(7, TPointer{1, 1}, opus)),
      "a frame with the pointer from the microphone holder");
  std::unique_ptr<hx::TmList> reply =
      bob.audio->BroadcastMsgWait(std::string(kMsgVocWide), MakeWidebandFrame(8, std::nullopt, opus));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->GetByteByName("RESULT", 0), 1);
  bob.audio->BroadcastMsgWait(std::string(kMsgVoc), MakeStudentVoice({1, 2, 3}));
  teacher.audio->BroadcastMsg(std::string(kMsgVocWide), MakeWidebandFrame(70, TPointer{5, 6}, opus));
  teacher.audio->BroadcastMsg(std::string(kMsgVoc), MakeTeacherVoice({4, 5}, 5, 6));

  struct Expected {
    const char* command;
    TVoiceRole role;
    std::optional<TPointer> pointer;
  } expected[] = {
      {"WVOC", TVoiceRole::Speaker, std::nullopt},
      {"VOC", TVoiceRole::Speaker, std::nullopt},
      {"WVOC", TVoiceRole::Teacher, TPointer{5, 6}},
      {"VOC", TVoiceRole::Teacher, std::nullopt},
  };
  for (const Expected& e : expected) {
    std::optional<ClassroomClient::TUserMsg> got = ann.audio->NextUserMsg();
    ASSERT_TRUE(got) << e.command;
    EXPECT_EQ(got->command, e.command);
    EXPECT_EQ(ReadVoiceRole(got->dataEx), e.role) << e.command;
    if (got->command == kMsgVocWide) {
      std::optional<TWidebandFrame> frame = ReadWidebandFrame(got->data);
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->pointer, e.pointer) << "the first frame is bob's without a pointer";
    }
  }
  EXPECT_TRUE(server->WaitForLine(std::regex(
      R"(relay refused: bob from 127\.0\.0\.1 on the audio channel, "WVOC": a student's wideband frame carries no pointer)")));
}

// ---- The live screen ------------------------------------------------------------------------------------

/// A whole 256 x 256 screen of 16 tiles of 64 pixels, each of tileBytes.
Variant WholeScreen(uint32_t tileBytes) {
  TLiveHeader h;
  h.flags = kLiveFlagReset;
  h.session = 1;
  h.sequence = 1;
  h.width = 256;
  h.height = 256;
  h.tileSide = 64;
  h.tileCount = 16;
  std::vector<uint8_t> out;
  WriteLiveHeader(h, out);
  for (uint32_t i = 0; i < 16; ++i) {
    std::vector<uint8_t> tile(tileBytes, static_cast<uint8_t>(i));
    WriteTileRecord(i, TTileCodec::Zstd, tile.data(), tileBytes, out);
  }
  return Variant::ByteArray(out.data(), out.size());
}

// 202 start-overs used to pull 91 MB of whole screens in 5 s: each
// "@LIVEACK" 0, with the answer to the last whole screen, got another.
TEST_F(HostileClass, AStartOverStormPullsAboutOneWholeScreenASecondAndEachStartOverComes) {
  const Variant screen = WholeScreen(20000);
  const size_t screenBytes = screen.Bytes().size();
  teacher.message->ClientMsg(std::string(kMsgLive), screen);
  ASSERT_TRUE(teacher.message->NextServerMsg(std::string(kMsgLiveOk)));

  // The screen stands still from now on: no frame comes that could honour a
  // deferred start-over.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  size_t screens = 0, bytes = 0;
  while (Clock::now() - start < std::chrono::seconds(3)) {
    bob.message->ClientMsg(std::string(kMsgLiveAck), MakeLiveSequence(0));
    std::optional<TServerMsg> update = bob.message->NextServerMsg(std::string(kMsgLiveUpdate));
    ASSERT_TRUE(update) << "a start-over that comes too soon waits, but comes";
    const std::vector<uint8_t> payload = update->data.Bytes();
    std::string problem;
    std::optional<TLiveFrame> frame = ReadLiveFrame(payload.data(), payload.size(), problem);
    ASSERT_TRUE(frame) << problem;
    EXPECT_TRUE(frame->header.Reset());
    EXPECT_EQ(frame->tiles.size(), 16u);
    ++screens;
    bytes += payload.size();
    bob.message->ClientMsg(std::string(kMsgLiveAck), MakeLiveSequence(frame->header.sequence));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(screens, 2u);
  EXPECT_LE(static_cast<double>(screens), seconds + 2) << screens << " whole screens in " << seconds << " s";
  EXPECT_LE(static_cast<double>(bytes), (seconds + 2) * static_cast<double>(screenBytes));
}

}  // namespace
}  // namespace lumora::test
