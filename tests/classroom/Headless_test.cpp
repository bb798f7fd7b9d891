// The server program without a window: the built program is started with
// --headless on free ports, serves a class, logs one line per event, and stops
// cleanly on SIGTERM or SIGINT; a taken port ends it with one error line. Also
// the command line and where the headless password comes from.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <regex>
#include <sstream>

#include "ClassroomClient.h"
#include "ClassroomHarness.h"
#include "Headless.h"
#include "ServerArgs.h"
#include "Stowbox.h"
#include "uUtils.h"

extern char** environ;

namespace lumora::test {
namespace {

// ---- The command line ---------------------------------------------------------------------

TEST(ServerArgs, OptionsAndRefusals) {
  TServerArgs none = ParseServerArgs({});
  EXPECT_FALSE(none.headless);
  EXPECT_EQ(none.dir, "");
  EXPECT_EQ(none.messagePort, 9990u);
  EXPECT_EQ(none.audioPort, 9991u);

  TServerArgs all = ParseServerArgs({"--headless", "--dir", "/srv/class", "--message-port", "0", "--audio-port=65535"});
  EXPECT_TRUE(all.headless);
  EXPECT_EQ(all.dir, "/srv/class");
  EXPECT_EQ(all.messagePort, 0u);
  EXPECT_EQ(all.audioPort, 65535u);

  const std::vector<std::vector<std::string>> refused = {
      {"--message-port", "65536"}, {"--audio-port", "-1"},  {"--audio-port", "12ab"}, {"--message-port"},
      {"--dir"},                   {"--dir="},              {"--verbose"},          {"--headless=yes"},
  };
  for (const auto& args : refused) EXPECT_THROW(ParseServerArgs(args), std::invalid_argument) << args[0];
}

// ---- Where the password comes from --------------------------------------------------------

TEST(HeadlessPassword, EnvironmentThenStoredThenGenerated) {
  ScratchDir dir;
  hx::TStowbox v;
  v.SetFileName(dir.File("lumora.vfg"));
  v.Open(false);
  TPasswordSource source;

  const std::string generated = HeadlessPassword(v, nullptr, source);
  EXPECT_EQ(source, TPasswordSource::Generated);
  EXPECT_GE(generated.size(), 12u);
  EXPECT_EQ(hx::VarToStr(v.ReadValue("password", hx::Variant())), generated);

  EXPECT_EQ(HeadlessPassword(v, "", source), generated);  // an empty variable counts as unset
  EXPECT_EQ(source, TPasswordSource::Stored);

  EXPECT_EQ(HeadlessPassword(v, "from-env", source), "from-env");
  EXPECT_EQ(source, TPasswordSource::Environment);
  EXPECT_EQ(HeadlessPassword(v, nullptr, source), "from-env");  // and it was stored
  EXPECT_EQ(source, TPasswordSource::Stored);
}

// ---- The program ------------------------------------------------------------------------------

/// The built server program, run with pipes on its standard output and error.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argStore = {LUMORA_PROGRAM};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("LUMORA_PASSWORD=", 0) != 0) envStore.push_back(*e);
    envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, LUMORA_PROGRAM, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("posix_spawn");
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  /// Reads standard error until a line matches, or the bound passes, or the
  /// program ends; the match's groups go to groups.
  bool WaitForLine(const std::regex& pattern, std::vector<std::string>* groups = nullptr,
                   int millis = kWaitMillis) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    size_t checked = 0;
    while (true) {
      const std::vector<std::string> lines = ErrLines();
      for (; checked < lines.size(); ++checked) {
        std::smatch m;
        if (std::regex_search(lines[checked], m, pattern)) {
          if (groups) groups->assign(m.begin(), m.end());
          return true;
        }
      }
      if (std::chrono::steady_clock::now() > until) return false;
      if (!ReadSome(50) && ErrLines().size() == checked) return false;  // ended, nothing new
    }
  }

