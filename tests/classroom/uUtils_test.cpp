// The server's helpers: accounts lookup and the accounts file, comparison of
// secrets, log-line text and generated passwords.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "ClassroomHarness.h"
#include "HxException.h"
#include "uUtils.h"

namespace lumora {
namespace {

TEST(AccountPassword, NamesIgnoreCaseFirstLineWinsPasswordIsTheRest) {
  const std::vector<std::string> lines = {
      "ANN=Secret",  "ann=second",   // the first matching line wins
      "bob",                         // no "=": never matches
      "carl=a=b",                    // the password is everything after the first "="
      "=nameless",   "dora=",
  };
  struct Case {
    const char* name;
    const char* password;
  };
  const Case cases[] = {
      {"ann", "Secret"}, {"Ann", "Secret"}, {"bob", ""},  {"carl", "a=b"},
      {"", "nameless"},  {"dora", ""},      {"eve", ""},  // unknown names have the empty password
  };
  for (const Case& c : cases) EXPECT_EQ(AccountPassword(lines, c.name), c.password) << c.name;
  EXPECT_EQ(FindAccount(lines, "dora"), "");  // listed with an empty password
  EXPECT_EQ(FindAccount(lines, "eve"), std::nullopt);  // not listed at all
}

TEST(AccountsFile, LinesMissingFileAndRefusals) {
  test::ScratchDir dir;
  std::vector<std::string> lines = {"kept=1"};
  EXPECT_FALSE(LoadAccountsFile(dir.File("usernames.txt"), lines));
  EXPECT_EQ(lines, std::vector<std::string>{"kept=1"});  // a missing file leaves them alone

  dir.Write("usernames.txt", "ann=pw\r\nbob=x\nlast=y");
  ASSERT_TRUE(LoadAccountsFile(dir.File("usernames.txt"), lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"ann=pw", "bob=x", "last=y"}));

  // A folder in its place, or a file too large to be an accounts list, is an error.
  std::filesystem::create_directory(dir.File("folder.txt"));
  EXPECT_THROW(LoadAccountsFile(dir.File("folder.txt"), lines), hx::Exception);
  std::filesystem::resize_file(dir.File("usernames.txt"), kMaxAccountsFileBytes + 1);
  EXPECT_THROW(LoadAccountsFile(dir.File("usernames.txt"), lines), hx::Exception);
}

// Lines that cannot be an account are named by number and left out; the
// others are used as they are.
TEST(AccountsFile, BadLinesAreReportedByNumberAndNotUsed) {
  const std::vector<std::string> lines = {
      "ann=pw",                          // 1 used
      "",                                // 2 blank: passed over in silence
      "just a name",                     // 3 no "="
      std::string(65, 'n') + "=x",       // 4 too long
      "tab\tname=x",                     // 5 control character
      "ann,bob=x",                       // 6 comma
      "=nameless",                       // 7 empty name
      "ADMIN=x",                         // 8 the teacher's name
      "Ann=other",                       // 9 listed on line 1
      "dora=",                           // 10 used, empty password
  };
  std::vector<TAccountProblem> problems;
  EXPECT_EQ(ReviewAccounts(lines, problems), (std::vector<std::string>{"ann=pw", "dora="}));
  const std::vector<std::pair<size_t, std::string>> expected = {
      {3, "name=password"}, {4, "longer than 64"}, {5, "control character"}, {6, "comma"},
      {7, "empty"},         {8, "teacher's name"}, {9, "line 1 already"},
  };
  ASSERT_EQ(problems.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(problems[i].line, expected[i].first);
    EXPECT_NE(problems[i].problem.find(expected[i].second), std::string::npos) << problems[i].problem;
  }
}

TEST(ConstantTimeEquals, EqualOnlyForTheSameBytes) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "Secret"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secret1"));
  EXPECT_FALSE(ConstantTimeEquals("", "x"));
  EXPECT_FALSE(ConstantTimeEquals(std::string("a\0b", 3), "a"));
}

TEST(LogSafe, OneLineWhateverAPeerSends) {
  EXPECT_EQ(LogSafe("ann"), "ann");
  EXPECT_EQ(LogSafe("evil\nlogin: admin"), "evil?login: admin");
  EXPECT_EQ(LogSafe(std::string(1000, 'x')).size(), 203u);
}

TEST(RandomPassword, LengthAlphabetAndVariety) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string pw = RandomPassword(12);
    ASSERT_EQ(pw.size(), 12u);
    for (char c : pw) EXPECT_EQ(std::string("0O1lI").find(c), std::string::npos) << pw;
    seen.insert(pw);
  }
  EXPECT_EQ(seen.size(), 20u);
}


// Where the server keeps its files without --dir: beside a program run from
// a build folder; in the state folder of an installed one (the service's
// STATE_DIRECTORY first, which only a service manager sets).
TEST(ServerFolder, StateFolderWhenInstalledProgramFolderElsewhere) {
  struct Case {
    const char* what;
    std::string program;
    const char* state;
    const char* xdgState;
    const char* home;
    std::string expected;
  };
  const std::string bin = "/usr/bin";
  const std::vector<Case> cases = {
      {"a build folder", "/src/build/server/", nullptr, "/home/t/.st", "/home/t", "/src/build/server/"},
      {"installed, XDG_STATE_HOME", "/usr/bin/", nullptr, "/home/t/.st/", "/home/t", "/home/t/.st/lumora"},
      {"installed, HOME", "/usr/bin/", nullptr, nullptr, "/home/t", "/home/t/.local/state/lumora"},
      {"installed, relative XDG_STATE_HOME ignored", "/usr/bin/", nullptr, "st", "/home/t", "/home/t/.local/state/lumora"},
      {"installed, nothing to go by", "/usr/bin/", nullptr, nullptr, nullptr, "/usr/bin/"},
      {"the service", "/usr/bin/", "/var/lib/lumora", "/x", "/y", "/var/lib/lumora"},
      {"the service, several folders", "/usr/bin/", "/var/lib/lumora:/var/lib/other", nullptr, nullptr, "/var/lib/lumora"},
      {"the service's folder wins anywhere", "/src/build/server/", "/var/lib/lumora", nullptr, nullptr, "/var/lib/lumora"},
      {"a relative STATE_DIRECTORY is ignored", "/src/build/server/", "lumora", nullptr, nullptr, "/src/build/server/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChooseServerFolder(c.program, bin, c.state, c.xdgState, c.home), c.expected) << c.what;
}

}  // namespace
}  // namespace lumora
