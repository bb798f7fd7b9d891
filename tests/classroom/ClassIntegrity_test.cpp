// A class that students try to take over: who may relay what on each channel,
// the audio keys that tie a voice connection to its user, and the tie by
// address for peers that know no keys. The data module runs on free ports;
// the teacher and the students are wire-level clients on both channels, so
// they can send what our programs never would.
#include <gtest/gtest.h>

#include "Classroom.h"
#include "ClassroomHarness.h"
#include "HxBrcast.h"
#include "HxParams.h"
#include "LiveScreen.h"
#include "RelayRules.h"
#include "WidebandFrame.h"

namespace lumora::test {
namespace {

using hx::ThxParams;
using hx::Variant;

std::vector<uint8_t> Samples(uint8_t value) { return std::vector<uint8_t>(360, value); }

/// One participant on both channels.
struct Member {
  std::unique_ptr<ClassroomClient> message;
  std::unique_ptr<ClassroomClient> audio;
  std::string key;
};

/// A class: the teacher, ann (the victim) and bob (who tries things), each
/// joined with its audio key from 127.0.0.1.
struct Class {
  explicit Class() {
    h.Start("secret");
    teacher = Join("admin", "secret");
    ann = Join("ann", "");
    bob = Join("bob", "");
    // The notices of the later log-ins are out of the way.
    EXPECT_TRUE(teacher.message->NextServerMsg("LOGIN"));
    EXPECT_TRUE(teacher.message->NextServerMsg("LOGIN"));
    EXPECT_TRUE(ann.message->NextServerMsg("LOGIN"));
  }

  /// Logs in to the message channel from source, then to the audio channel
  /// with the key from the reply (or with audioPassword when given).
  Member Join(const std::string& name, const std::string& password, const char* source = "127.0.0.1",
              std::optional<std::string> audioPassword = std::nullopt) {
    Member m;
    m.message = std::make_unique<ClassroomClient>(h.port, source);
    ThxParams params;
    if (!m.message->Login(name, password, &params)) throw std::runtime_error("log-in refused: " + name);
    m.key = hx::VarToStr(params.GetValue(std::string(kParamAudioKey), Variant(std::string())));
    m.audio = std::make_unique<ClassroomClient>(h.audioPort, source);
    if (!m.audio->Login(h.dm->UID(), audioPassword.value_or(m.key)))
      throw std::runtime_error("audio log-in refused: " + name);
    return m;
  }

  /// Hands the microphone to name and waits until the student is told.
  void GiveMicrophone(const std::string& name, Member& student) {
    teacher.message->ClientMsg(std::string(kMsgSetVoice), MakeSetVoiceGive(name));
    ASSERT_TRUE(student.message->NextServerMsg(std::string(kMsgVocOk)));
  }

  size_t LogCount(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : h.Log()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  ClassroomHarness h;
  Member teacher, ann, bob;
};

void ExpectRefused(const std::unique_ptr<hx::TmList>& reply) {
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->GetByteByName("RESULT", 1), 0);
  EXPECT_EQ(reply->GetIntegerByName("ERRCODE", 0), hx::kRelayRefusedCode);
  EXPECT_EQ(reply->GetStringByName("MSG", ""), hx::kRelayRefusedText);
}

// ---- The message channel -------------------------------------------------------------------

TEST(MessageRelays, AStudentsPictureReachesNobodyWhileTheTeachersReachesEveryone) {
  Class c;
  const Variant forged = MakePicture(std::vector<uint8_t>(100, 'B'));
  for (int i = 0; i < 3; ++i) ExpectRefused(c.bob.message->BroadcastMsgWait(std::string(kMsgPic), forged));

  const Variant picture = MakePicture(std::vector<uint8_t>(100, 'T'));
  c.teacher.message->BroadcastMsg(std::string(kMsgPic), picture);
  for (Member* m : {&c.ann, &c.bob}) {
    std::optional<ClassroomClient::TUserMsg> got = m->message->NextUserMsg();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->command, "PIC");
    EXPECT_EQ(got->sender, "admin");
    EXPECT_EQ(got->data, picture) << "the first picture to arrive is the teacher's";
  }
  EXPECT_TRUE(c.teacher.message->NoUserMsg());
  EXPECT_EQ(c.LogCount("relay refused: bob from 127.0.0.1 on the message channel, \"PIC\""), 1u)
      << "refusals are logged once a minute per sender";
}

TEST(MessageRelays, AStudentsQuestionReachesTheTeacherAlone) {
  Class c;
  std::unique_ptr<hx::TmList> reply = c.bob.message->BroadcastMsgWait(std::string(kMsgQuestion), Variant("why?"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->GetByteByName("RESULT", 0), 1);
  EXPECT_EQ(reply->GetIntegerByName("COUNTER", -1), 1);
  std::optional<ClassroomClient::TUserMsg> got = c.teacher.message->NextUserMsg();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->command, "QUESTION");
  EXPECT_EQ(got->sender, "bob");
  EXPECT_EQ(got->data, Variant("why?"));

  // Addressed to a classmate, it is not delivered, and said so.
  reply = c.bob.message->BroadcastMsgWait(std::string(kMsgQuestion), Variant("psst"), "ann");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->GetByteByName("RESULT", 1), 0);
  EXPECT_EQ(reply->GetStringByName("MSG", ""), "Can not send messages to following users.\r\nann\r\n");
  // A question that is not text is refused.
  ExpectRefused(c.bob.message->BroadcastMsgWait(std::string(kMsgQuestion), MakeStudentVoice(Samples(1))));
  EXPECT_TRUE(c.ann.message->NoUserMsg());
  EXPECT_TRUE(c.teacher.message->NoUserMsg(10));
}

