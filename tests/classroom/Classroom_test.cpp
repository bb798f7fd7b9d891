// The classroom vocabulary: the run identifier's text, the user-list text, and
// the payload builders and readers, which must refuse every wrong shape that a
// peer may send instead of raising.
#include <gtest/gtest.h>

#include <set>

#include "Classroom.h"
#include "HxStream.h"
#include "HxZCompress.h"
#include "RunIdentifier.h"

namespace lumora {
namespace {

using hx::Variant;

TEST(RunIdentifier, FieldsInOrderAsUpperCaseHex) {
  struct Case {
    TGuid guid;
    const char* text;
  };
  const Case cases[] = {
      {{0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}},
       "0123ABCD456789EFFEDCBA9876543210"},
      {{0, 0, 0, {}}, "00000000000000000000000000000000"},
      {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
      // Small values keep their leading zeros in every field.
      {{0x1, 0x2, 0x3, {0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xA, 0xB}}, "0000000100020003040506070809" "0A0B"},
  };
  for (const Case& c : cases) EXPECT_EQ(GuidToRunIdentifier(c.guid), c.text);
}

TEST(RunIdentifier, NewOnesAreRandomVersionFourGuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    TGuid guid = NewGuid();
    EXPECT_EQ(guid.Data3 >> 12, 4);                 // version 4
    EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80);          // RFC 4122 variant
    std::string id = GuidToRunIdentifier(guid);
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_NE(NewRunIdentifier(), NewRunIdentifier());
}

TEST(UserList, JoinEndsEveryNameAndSplitReadsItBack) {
  EXPECT_EQ(JoinUserList({}), "");
  EXPECT_EQ(JoinUserList({"ann", "bob"}), "ann\r\nbob\r\n");
  EXPECT_EQ(SplitUserList("ann\r\nbob\r\n"), (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(SplitUserList("ann\nbob"), (std::vector<std::string>{"ann", "bob"}));
  EXPECT_TRUE(SplitUserList("").empty());
}

TEST(SetVoice, BuildersAndReader) {
  std::optional<TSetVoice> give = ReadSetVoice(MakeSetVoiceGive("ann"));
  ASSERT_TRUE(give);
  EXPECT_EQ(give->userName, "ann");
  EXPECT_EQ(give->flag, Variant(true));

  std::optional<TSetVoice> back = ReadSetVoice(MakeSetVoiceTakeBack());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->userName, "");
  EXPECT_EQ(back->flag, Variant(false));

  // Wrong shapes from a peer are refused, not raised.
  const Variant refused[] = {
      Variant::Null(),
      Variant(),
      Variant("ann"),
      Variant::ArrayOf({Variant("ann")}),                         // no flag
      Variant::ArrayOf({Variant::Null(), Variant(true)}),        // no name
      Variant::ArrayOf({Variant::ArrayOf({}), Variant(true)}),   // name is an array
      Variant::ByteArray(std::vector<uint8_t>{1, 2}),
      Variant::Array(hx::varVariant, 5, {Variant("ann"), Variant(true)}),  // element 0 missing
  };
  for (const Variant& payload : refused) EXPECT_FALSE(ReadSetVoice(payload)) << payload.Debug();
}

TEST(Payloads, TextQuestionAndVoiceReaders) {
  EXPECT_EQ(ReadText(Variant("bob")), "bob");
  EXPECT_EQ(ReadText(Variant(int32_t{7})), "7");
  EXPECT_FALSE(ReadText(Variant::Null()));
  EXPECT_FALSE(ReadText(Variant()));
  EXPECT_FALSE(ReadText(Variant::ArrayOf({Variant("bob")})));

  std::optional<TQuestion> q = ReadQuestionForward(MakeQuestionForward("ann", Variant("why?")));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->userName, "ann");
  EXPECT_EQ(q->question, Variant("why?"));
  EXPECT_FALSE(ReadQuestionForward(Variant("why?")));

  std::optional<TTeacherVoice> v = ReadTeacherVoice(MakeTeacherVoice({1, 2, 3}, kNoPointer, kNoPointer));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->samples, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(v->x, -1);  // pointing off still carries the pair
  EXPECT_EQ(v->y, -1);
  EXPECT_EQ(MakeTeacherVoice({}, 10, 20).ElementCount(), 3);
  EXPECT_FALSE(ReadTeacherVoice(MakeStudentVoice({1, 2})));
  EXPECT_FALSE(ReadTeacherVoice(Variant::ArrayOf({Variant("x"), Variant(1), Variant(2)})));

  EXPECT_EQ(ReadStudentVoice(MakeStudentVoice({9, 8})), (std::vector<uint8_t>{9, 8}));
  EXPECT_FALSE(ReadStudentVoice(MakeTeacherVoice({1}, 0, 0)));
}

std::vector<uint8_t> SmallBmp() {
  std::vector<uint8_t> bmp(54 + 4 * 4 * 3, 0x7F);
  bmp[0] = 'B';
  bmp[1] = 'M';
  return bmp;
}

TEST(Picture, RoundTripIsAZlibStreamAtTheDefaultLevel) {
  const std::vector<uint8_t> bmp = SmallBmp();
  Variant payload = MakePicture(bmp);
  ASSERT_TRUE(payload.IsByteArray());
  // A zlib header (RFC 1950): deflate, and the level field of the default level.
  ASSERT_GE(payload.Bytes().size(), 2u);
  EXPECT_EQ(payload.Bytes()[0], 0x78);
  EXPECT_EQ(payload.Bytes()[1], 0x9C);
  EXPECT_EQ(ReadPicture(payload), bmp);
}

TEST(Picture, ReaderRefusesWhatIsNotASmallBmp) {
  // A stream that inflates beyond the limit is refused before it is all expanded.
  std::vector<uint8_t> big = SmallBmp();
  big.resize(1 << 20, 0);
  EXPECT_FALSE(ReadPicture(MakePicture(big), 4096));
  EXPECT_TRUE(ReadPicture(MakePicture(big), 1 << 20));

  std::vector<uint8_t> notBmp(100, 'x');
  EXPECT_FALSE(ReadPicture(MakePicture(notBmp)));
  EXPECT_FALSE(ReadPicture(Variant::ByteArray(std::vector<uint8_t>{1, 2, 3, 4})));  // not zlib
  EXPECT_FALSE(ReadPicture(Variant::Null()));
  EXPECT_FALSE(ReadPicture(Variant("BM")));
}

}  // namespace
}  // namespace lumora
