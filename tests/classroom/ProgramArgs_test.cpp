// The command line and the settings folder of the console and the student
// program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ProgramArgs.h"
#include "classroom/ScratchDir.h"
#include "Stowbox.h"

namespace lumora::test {
namespace {

// The good cases are parsed and checked field by field. The bad ones must throw, and
// ReadProgramArgs turns the outcome into an exit code.
TEST(ProgramArgs, TheFolderAndHelpAreReadAndAnythingElseIsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    bool help;
    // This defaults to empty, so cases that do not name --forget-server expect no server to
    // forget.
    std::string forget = "";
  };
  const Case good[] = {
      {{}, "", false},
      {{"--dir", "/tmp/class"}, "/tmp/class", false},
      {{"--dir=/tmp/class"}, "/tmp/class", false},
      {{"--help"}, "", true},
      {{"-h", "--dir", "x"}, "x", true},
      {{"--forget-server", "Lab-PC"}, "", false, "Lab-PC"},
      {{"--dir", "d", "--forget-server=10.0.0.5"}, "d", false, "10.0.0.5"},
  };
  for (const Case& c : good) {
    TProgramArgs parsed = ParseProgramArgs(c.args);
    EXPECT_EQ(parsed.dir, c.dir);
    EXPECT_EQ(parsed.help, c.help);
    EXPECT_EQ(parsed.forgetServer, c.forget);
    // The quick check must agree with the full parse about --forget-server.
    EXPECT_EQ(AsksToForgetServer(c.args), !c.forget.empty());
  }
  // A missing value, an empty value (after "=" or as a separate argument), an unknown option and a
  // bare word are each refused.
  const std::vector<std::string> bad[] = {{"--dir"},           {"--dir="},           {"--verbose"}, {"class"},
                                          {"--forget-server"}, {"--forget-server="}, {"--forget-server", ""}};
  for (const auto& args : bad) EXPECT_THROW(ParseProgramArgs(args), std::invalid_argument) << args[0];

  TProgramArgs parsed;
  // The result is 2 for bad arguments and 0 for help; nullopt means carry on with parsed filled
  // in.
  EXPECT_EQ(ReadProgramArgs({"--nonsense"}, "lmstudent", "usage\n", parsed), std::optional<int>(2));
  EXPECT_EQ(ReadProgramArgs({"--help"}, "lmstudent", "usage\n", parsed), std::optional<int>(0));
  EXPECT_EQ(ReadProgramArgs({"--dir", "d"}, "lmstudent", "usage\n", parsed), std::nullopt);
  EXPECT_EQ(parsed.dir, "d");
}

TEST(ProgramArgs, TheSettingsLiveInTheUsersConfigurationFolder) {
  const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
  // The value is copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string savedConfig = oldConfig != nullptr ? oldConfig : "";
  ::setenv("XDG_CONFIG_HOME", "/home/t/.cfg", 1);
  EXPECT_EQ(DefaultSettingsFolder(), "/home/t/.cfg/lumora");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not an absolute path: ignored
  const char* home = std::getenv("HOME");
  EXPECT_EQ(DefaultSettingsFolder(),
            home != nullptr && home[0] != '\0' ? std::string(home) + "/.config/lumora" : "./lumora");
  // The original environment is restored so that later tests see it unchanged.
  if (oldConfig != nullptr)
    ::setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");

  EXPECT_EQ(SettingsFile("", "lmstudent.vfg"), "lmstudent.vfg");
  EXPECT_EQ(SettingsFile("/a/b", "lmstudent.vfg"), "/a/b/lmstudent.vfg");
  // A trailing slash on the folder does not produce a doubled separator.
  EXPECT_EQ(SettingsFile("/a/b/", "lmstudent.vfg"), "/a/b/lmstudent.vfg");
}

TEST(ProgramArgs, TheFolderIsMadePrivateAndTheFileOpenedThere) {
  ScratchDir dir;
  const std::string folder = dir.Path() + "/one/two";
  EnsureFolder(folder);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Masking with 0777 drops the file-type bits, leaving owner-only permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EnsureFolder(folder);  // again: nothing to do

  hx::TStowbox box;
  OpenSettings(box, folder, "lmstudent.vfg");
  EXPECT_TRUE(box.IsOpen());
  EXPECT_TRUE(std::filesystem::exists(folder + "/lmstudent.vfg"));
  box.Close();

  dir.Write("plain", "not a folder");
  // A plain file already at the path is an error, not a folder.
  EXPECT_THROW(EnsureFolder(dir.Path() + "/plain"), std::runtime_error);
  dir.Write("damaged.vfg", "this is no settings container");
  hx::TStowbox damaged;
  try {
    OpenSettings(damaged, dir.Path(), "damaged.vfg");
    ADD_FAILURE() << "a damaged file opened";
  } catch (const std::exception& e) {
    // rfind with position 0 checks that the message begins with the file's full path followed by
    // ": ".
    EXPECT_EQ(std::string(e.what()).rfind(dir.Path() + "/damaged.vfg: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace lumora::test