// ---- The live screen ---------------------------------------------------------------------------

/// A whole live screen of one 16 x 16 tile of one colour.
Variant OneTileScreen(uint8_t colour) {
  TLiveHeader h;
  h.flags = kLiveFlagReset;
  h.session = 1;
  h.sequence = 1;
  h.width = 16;
  h.height = 16;
  h.tileSide = 16;
  h.tileCount = 1;
  std::vector<uint8_t> out;
  WriteLiveHeader(h, out);
  const uint8_t pixel[3] = {colour, colour, colour};
  WriteTileRecord(0, TTileCodec::Solid, pixel, 3, out);
  return Variant::ByteArray(out.data(), out.size());
}

TEST(LiveScreen, OnlyTheTeacherFeedsItAndAStudentCannotRelayIt) {
  Class c;
  c.ann.message->ClientMsg(std::string(kMsgLiveAck), MakeLiveSequence(0));
  // bob's screen is taken by nobody, and relayed as a user message it is
  // refused.
  c.bob.message->ClientMsg(std::string(kMsgLive), OneTileScreen('B'));
  ExpectRefused(c.bob.message->BroadcastMsgWait(std::string(kMsgLiveUpdate), OneTileScreen('B')));
  c.teacher.message->ClientMsg(std::string(kMsgLive), OneTileScreen('T'));
  EXPECT_TRUE(c.teacher.message->NextServerMsg(std::string(kMsgLiveOk)));

  // The first live screen ann gets is the teacher's.
  std::optional<TServerMsg> update = c.ann.message->NextServerMsg(std::string(kMsgLiveUpdate));
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->data.IsByteArray());
  const std::vector<uint8_t> bytes = update->data.Bytes();
  std::string problem;
  std::optional<TLiveFrame> frame = ReadLiveFrame(bytes.data(), bytes.size(), problem);
  ASSERT_TRUE(frame) << problem;
  ASSERT_EQ(frame->tiles.size(), 1u);
  EXPECT_EQ(frame->tiles[0].data[0], 'T');
  EXPECT_TRUE(c.ann.message->NoUserMsg());
  EXPECT_TRUE(c.bob.message->NoServerMsg(std::string(kMsgLiveOk)));
}

