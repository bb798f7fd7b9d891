// The built server program as a child process with pipes on its standard
// output and error, started in headless mode on free ports: the peer of the
// tests that play teacher and students with our request component, and the
// subject of the headless tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ClassroomClient.h"
#include "ScratchDir.h"

extern char** environ;

namespace lumora::test {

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
  /// The process id, for figures read from /proc.
  pid_t Pid() const { return pid_; }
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

inline const std::regex kListening(R"(message channel on port (\d+), audio channel on port (\d+))");

inline const std::regex kEncryption(R"(encryption (on|required|off)\b(?:.* fingerprint is ([0-9A-F ]+))?)");

struct Ports {
  uint16_t message = 0, audio = 0;
  /// The server's fingerprint (64 hex digits) when its channels are
  /// encrypted, empty when they are plain.
  std::string fingerprint;
};

/// The ports from the start-up lines, and the fingerprint when the server
/// encrypts; zeros when none came.
inline Ports WaitListening(Program& p) {
  std::vector<std::string> groups;
  if (!p.WaitForLine(kListening, &groups)) return {};
  Ports ports{static_cast<uint16_t>(std::stoi(groups[1])), static_cast<uint16_t>(std::stoi(groups[2])), {}};
  if (p.WaitForLine(kEncryption, &groups) && groups.size() > 2)
    for (char c : groups[2])
      if (c != ' ') ports.fingerprint += c;
  return ports;
}

/// Headless on free ports with its files in dir, encryption as tls says (on
/// by default, as the program is; "off" for the tests that play the teacher
/// with a plain wire-level client).
inline std::vector<std::string> FreePorts(const ScratchDir& dir, const char* tls = "on") {
  return {"--headless", "--dir", dir.Path(), "--message-port", "0", "--audio-port", "0", "--tls", tls};
}

/// The teacher's password of the class the tests start.
constexpr const char* kClassPassword = "classpw";

/// The server program with args and the teacher's password kClassPassword,
/// once it listens; ports gets its ports (0 when it did not come up).
inline std::unique_ptr<Program> StartClassServer(const std::vector<std::string>& args, Ports& ports) {
  auto server = std::make_unique<Program>(args, std::vector<std::string>{std::string("LUMORA_PASSWORD=") + kClassPassword});
  ports = WaitListening(*server);
  return server;
}

}  // namespace lumora::test
