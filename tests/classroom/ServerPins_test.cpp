// The pinned class servers: one pin per host in the user's file (written
// whole and atomically, mode 0600, other lines kept), the system-wide file
// whose pins win and cannot be forgotten, files that cannot be read, the
// message about a changed certificate and the --forget-server command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "HxTlsIdentity.h"
#include "ServerPins.h"
#include "classroom/ScratchDir.h"

namespace lumora::test {
namespace {

const std::string kA = std::string(32, 'A') + std::string(32, '1');
const std::string kB = std::string(32, 'B') + std::string(32, '2');
const std::string kC = std::string(32, 'C') + std::string(32, '3');

std::string Read(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PinsTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  TServerPins pins{dir.File("known_servers"), dir.File("system")};
};

TEST_F(PinsTest, OnePinPerHostAsTypedWithoutRegardToCase) {
  EXPECT_FALSE(pins.Find("teacher-pc"));
  pins.Pin("Teacher-PC", hx::FormatFingerprint(kA));  // any notation is taken
  pins.Pin("10.0.0.5", kB);
  ASSERT_TRUE(pins.Find("teacher-pc"));
  EXPECT_EQ(pins.Find("TEACHER-pc")->fingerprint, kA);
  EXPECT_FALSE(pins.Find("teacher-pc")->systemWide);
  EXPECT_EQ(pins.Find("10.0.0.5")->fingerprint, kB);
  EXPECT_FALSE(pins.Find("10.0.0.50")) << "an address is not a prefix";
  EXPECT_FALSE(pins.Find("teacher-pc.local")) << "the host as typed, not resolved";

  // A new pin replaces the host's line; the file keeps one line per host.
  pins.Pin("teacher-pc", kC);
  EXPECT_EQ(pins.Find("Teacher-PC")->fingerprint, kC);
  const std::string text = Read(dir.File("known_servers"));
  EXPECT_EQ(text.find(kA), std::string::npos);
  EXPECT_NE(text.find("teacher-pc " + kC + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("10.0.0.5 " + kB + "\n"), std::string::npos) << text;

  struct stat st {};
  ASSERT_EQ(::stat(dir.File("known_servers").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Written beside and renamed: nothing else is left in the folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
  EXPECT_EQ(entries, 1);

  EXPECT_TRUE(pins.Forget("TEACHER-PC"));
  EXPECT_FALSE(pins.Find("teacher-pc"));
  EXPECT_FALSE(pins.Forget("teacher-pc")) << "forgotten once";
  EXPECT_EQ(pins.Find("10.0.0.5")->fingerprint, kB) << "the other host stays";
}

TEST_F(PinsTest, LinesThatAreNotPinsAreKeptAndSkipped) {
  dir.Write("known_servers", "# my servers\n\n  lab-server   " + kA + "\r\nbroken-line\nshort " + kA.substr(1) +
                                 "\ngrouped\t" + hx::FormatFingerprint(kB) + "\n# end\n");
  EXPECT_EQ(pins.Find("lab-server")->fingerprint, kA) << "blanks and a CR LF end are allowed";
  EXPECT_EQ(pins.Find("grouped")->fingerprint, kB) << "as the server shows it";
  EXPECT_FALSE(pins.Find("broken-line"));
  EXPECT_FALSE(pins.Find("short")) << "63 digits are not a fingerprint";
  EXPECT_FALSE(pins.Find("#"));
  pins.Pin("other", kB);
  const std::string text = Read(dir.File("known_servers"));
  for (const char* kept : {"# my servers\n", "broken-line\n", "# end\n", "lab-server"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept;
}

TEST_F(PinsTest, TheSystemWideFileWinsAndCannotBeForgotten) {
  dir.Write("system", "Lab-Server " + kA + "\n");
  pins.Pin("lab-server", kB);
  ASSERT_TRUE(pins.Find("LAB-SERVER"));
  EXPECT_EQ(pins.Find("lab-server")->fingerprint, kA);
  EXPECT_TRUE(pins.Find("lab-server")->systemWide);

  std::ostringstream out, err;
  EXPECT_EQ(ForgetServer(pins, "lab-server", "lmstudent", out, err), 0);
  EXPECT_EQ(out.str(), "lmstudent: forgot the pinned certificate of lab-server (" + dir.File("known_servers") +
                           ").\n"
                           "lmstudent: lab-server stays pinned in the system-wide file " +
                           dir.File("system") + ", which only an administrator can change.\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(pins.Find("lab-server")->systemWide);
  EXPECT_EQ(Read(dir.File("system")), "Lab-Server " + kA + "\n") << "never written";

  std::ostringstream none;
  EXPECT_EQ(ForgetServer(pins, "nowhere", "LmAdmin", none, err), 0);
  EXPECT_EQ(none.str(), "LmAdmin: nowhere has no pin in " + dir.File("known_servers") + ".\n");
}

TEST_F(PinsTest, TheVerdictOnWhatAServerPresents) {
  const struct {
    const char* what;
    std::string system, user;
    const char* host;
    std::string presented;
    TPinVerdict verdict;
  } cases[] = {
      {"nothing pinned anywhere: asked", "", "", "teacher-pc", kA, TPinVerdict::Unknown},
      {"the user's pin", "", "teacher-pc " + kA, "Teacher-PC", kA, TPinVerdict::Trusted},
      {"another than the user's pin", "", "teacher-pc " + kA, "teacher-pc", kB, TPinVerdict::Mismatch},
      {"the host's system-wide pin", "teacher-pc " + kA, "", "teacher-pc", kA, TPinVerdict::Trusted},
      {"the host's system-wide pin wins over the user's", "teacher-pc " + kA, "teacher-pc " + kB, "teacher-pc", kB,
       TPinVerdict::Mismatch},
      {"the lab's server under another name", "lab-server " + kA + "\nlab-2 " + kC, "", "10.0.0.5", kC,
       TPinVerdict::Trusted},
      {"a server the lab did not pin: never asked", "lab-server " + kA, "", "10.0.0.5", kB,
       TPinVerdict::NotPinned},
      {"the user's pin does not count where the lab pins", "lab-server " + kA, "teacher-pc " + kB, "teacher-pc", kB,
       TPinVerdict::NotPinned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("system", c.system + "\n");
    dir.Write("known_servers", c.user + "\n");
    EXPECT_EQ(pins.ForHost(c.host).Verdict(c.presented), c.verdict);
  }
}

TEST(NotPinned, TheMessageNamesTheHostTheFingerprintAndThePinFile) {
  const std::string text = NotPinnedText("10.0.0.5", kB, "/etc/lumora/known_servers");
  EXPECT_NE(text.find("The class server at 10.0.0.5 is not one of the servers"), std::string::npos) << text;
  EXPECT_NE(text.find(hx::FormatFingerprint(kB)), std::string::npos) << text;
  EXPECT_NE(text.find("/etc/lumora/known_servers"), std::string::npos) << text;
  EXPECT_NE(text.find("does not ask"), std::string::npos) << text;
}

TEST_F(PinsTest, AFileThatCannotBeReadIsNotTakenForNoPins) {
  std::filesystem::create_directory(dir.File("system"));  // a folder where the file should be
  EXPECT_THROW(pins.Find("lab-server"), std::runtime_error);
  std::filesystem::remove(dir.File("system"));
  dir.Write("known_servers", std::string(static_cast<size_t>(kMaxPinFileBytes) + 1, '#'));
  try {
    pins.Find("lab-server");
    ADD_FAILURE() << "an oversized file was read";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(dir.File("known_servers")), std::string::npos) << e.what();
  }
  EXPECT_THROW(pins.Pin("lab-server", kA), std::runtime_error) << "nor rewritten without its lines";
  // A missing file, also in a missing folder, holds no pins.
  TServerPins missing(dir.File("none/known_servers"), dir.File("none/system"));
  EXPECT_FALSE(missing.Find("lab-server"));
  EXPECT_THROW(missing.Pin("lab-server", kA), std::runtime_error) << "the folder is not made here";
}

TEST_F(PinsTest, HostsAndFingerprintsThatCannotBePinned) {
  for (const std::string& host : {std::string(), std::string("two words"), std::string("#lab"),
                                  std::string("tab\there"), std::string("line\nbreak")}) {
    EXPECT_EQ(PinKey(host), "") << host;
    EXPECT_THROW(pins.Pin(host, kA), std::invalid_argument) << host;
    EXPECT_FALSE(pins.Find(host));
  }
  for (const std::string& fingerprint : {std::string(), kA.substr(2), kA + "00", std::string("nonsense")})
    EXPECT_THROW(pins.Pin("lab", fingerprint), std::invalid_argument) << fingerprint;
  TServerPins noUserFile("", dir.File("system"));
  EXPECT_THROW(noUserFile.Pin("lab", kA), std::runtime_error);
}

TEST(PinMismatch, TheMessageNamesBothFingerprintsAndHowToGoOn) {
  const std::string user = PinMismatchText("lab", TServerPin{kA, false, ""}, kB, "lmstudent");
  EXPECT_NE(user.find("Pinned:    " + hx::FormatFingerprint(kA)), std::string::npos) << user;
  EXPECT_NE(user.find("Presented: " + hx::FormatFingerprint(kB)), std::string::npos) << user;
  EXPECT_NE(user.find("\"lmstudent --forget-server lab\""), std::string::npos) << user;
  const std::string system = PinMismatchText("lab", TServerPin{kA, true, ""}, kB, "LmAdmin", "/etc/x");
  EXPECT_NE(system.find("system-wide file /etc/x"), std::string::npos) << system;
  EXPECT_EQ(system.find("--forget-server"), std::string::npos) << "forgetting would not help";
}

#if defined(LMADMIN_PROGRAM) && defined(LMSTUDENT_PROGRAM)
// Both programs forget a pin from their command line, without a display.
TEST(ForgetServerOption, BothProgramsForgetAPinAndEnd) {
  for (const char* program : {LMADMIN_PROGRAM, LMSTUDENT_PROGRAM}) {
    ScratchDir dir;
    TServerPins pins(dir.File(kPinFileName), dir.File("system"));
    pins.Pin("lab", kA);
    pins.Pin("other", kB);
    const std::string command = std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + program + " --dir " +
                                dir.Path() + " --forget-server LAB 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), 0) << program << ": " << out;
    EXPECT_NE(out.find("forgot the pinned certificate of LAB"), std::string::npos) << out;
    EXPECT_FALSE(pins.Find("lab")) << program;
    EXPECT_TRUE(pins.Find("other")) << program;
  }
}
#endif

}  // namespace
}  // namespace lumora::test