TEST(LiveScreen, TheTeacherLearnsOfAFrameTheServerRefused) {
  Class c;
  c.teacher.message->ClientMsg(std::string(kMsgLive), OneTileScreen('T'));
  std::optional<TServerMsg> answer = c.teacher.message->NextServerMsg(std::string(kMsgLiveOk));
  ASSERT_TRUE(answer);
  std::optional<TLiveAnswer> read = ReadLiveAnswer(answer->data);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->refused);
  EXPECT_EQ(read->sequence, 1u);
  // A frame of another size than the running screen, not a new screen: the
  // server cannot take its tiles and says so.
  TLiveHeader h;
  h.sequence = 2;
  h.width = 32;
  h.height = 16;
  h.tileSide = 16;
  std::vector<uint8_t> other;
  WriteLiveHeader(h, other);
  c.teacher.message->ClientMsg(std::string(kMsgLive), Variant::ByteArray(other.data(), other.size()));
  answer = c.teacher.message->NextServerMsg(std::string(kMsgLiveOk));
  ASSERT_TRUE(answer);
  read = ReadLiveAnswer(answer->data);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->refused);
  EXPECT_EQ(read->sequence, 2u);
  // Nothing that can be read at all.
  c.teacher.message->ClientMsg(std::string(kMsgLive), Variant("frame"));
  answer = c.teacher.message->NextServerMsg(std::string(kMsgLiveOk));
  ASSERT_TRUE(answer);
  read = ReadLiveAnswer(answer->data);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->refused);
  EXPECT_EQ(read->sequence, 0u);
}

// Receivers used to outlive a stop of the server, so that a new user at the
// address of an old one inherited its state and was never sent anything.
TEST(LiveScreen, AStopAndStartOfTheServerForgetsEveryReceiver) {
  Class c;
  c.ann.message->ClientMsg(std::string(kMsgLiveAck), MakeLiveSequence(0));
  c.teacher.message->ClientMsg(std::string(kMsgLive), OneTileScreen('T'));
  ASSERT_TRUE(c.ann.message->NextServerMsg(std::string(kMsgLiveUpdate)));
  EXPECT_EQ(c.h.dm->Live().ReceiverCount(), 1u);
  c.h.Stop();
  EXPECT_EQ(c.h.dm->Live().ReceiverCount(), 0u);
  EXPECT_FALSE(c.h.dm->Live().Live());

  c.h.Start("secret");
  auto teacher = c.h.Join("admin", "secret");
  auto carl = c.h.Join("carl", "");
  carl->ClientMsg(std::string(kMsgLiveAck), MakeLiveSequence(0));
  teacher->ClientMsg(std::string(kMsgLive), OneTileScreen('U'));
  std::optional<TServerMsg> update = carl->NextServerMsg(std::string(kMsgLiveUpdate));
  ASSERT_TRUE(update);
  const std::vector<uint8_t> bytes = update->data.Bytes();
  std::string problem;
  std::optional<TLiveFrame> frame = ReadLiveFrame(bytes.data(), bytes.size(), problem);
  ASSERT_TRUE(frame) << problem;
  ASSERT_EQ(frame->tiles.size(), 1u);
  EXPECT_EQ(frame->tiles[0].data[0], 'U');
}

// ---- The audio channel ------------------------------------------------------------------------

TEST(AudioRelays, OnlyTheTeacherAndTheMicrophoneHolderAreHeard) {
  Class c;
  // bob, holding no microphone, speaks as the teacher (with a pointer) and
  // as a student: neither reaches anybody.
  c.bob.audio->BroadcastMsg(std::string(kMsgVoc), MakeTeacherVoice(Samples(0xB0), 100, 100));
  c.bob.audio->BroadcastMsg(std::string(kMsgVoc), MakeStudentVoice(Samples(0xB1)));
  c.teacher.audio->BroadcastMsg(std::string(kMsgVoc), MakeTeacherVoice(Samples(0x70), 5, 6));
  for (Member* m : {&c.ann, &c.bob}) {
    std::optional<ClassroomClient::TUserMsg> got = m->audio->NextUserMsg();
    ASSERT_TRUE(got);
    std::optional<TTeacherVoice> voice = ReadTeacherVoice(got->data);
    ASSERT_TRUE(voice) << "the first block to arrive is the teacher's";
    EXPECT_EQ(voice->samples, Samples(0x70));
    EXPECT_EQ(voice->x, 5);
  }

  // ann gets the microphone: her samples reach the teacher and bob, but she
  // cannot point like the teacher.
  c.GiveMicrophone("ann", c.ann);
  c.ann.audio->BroadcastMsg(std::string(kMsgVoc), MakeTeacherVoice(Samples(0xA0), 1, 1));
  c.bob.audio->BroadcastMsg(std::string(kMsgVoc), MakeStudentVoice(Samples(0xB2)));
  c.ann.audio->BroadcastMsg(std::string(kMsgVoc), MakeStudentVoice(Samples(0xA1)));
  for (Member* m : {&c.teacher, &c.bob}) {
    std::optional<ClassroomClient::TUserMsg> got = m->audio->NextUserMsg();
    ASSERT_TRUE(got);
    EXPECT_EQ(ReadStudentVoice(got->data), Samples(0xA1));
  }

  // Taken back, she is silent again.
  c.teacher.message->ClientMsg(std::string(kMsgSetVoice), MakeSetVoiceTakeBack());
  ASSERT_TRUE(c.ann.message->NextServerMsg(std::string(kMsgVocOk)));
  c.ann.audio->BroadcastMsg(std::string(kMsgVoc), MakeStudentVoice(Samples(0xA2)));
  EXPECT_TRUE(c.teacher.audio->NoUserMsg());
  EXPECT_TRUE(c.bob.audio->NoUserMsg(10));
  EXPECT_EQ(c.LogCount("relay refused: bob from 127.0.0.1 on the audio channel, \"VOC\""), 1u);
  EXPECT_EQ(c.LogCount("relay refused: ann from 127.0.0.1 on the audio channel, \"VOC\""), 1u);
}