  /// Sends a signal and waits for the exit code; -1 when it does not end in time.
  int Stop(int signo, int millis = kWaitMillis) {
    ::kill(pid_, signo);
    return Wait(millis);
  }
  int Wait(int millis = kWaitMillis) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (std::chrono::steady_clock::now() < until) {
      ReadSome(20);
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        while (ReadSome(20)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }

  std::vector<std::string> ErrLines() const { return Lines(err_text_); }
  const std::string& Out() const { return out_text_; }
  const std::string& Err() const { return err_text_; }

 private:
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Reads what is there on either pipe; false when both have ended.
  bool ReadSome(int millis) {
    if (eofOut_ && eofErr_) return false;
    pollfd p[2] = {{eofOut_ ? -1 : out_, POLLIN, 0}, {eofErr_ ? -1 : err_, POLLIN, 0}};
    if (::poll(p, 2, millis) <= 0) return true;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? eofOut_ : eofErr_) = true;
      } else {
        (i == 0 ? out_text_ : err_text_).append(buffer, static_cast<size_t>(n));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false, eofOut_ = false, eofErr_ = false;
  std::string out_text_, err_text_;
};

const std::regex kListening(R"(message channel on port (\d+), audio channel on port (\d+))");

struct Ports {
  uint16_t message = 0, audio = 0;
};

Ports WaitListening(Program& p) {
  std::vector<std::string> groups;
  if (!p.WaitForLine(kListening, &groups)) return {};
  return {static_cast<uint16_t>(std::stoi(groups[1])), static_cast<uint16_t>(std::stoi(groups[2]))};
}

std::vector<std::string> FreePorts(const ScratchDir& dir) {
  return {"--headless", "--dir", dir.Path(), "--message-port", "0", "--audio-port", "0"};
}

TEST(HeadlessProgram, ServesAClassLogsEachEventAndStopsOnSigterm) {
  ScratchDir dir;
  dir.Write("usernames.txt", "ann=pw\n");
  Program p(FreePorts(dir), {"LUMORA_PASSWORD=classpw"});
  Ports ports = WaitListening(p);
  ASSERT_NE(ports.message, 0) << p.Err();

  ClassroomClient teacher(ports.message);
  ASSERT_TRUE(teacher.Login("admin", "classpw"));
  ClassroomClient ann(ports.message);
  ASSERT_TRUE(ann.Login("ann", "pw"));
  ClassroomClient bad(ports.message);
  EXPECT_FALSE(bad.Login("bob", "guess"));
  ClassroomClient audio(ports.audio);
  EXPECT_FALSE(audio.Login("admin", ""));
  teacher.ClientMsg("@KICKBAN", hx::Variant("ann"));
  ASSERT_TRUE(ann.WaitClosed());

  EXPECT_TRUE(p.WaitForLine(std::regex(R"(login: admin from 127\.0\.0\.1 \(teacher\)$)"))) << p.Err();
  EXPECT_TRUE(p.WaitForLine(std::regex(R"(login: ann from 127\.0\.0\.1$)"))) << p.Err();
  EXPECT_TRUE(p.WaitForLine(std::regex(R"(refused: bob from 127\.0\.0\.1 \(wrong name or password\)$)")));
  EXPECT_TRUE(p.WaitForLine(std::regex(R"(audio refused: admin from 127\.0\.0\.1$)")));
  EXPECT_TRUE(p.WaitForLine(std::regex(R"(ban: 127\.0\.0\.1 \(ann\)$)")));
  EXPECT_TRUE(p.WaitForLine(std::regex(R"(kick: ann from 127\.0\.0\.1$)")));
  EXPECT_TRUE(p.WaitForLine(std::regex(R"(logout: ann from 127\.0\.0\.1$)")));

  EXPECT_EQ(p.Stop(SIGTERM), 0) << p.Err();
  EXPECT_TRUE(p.WaitForLine(std::regex("stopping on SIGTERM")));
  EXPECT_TRUE(p.WaitForLine(std::regex("stopped$")));
  EXPECT_TRUE(teacher.WaitClosed());
  // One line per event, each with its time stamp; the password is never logged.
  for (const std::string& line : p.ErrLines())
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )"))) << line;
  EXPECT_EQ(p.Err().find("classpw"), std::string::npos);
  EXPECT_EQ(p.Out(), "");

  // The password from the environment was stored.
  hx::TStowbox v;
  v.SetFileName(dir.File("lumora.vfg"));
  v.Open(false);
  EXPECT_EQ(hx::VarToStr(v.ReadValue("password", hx::Variant())), "classpw");
}

TEST(HeadlessProgram, GeneratedPasswordIsPrintedOnceStoredAndWorks) {
  ScratchDir dir;
  std::string password;
  {
    Program p(FreePorts(dir), {});
    ASSERT_NE(WaitListening(p).message, 0) << p.Err();
    EXPECT_EQ(p.Stop(SIGINT), 0);
    std::smatch m;
    const std::string out = p.Out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(generated the teacher's password: (\S+) )"))) << out;
    password = m[1].str();
    EXPECT_EQ(p.Err().find(password), std::string::npos);  // not in the log
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("lumora.vfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  Program again(FreePorts(dir), {});
  Ports ports = WaitListening(again);
  ASSERT_NE(ports.message, 0) << again.Err();
  ClassroomClient empty(ports.message);
  EXPECT_FALSE(empty.Login("admin", ""));  // no account line lets a mistyped teacher in
  ClassroomClient teacher(ports.message);
  EXPECT_TRUE(teacher.Login("admin", password));
  EXPECT_EQ(again.Stop(SIGTERM), 0);
  EXPECT_EQ(again.Out(), "");  // printed only when it was made
}

TEST(HeadlessProgram, TakenPortFailsWithOneLine) {
  ScratchDir dir;
  ListeningSocket busy;
  Program p({"--headless", "--dir", dir.Path(), "--message-port", std::to_string(busy.Port()), "--audio-port", "0"},
            {"LUMORA_PASSWORD=pw"});
  const int code = p.Wait();
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1);
  std::vector<std::string> lines = p.ErrLines();
  ASSERT_EQ(lines.size(), 1u) << p.Err();
  EXPECT_NE(lines[0].find(std::to_string(busy.Port())), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Address already in use"), std::string::npos) << lines[0];
}

TEST(HeadlessProgram, BadArgumentsAndDamagedSettingsEndAtOnce) {
  ScratchDir dir;
  {
    Program p({"--headless", "--message-port", "99999"}, {});
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_NE(p.Err().find("port out of range"), std::string::npos) << p.Err();
  }
  dir.Write("lumora.vfg", std::string(400, 'x'));
  Program p(FreePorts(dir), {});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Err().find("Invalid file type"), std::string::npos) << p.Err();
}

}  // namespace
}  // namespace lumora::test
