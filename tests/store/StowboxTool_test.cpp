// The stowbox program, run as administrators run it: list, get, set (also from
// standard input) and check, their output, and their errors and exit codes.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "HxVariant.h"
#include "Stowbox.h"
#include "StowboxTestUtil.h"

#ifndef STOWBOX_TOOL
#error "STOWBOX_TOOL must name the built stowbox program"
#endif

namespace {

using namespace stowbox_test;

// Holds the tool's exit code, or -1 when the shell did not exit normally, and everything it wrote
// to standard output and standard error.
struct Result {
  int status = -1;
  std::string out, err;
};

// Wraps an argument in single quotes for the shell. Each embedded quote becomes '\'' (close,
// escaped quote, reopen), so it's becomes 'it'\''s'.
std::string Quote(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Each test gets its own temporary folder. The container file inside it does not exist until a
// command or ConsoleSettings creates it.
class StowboxToolTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string file = dir.File("lmadmin.vfg");

  // Runs the tool through the shell, since std::system offers no pipes. Input is fed from a file,
  // and output and errors are redirected to files in the folder, then read back. Each call
  // overwrites the previous run's three files.
  Result Run(const std::vector<std::string>& args, const std::string& input = "") {
    WriteFile(dir.File("stdin"), Bytes(input.begin(), input.end()));
    std::string command = Quote(STOWBOX_TOOL);
    for (const auto& arg : args) command += " " + Quote(arg);
    command += " <" + Quote(dir.File("stdin")) + " >" + Quote(dir.File("stdout")) + " 2>" + Quote(dir.File("stderr"));
    int rc = std::system(command.c_str());
    Result r;
    // On POSIX std::system returns a wait status, so the exit code is taken only when the process
    // exited normally; a signal gives -1.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    Bytes out = ReadFile(dir.File("stdout")), err = ReadFile(dir.File("stderr"));
    r.out.assign(out.begin(), out.end());
    r.err.assign(err.begin(), err.end());
    return r;
  }

  // Fills the file the way the console does.
  void ConsoleSettings() {
    // Keeps the default settings, AutoFlush included. The last value is written compressed so that
    // the listing has one entry flagged as compressed.
    hx::TStowbox store;
    store.SetFileName(file);
    store.Open(false);
    store.WriteValue("CONNECT", hx::Variant::ArrayOf({"10.0.0.1", "admin", "pw"}), false);
    store.WriteValue("SCRFULL", true, false);
    const int32_t rect[4] = {0, 0, 800, 600};
    store.WriteBuffer("SCRRECT", rect, 16, false);
    store.WriteValue("packed", std::string(400, 'p'), true);
  }
};

TEST_F(StowboxToolTest, SetThenGetAndTheComponentAgrees) {
  Result set = Run({"set", file, "password", "s3cret"});
  EXPECT_EQ(set.status, 0) << set.err;
  // Keys ignore case, so the upper-case get finds the value set under the lower-case key.
  EXPECT_EQ(Run({"get", file, "PASSWORD"}).out, "s3cret\n");

  // From standard input, one trailing line end dropped; the value never
  // appears on the command line.
  EXPECT_EQ(Run({"set", file, "password", "--stdin"}, "from stdin\n").status, 0);
  hx::TStowbox store;
  store.SetFileName(file);
  store.Open(false);
  hx::Variant v = store.ReadValue("password", "");
  EXPECT_EQ(v.Type(), hx::varString);
  EXPECT_EQ(v.AsString(), "from stdin");
  store.Close(false);

  // --raw: the stored variant bytes as they are.
  Result raw = Run({"get", "--raw", file, "password"});
  // The bytes are the single-byte string tag 0x100 and the length 10 of "from stdin", both
  // little-endian, then the text, with no line end added.
  EXPECT_EQ(raw.out, std::string("\x00\x01\x00\x00\x0a\x00\x00\x00", 8) + "from stdin");
}

TEST_F(StowboxToolTest, SetCreatesAnOwnerOnlyFile) {
  // Only the owner read and write bits may be set; group and others get nothing.
  ASSERT_EQ(Run({"set", file, "k", "v"}).status, 0);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(StowboxToolTest, ListShowsSizesFlagsAndValues) {
  ConsoleSettings();
  Result r = Run({"list", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("CONNECT\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"10.0.0.1\""), std::string::npos) << r.out;
  // Columns are tab-separated: key, stored size, whether it is compressed, then a description of
  // the value. The Boolean takes 5 stored bytes.
  EXPECT_NE(r.out.find("SCRFULL\t5\tno\tBoolean True"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SCRRECT\t16\tno\t16 raw bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("packed\t"), std::string::npos);
  // Only packed was written compressed, so this yes can only be its flag.
  EXPECT_NE(r.out.find("\tyes\t"), std::string::npos) << r.out;
}

TEST_F(StowboxToolTest, GetShowsRawBuffersAsHex) {
  ConsoleSettings();
  // A raw buffer prints as the hex of its bytes. The rectangle 0, 0, 800, 600 is stored as
  // little-endian 32-bit numbers, so 800 = 0x320 gives 20030000 and 600 = 0x258 gives 58020000.
  // The compressed string prints as plain text.
  EXPECT_EQ(Run({"get", file, "SCRRECT"}).out, "000000000000000020030000" "58020000\n");
  EXPECT_EQ(Run({"get", file, "packed"}).out, std::string(400, 'p') + "\n");
}

TEST_F(StowboxToolTest, ControlCharactersAreEscapedInListings) {
  // The key and value carry ESC-led terminal sequences and a BEL. The listing must contain no ESC
  // byte and show it as \x1B instead.
  ASSERT_EQ(Run({"set", file, "k\x1b[2J", "v\x1b]0;x\x07"}).status, 0);
  Result r = Run({"list", file});
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_NE(r.out.find("k\\x1B[2J"), std::string::npos) << r.out;
}

TEST_F(StowboxToolTest, CheckPassesASoundFileAndReportsDamage) {
  ConsoleSettings();
  Result ok = Run({"check", file});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // ConsoleSettings wrote four keys: CONNECT, SCRFULL, SCRRECT and packed.
  EXPECT_NE(ok.out.find("4 entries"), std::string::npos) << ok.out;

  Bytes b = ReadFile(file);
  // The first entry starts at 356, right behind the header, and its Next field sits 4 bytes into
  // the entry.
  PutI32(b, 356 + 4, 356);  // the first entry links to itself
  WriteFile(file, b);
  Result bad = Run({"check", file});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Damaged container file"), std::string::npos) << bad.err;
  // The damaged chain stops list as well as check.
  EXPECT_EQ(Run({"list", file}).status, 1);
}

TEST_F(StowboxToolTest, ErrorsAreOneLineAndNonZero) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string words;  // expected in the error output
  };
  // Creates 500 bytes that do not start with the container signature.
  WriteFile(dir.File("junk"), Bytes(500, 'j'));
  ASSERT_EQ(Run({"set", file, "k", "v"}).status, 0);
  const Case cases[] = {
      {{"get", file, "absent"}, 1, "no key \"absent\""},
      {{"list", dir.File("missing.vfg")}, 1, "Can not find/create"},
      {{"check", dir.File("junk")}, 1, "Invalid file type"},
      {{"set", dir.File("junk"), "k", "v"}, 1, "Invalid file type"},
      {{}, 2, "usage"},
      {{"list"}, 2, "usage"},
      {{"set", file, "k"}, 2, "usage"},
      {{"list", "--raw", file}, 2, "usage"},
      {{"frobnicate", file}, 2, "usage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args[0]);
    Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    // Errors with exit code 1 must fit on one line; usage errors with exit code 2 may print more.
    if (c.status == 1) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  // list must not create a missing file, and set must not overwrite a file of the wrong type.
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing.vfg")));
  EXPECT_EQ(ReadFile(dir.File("junk")), Bytes(500, 'j'));
}

}  // namespace