TEST(AudioRelays, WidebandFramesFollowTheSameRules) {
  Class c;
  const std::vector<uint8_t> opus = {0x08, 0x01, 0x02};
  // bob, holding no microphone, sends frames: they reach nobody. The
  // teacher's frame that follows is the first to arrive.
  c.bob.audio->BroadcastMsg(std::string(kMsgVocWide), MakeWidebandFrame(1, TPointer{9, 9}, opus));
  c.bob.audio->BroadcastMsg(std::string(kMsgVocWide), MakeWidebandFrame(2, std::nullopt, opus));
  c.teacher.audio->BroadcastMsg(std::string(kMsgVocWide), Variant::ArrayOf({Variant(1), Variant(2)}));
  c.teacher.audio->BroadcastMsg(std::string(kMsgVocWide), MakeWidebandFrame(70, TPointer{5, 6}, opus));
  for (Member* m : {&c.ann, &c.bob}) {
    std::optional<ClassroomClient::TUserMsg> got = m->audio->NextUserMsg();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->command, kMsgVocWide);
    std::optional<TWidebandFrame> frame = ReadWidebandFrame(got->data);
    ASSERT_TRUE(frame) << "the first frame to arrive is the teacher's byte array";
    EXPECT_EQ(frame->sequence, 70u);
    EXPECT_EQ(frame->pointer, (TPointer{5, 6}));
  }

  // ann holds the microphone: her frames reach the teacher and bob.
  c.GiveMicrophone("ann", c.ann);
  c.ann.audio->BroadcastMsg(std::string(kMsgVocWide), Variant("not a frame"));
  c.ann.audio->BroadcastMsg(std::string(kMsgVocWide), MakeWidebandFrame(3, std::nullopt, opus));
  for (Member* m : {&c.teacher, &c.bob}) {
    std::optional<ClassroomClient::TUserMsg> got = m->audio->NextUserMsg();
    ASSERT_TRUE(got);
    std::optional<TWidebandFrame> frame = ReadWidebandFrame(got->data);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->sequence, 3u);
  }
  // A student cannot tell the class that it reads wideband frames.
  ExpectRefused(c.bob.message->BroadcastMsgWait(std::string(kMsgWideband), MakeWidebandNotice()));
  EXPECT_TRUE(c.ann.message->NoUserMsg(10));
}

TEST(AudioRelays, AKickedStudentsVoiceConnectionSpeaksForNobody) {
  Class c;
  c.GiveMicrophone("bob", c.bob);
  c.teacher.message->ClientMsg(std::string(kMsgKick), Variant("bob"));
  ASSERT_TRUE(c.bob.message->WaitClosed());
  ASSERT_TRUE(c.teacher.message->NextServerMsg(std::string(kMsgLogout)));
  c.bob.audio->BroadcastMsg(std::string(kMsgVoc), MakeStudentVoice(Samples(0xB0)));
  EXPECT_TRUE(c.teacher.audio->NoUserMsg());
  EXPECT_TRUE(c.ann.audio->NoUserMsg(10));
}

// ---- Audio keys ----------------------------------------------------------------------------------

