// Questions to the teacher: how their characters are counted and cut, what
// counts as a question, the refusal's payload, and the server's gate that
// refuses what is too long, drops what comes too often and logs it once a
// minute per student.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "QuestionGate.h"
#include "Questions.h"

namespace lumora {
namespace {

using hx::Variant;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Questions, CharactersAreCountedAsAPersonReadsThem) {
  struct Case {
    const char* what;
    std::string text;
    size_t chars;
  } cases[] = {
      {"empty", "", 0},
      {"plain", "why?", 4},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3},
      {"a byte that begins nothing", "a\xFF" "b", 3},
      {"a lone continuation byte", "\x80\x80", 2},
      {"a sequence cut short", "\xE2\x82", 2},
      {"an overlong form", "\xC0\xAF", 2},
      {"an encoded surrogate", "\xED\xA0\x80", 3},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 4},
  };
  for (const Case& c : cases) EXPECT_EQ(CountCharacters(c.text), c.chars) << c.what;

  EXPECT_EQ(CountCharacters(std::u16string(u"why?")), 4u);
  EXPECT_EQ(CountCharacters(std::u16string(u"a\U0001F600b")), 3u) << "a surrogate pair is one";
  EXPECT_EQ(CountCharacters(std::u16string(1, char16_t{0xD800})), 1u) << "a lone surrogate is one";
}

TEST(Questions, AnOverlongLineIsCutAtACharacterBoundary) {
  std::string text = "a\xC3\xA9\xE2\x82\xAC" "b";
  EXPECT_FALSE(CutToCharacters(text, 4));
  EXPECT_TRUE(CutToCharacters(text, 3));
  EXPECT_EQ(text, "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_TRUE(CutToCharacters(text, 2));
  EXPECT_EQ(text, "a\xC3\xA9");
  std::string bytes(10, '\xFF');
  EXPECT_TRUE(CutToCharacters(bytes, 4));
  EXPECT_EQ(bytes.size(), 4u);
}

TEST(Questions, AQuestionIsTextOfAnyStringTypeOrAScalarThatReadsAsText) {
  const uint8_t bytes[] = {'h', 'i'};
  struct Case {
    const char* what;
    Variant payload;
    std::optional<size_t> length;
  } cases[] = {
      {"a string", Variant("why?"), 4},
      {"a wide string", Variant(std::u16string(u"wh\U0001F600?")), 4},
      {"a wide string argument", Variant::StrArg(u"why"), 3},
      {"a number", Variant(int32_t{12345}), 5},
      {"a byte array", Variant::ByteArray(bytes, sizeof bytes), std::nullopt},
      {"an array", Variant::ArrayOf({Variant("why?")}), std::nullopt},
      {"null", Variant::Null(), std::nullopt},
      {"empty", Variant(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(QuestionLength(c.payload), c.length) << c.what;
}

TEST(Questions, TheRefusalNamesTheLimit) {
  EXPECT_EQ(ReadQuestionRefusal(MakeQuestionRefusal()), kMaxQuestionChars);
  EXPECT_EQ(ReadQuestionRefusal(MakeQuestionRefusal(80)), 80u);
  for (const Variant& bad : {Variant::Null(), Variant("2000"), Variant(int32_t{0}), Variant(int32_t{-5}),
                             Variant::ArrayOf({Variant(1)})})
    EXPECT_FALSE(ReadQuestionRefusal(bad)) << bad.Debug();
}

TEST(Questions, APaceLetsAFewThroughInAnyWindow) {
  const auto t0 = TQuestionPace::Clock::now();
  TQuestionPace pace(3, seconds(10));
  EXPECT_TRUE(pace.Take(t0));
  EXPECT_TRUE(pace.Take(t0 + seconds(4)));
  EXPECT_TRUE(pace.Take(t0 + seconds(5)));
  EXPECT_FALSE(pace.Take(t0 + seconds(6)));
  EXPECT_FALSE(pace.Take(t0 + milliseconds(9999)));
  EXPECT_TRUE(pace.Take(t0 + seconds(10))) << "the first has left the window";
  EXPECT_FALSE(pace.Take(t0 + seconds(11)));
  EXPECT_TRUE(pace.Take(t0 + seconds(14)));
}

// One student's questions in order, with the gate's verdict and the log line
// it asks for: the first refusal at once, later ones counted into the next
// line, which is due a minute after the last.
TEST(QuestionGate, RefusesTooLongDropsTooManyAndLogsOnceAMinutePerStudent) {
  using V = TQuestionGate::TVerdict;
  using D = TQuestionGate::TDropped;
  const std::optional<size_t> notText;
  struct Step {
    const char* student;
    std::optional<size_t> length;
    int atMillis;
    V verdict;
    std::optional<D> report;
  } steps[] = {
      {"bob", 10, 0, V::Pass, std::nullopt},
      {"bob", kMaxQuestionChars + 1, 0, V::TooLong, D{1, 0, 0}},
      {"bob", kMaxQuestionChars, 0, V::Pass, std::nullopt},
      {"bob", notText, 100, V::NotText, std::nullopt},
      {"bob", 1, 200, V::Pass, std::nullopt},
      {"bob", 1, 300, V::Pass, std::nullopt},
      {"bob", 1, 400, V::Pass, std::nullopt},
      {"bob", 1, 500, V::TooMany, std::nullopt},
      {"BOB", 1, 600, V::TooMany, std::nullopt},  // the same student, whatever the letter case
      {"ann", 1, 700, V::Pass, std::nullopt},     // another student has a pace of her own
      {"ann", kMaxQuestionChars + 5, 800, V::TooLong, D{1, 0, 0}},
      {"bob", 1, 10000, V::Pass, std::nullopt},  // the first two left the window
      {"bob", 1, 10000, V::Pass, std::nullopt},
      {"bob", 1, 10000, V::TooMany, std::nullopt},
      {"bob", kMaxQuestionChars + 1, 60000, V::TooLong, D{1, 1, 3}},
      {"bob", notText, 60001, V::NotText, std::nullopt},
      {"bob", 1, 60002, V::Pass, std::nullopt},
  };
  TQuestionGate gate;
  const auto t0 = TQuestionGate::Clock::now();
  int index = 0;
  for (const Step& s : steps) {
    const TQuestionGate::TDecision d = gate.Admit(s.student, s.length, t0 + milliseconds(s.atMillis));
    EXPECT_EQ(d.verdict, s.verdict) << "step " << index;
    EXPECT_EQ(d.report, s.report) << "step " << index;
    ++index;
  }
  EXPECT_EQ(gate.Size(), 2u);
}

}  // namespace
}  // namespace lumora
