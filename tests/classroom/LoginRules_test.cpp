// The rules of user names and the teacher's reserved name, and how many users
// the class admits: the tables the server decides by.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LoginRules.h"
#include "UserLimits.h"

namespace lumora {
namespace {

// Each case pairs a name with a fragment that the message from UserNameProblem must contain, or
// with null when the name is accepted.
TEST(UserNames, WhatIsAName) {
  std::string accented64;
  // This makes 64 two-byte characters, 128 bytes in all: the name is accepted, while one more "e"
  // is refused, so the limit of 64 counts characters and not bytes.
  for (int i = 0; i < 64; ++i) accented64 += "\xC3\xA9";  // é
  const struct {
    std::string name;
    const char* problem;  // a part of the sentence; null: a name
  } cases[] = {
      {"ann", nullptr},
      {"Ann Smith", nullptr},
      {"anna@school", nullptr},
      {std::string(64, 'n'), nullptr},
      {accented64, nullptr},
      {"", "empty"},
      {std::string(65, 'n'), "longer than 64"},
      {accented64 + "e", "longer than 64"},
      {std::string(2000000, 'x'), "longer than 64"},
      {"ann\r\nadmin", "control character"},
      {"ann\n", "control character"},
      {std::string("a\0b", 3), "control character"},
      {"a\x7F", "control character"},
      {"a\xC2\x85", "control character"},  // U+0085, the next line of C1
      {"ann,bob", "comma"},
      {" ann", "space"},
      {"ann ", "space"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> problem = UserNameProblem(c.name);
    if (c.problem == nullptr) {
      // The name is cut to 80 bytes so that the two-million-byte case does not flood the failure
      // output.
      EXPECT_FALSE(problem) << c.name.substr(0, 80) << ": " << problem.value_or("");
    } else {
      // ASSERT_TRUE returns from the whole test on failure, so the dereference below is reached
      // only when a message exists.
      ASSERT_TRUE(problem) << c.name.substr(0, 80);
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
}

// Letter case is ignored only for ASCII letters: "ädmin" is not the teacher's name, and neither is
// a name with a trailing space or an extra or missing letter.
TEST(UserNames, TheTeachersNameInEveryLetterCase) {
  for (const char* name : {"admin", "Admin", "ADMIN", "aDmIn"}) EXPECT_TRUE(IsTeacherName(name)) << name;
  for (const char* name : {"admin ", "admin2", "adm", "ädmin"}) EXPECT_FALSE(IsTeacherName(name)) << name;
  EXPECT_TRUE(SameUserName("Carol", "cAROL"));
  EXPECT_FALSE(SameUserName("carol", "carol2"));
}

// Each of the server's own refusal codes has non-empty text, while the generic refusal code and an
// unknown code get none.
TEST(UserNames, TheProgramsWordEveryRefusalOfTheServersOwn) {
  for (int32_t code : {kClassFullCode, kAddressFullCode, kBadUserNameCode, kNameInUseCode}) {
    const std::optional<std::string> text = LoginRefusalText(code);
    ASSERT_TRUE(text) << code;
    EXPECT_FALSE(text->empty());
  }
  EXPECT_FALSE(LoginRefusalText(kLoginRefusedCode));
  EXPECT_FALSE(LoginRefusalText(99999));
}

// With limits {3, 2}, three non-teacher users fill the class and two share one address. The
// teacher is left out of both counts, and a teacher logging in is admitted even when the class is
// full.
TEST(UserLimits, WhoIsAdmitted) {
  const TUserLimits limits{3, 2};
  const TPresentUser teacher{"10.0.0.1", true};
  const TPresentUser a1{"10.0.0.2", false}, a2{"10.0.0.2", false}, b{"10.0.0.3", false};
  const struct {
    const char* what;
    std::vector<TPresentUser> present;
    const char* address;
    bool isTeacher;
    TLimitVerdict verdict;
  } cases[] = {
      {"an empty class", {}, "10.0.0.2", false, TLimitVerdict::Admitted},
      {"the address holds one", {teacher, a1}, "10.0.0.2", false, TLimitVerdict::Admitted},
      {"the address is full", {a1, a2}, "10.0.0.2", false, TLimitVerdict::AddressFull},
      {"another address beside a full one", {a1, a2}, "10.0.0.3", false, TLimitVerdict::Admitted},
      {"the teacher does not count", {teacher, a1, b}, "10.0.0.4", false, TLimitVerdict::Admitted},
      {"the teacher's address does not count", {teacher, a1}, "10.0.0.1", false, TLimitVerdict::Admitted},
      {"the class is full", {teacher, a1, a2, b}, "10.0.0.4", false, TLimitVerdict::ClassFull},
      {"the teacher in a full class", {a1, a2, b}, "10.0.0.2", true, TLimitVerdict::Admitted},
  };
  // For example, in "the class is full" the users a1, a2 and b make three non-teachers against a
  // limit of 3, so the verdict is ClassFull. In the line after the loop, an address limit of 0
  // admits any number from one address.
  for (const auto& c : cases) EXPECT_EQ(CheckUserLimits(limits, c.present, c.address, c.isTeacher), c.verdict) << c.what;
  // No limit per address.
  EXPECT_EQ(CheckUserLimits({3, 0}, {a1, a2}, "10.0.0.2", false), TLimitVerdict::Admitted);
}

TEST(UserLimits, RefusalsAreLoggedOnceAMinutePerAddress) {
  TLoginRefusalLog log;
  const auto start = TLoginRefusalLog::Clock::now();
  // This starts at 99 to show that the first call sets skipped to 0.
  uint64_t skipped = 99;
  EXPECT_TRUE(log.ShouldLog("10.0.0.2", skipped, start));
  EXPECT_EQ(skipped, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(log.ShouldLog("10.0.0.2", skipped, start + std::chrono::seconds(i)));
  EXPECT_TRUE(log.ShouldLog("10.0.0.3", skipped, start)) << "each address has its own minute";
  // At 61 seconds the minute has passed, so the next log line reports the five that were held
  // back.
  EXPECT_TRUE(log.ShouldLog("10.0.0.2", skipped, start + std::chrono::seconds(61)));
  EXPECT_EQ(skipped, 5u);
}

}  // namespace
}  // namespace lumora