TEST(AudioKeys, AKeyWorksOnceFromItsUsersAddressWhileItsUserIsThere) {
  ClassroomHarness h;
  h.Start("secret");
  auto teacher = h.Join("admin", "secret");
  ThxParams params;
  ClassroomClient carl(h.port);
  ASSERT_TRUE(carl.Login("carl", "", &params));
  const std::string key = hx::VarToStr(params.GetValue(std::string(kParamAudioKey), Variant(std::string())));
  EXPECT_TRUE(TAudioKeys::LooksLikeKey(key)) << key;
  std::string lowered = key;
  for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  struct Case {
    const char* what;
    const char* source;
    std::string password;
    bool accepted;
  } cases[] = {
      {"from another user's address", "127.0.0.2", key, false},
      {"a key nobody was given", "127.0.0.1", "0123456789ABCDEF0123456789ABCDEF", false},
      {"in other letters", "127.0.0.1", lowered, false},
      {"by its user", "127.0.0.1", key, true},
      {"a second time", "127.0.0.1", key, false},
      {"no key at all", "127.0.0.1", "", true},
      {"a password that is no key", "127.0.0.2", "any password", true},
  };
  for (const Case& c : cases) {
    ClassroomClient audio(h.audioPort, c.source);
    EXPECT_EQ(audio.Login(h.dm->UID(), c.password), c.accepted) << c.what;
  }

  // A key dies with its user's log-out.
  ClassroomClient dora(h.port);
  ASSERT_TRUE(dora.Login("dora", "", &params));
  const std::string doraKey = hx::VarToStr(params.GetValue(std::string(kParamAudioKey), Variant(std::string())));
  EXPECT_NE(doraKey, key);
  dora.Close();
  ASSERT_TRUE(teacher->NextServerMsg(std::string(kMsgLogout)));
  ClassroomClient late(h.audioPort);
  EXPECT_FALSE(late.Login(h.dm->UID(), doraKey));
  EXPECT_TRUE(h.LogHas("audio refused: 127.0.0.1 (a spent, unknown or foreign audio key)"));
}

// Peers that know no keys: a student alone at its address is tied to it and
// heard with the microphone; a student that shares its address with others
// is tied to nobody and never heard.
TEST(AudioKeys, APeerWithoutAKeyIsTiedByAnAddressOfItsOwn) {
  Class c;
  Member zoe = c.Join("zoe", "", "127.0.0.2", std::string());
  Member eve = c.Join("eve", "", "127.0.0.1", std::string());
  EXPECT_TRUE(c.h.LogHas("audio: 127.0.0.2 without a key, tied to zoe by its address"));
  EXPECT_TRUE(c.h.LogHas("audio: 127.0.0.1 without a key, tied to nobody"));

  c.GiveMicrophone("eve", eve);
  eve.audio->BroadcastMsg(std::string(kMsgVoc), MakeStudentVoice(Samples(0xE0)));
  c.GiveMicrophone("zoe", zoe);
  zoe.audio->BroadcastMsg(std::string(kMsgVoc), MakeStudentVoice(Samples(0x20)));
  for (Member* m : {&c.teacher, &c.ann, &eve}) {
    std::optional<ClassroomClient::TUserMsg> got = m->audio->NextUserMsg();
    ASSERT_TRUE(got);
    EXPECT_EQ(ReadStudentVoice(got->data), Samples(0x20)) << "zoe's block is the first to arrive";
  }
}

// ---- The rules as a table ---------------------------------------------------------------------------

TEST(RelayRules, WhoMaySendWhatOnWhichChannel) {
  using R = TSenderRole;
  const uint32_t text = hx::varString, bytes = hx::varByteArray, array = hx::varArray | hx::varVariant;
  const std::optional<uint8_t> no;
  struct Case {
    TChannel channel;
    R role;
    const char* command;
    std::optional<uint32_t> tag;
    std::optional<uint8_t> flags;  // a byte array's second byte: a wideband frame's flags
    bool accept;
    bool teacherOnly;
  } cases[] = {
      {TChannel::Message, R::Teacher, "PIC", bytes, no, true, false},
      {TChannel::Message, R::Teacher, "ANYTHING", std::nullopt, no, true, false},
      {TChannel::Message, R::Student, "QUESTION", text, no, true, true},
      {TChannel::Message, R::Speaker, "question", text, no, true, true},
      {TChannel::Message, R::Student, "QUESTION", array, no, false, false},
      {TChannel::Message, R::Student, "QUESTION", std::nullopt, no, false, false},
      {TChannel::Message, R::Student, "PIC", bytes, no, false, false},
      {TChannel::Message, R::Speaker, "VOC", bytes, no, false, false},
      {TChannel::Audio, R::Teacher, "VOC", array, no, true, false},
      {TChannel::Audio, R::Teacher, "voc", bytes, no, true, false},
      {TChannel::Audio, R::Teacher, "PIC", bytes, no, false, false},
      {TChannel::Audio, R::Speaker, "VOC", bytes, no, true, false},
      {TChannel::Audio, R::Speaker, "VOC", array, no, false, false},
      {TChannel::Audio, R::Speaker, "QUESTION", text, no, false, false},
      {TChannel::Audio, R::Student, "VOC", bytes, no, false, false},
      {TChannel::Audio, R::Nobody, "VOC", bytes, no, false, false},
      {TChannel::Audio, R::Teacher, "WVOC", bytes, no, true, false},
      {TChannel::Audio, R::Teacher, "wvoc", bytes, no, true, false},
      {TChannel::Audio, R::Teacher, "WVOC", array, no, false, false},
      {TChannel::Audio, R::Teacher, "WVOC", std::nullopt, no, false, false},
      {TChannel::Audio, R::Speaker, "WVOC", bytes, 0x00, true, false},
      {TChannel::Audio, R::Speaker, "WVOC", bytes, kFlagPointer, false, false},
      {TChannel::Audio, R::Speaker, "WVOC", bytes, 0x03, false, false},
      {TChannel::Audio, R::Speaker, "WVOC", bytes, no, false, false},  // shorter than a frame's flags
      {TChannel::Audio, R::Teacher, "WVOC", bytes, kFlagPointer, true, false},
      {TChannel::Audio, R::Speaker, "WVOC", text, no, false, false},
      {TChannel::Audio, R::Student, "WVOC", bytes, no, false, false},
      {TChannel::Audio, R::Nobody, "WVOC", bytes, no, false, false},
      {TChannel::Message, R::Teacher, "WIDEBAND", std::nullopt, no, true, false},
      {TChannel::Message, R::Student, "WIDEBAND", std::nullopt, no, false, false},
      {TChannel::Message, R::Speaker, "WVOC", bytes, no, false, false},
  };
  for (const Case& c : cases) {
    TRelayDecision d = DecideRelay(c.channel, c.role, c.command, c.tag, c.flags);
    EXPECT_EQ(d.accept, c.accept) << c.command << " role " << static_cast<int>(c.role);
    EXPECT_EQ(d.teacherOnly, c.teacherOnly) << c.command;
    EXPECT_EQ(d.reason.empty(), c.accept) << c.command;
  }
}

// Of a relay's payload the rules read its type and, for a byte array, its
// second byte (a wideband frame's flags), in place.
TEST(RelayRules, OfThePayloadOnlyItsTypeAndAFramesFlagsAreRead) {
  const std::vector<uint8_t> opus = {0x08, 0x01, 0x02};
  const uint8_t one[] = {kWidebandVersion};
  const std::optional<uint8_t> no;
  struct Case {
    const char* what;
    std::optional<Variant> data;
    std::optional<uint32_t> tag;
    std::optional<uint8_t> flags;
  } cases[] = {
      {"a frame with a pointer", MakeWidebandFrame(1, TPointer{1, 2}, opus), hx::varByteArray, kFlagPointer},
      {"a frame without", MakeWidebandFrame(2, std::nullopt, opus), hx::varByteArray, 0},
      {"one byte", Variant::ByteArray(one, sizeof one), hx::varByteArray, no},
      {"no bytes", Variant::ByteArray(one, 0), hx::varByteArray, no},
      {"text", Variant("ab"), hx::varString, no},
      {"an array", Variant::ArrayOf({Variant(1), Variant(2)}), hx::varArray | hx::varVariant, no},
      {"no payload", std::nullopt, std::nullopt, no},
  };
  for (const Case& c : cases) {
    hx::TmList message;
    message.AddString("COMMAND", "WVOC");
    if (c.data) message.AddVariant("DATA", *c.data);
    const TRelayPayload payload = ReadRelayPayload(message);
    EXPECT_EQ(payload.tag, c.tag) << c.what;
    EXPECT_EQ(payload.frameFlags, c.flags) << c.what;
  }
}

}  // namespace
}  // namespace lumora::test
