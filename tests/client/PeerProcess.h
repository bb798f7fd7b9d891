// Starts the peer server program (PeerServer.cpp) as a child process and
// talks to it over its standard input and output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace testing_client {

// Owns the child process and both pipe ends; it is not copyable because the destructor closes the
// pipes and reaps the child.
class PeerProcess {
 public:
  // Both pipes are close-on-exec, so after exec the child keeps only its dup2'ed stdin and stdout,
  // and a failed exec exits with 127. The constructor then waits up to 20 s for a first line such
  // as "PORT 40123", which gives port_ 40123, and throws on anything else.
  explicit PeerProcess(const char* path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(path, path, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    const std::string first = ReadLine(20000);
    if (first.rfind("PORT ", 0) != 0) throw std::runtime_error("peer server did not start: " + first);
    port_ = static_cast<uint16_t>(std::stoi(first.substr(5)));
  }

  ~PeerProcess() {
    // Closing its input ends the peer; it is killed if it does not end in time.
    if (to_ >= 0) ::close(to_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    // Polls with WNOHANG every 10 ms for up to 20 s, then kills and reaps, so the destructor
    // neither blocks forever nor leaves a zombie.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(from_);
  }

  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  uint16_t Port() const { return port_; }

  /// Sends one command line and returns the peer's answer line.
  std::string Command(const std::string& line) {
    const std::string text = line + "\n";
    // A short write returns an empty answer, the same as a time-out, so callers cannot tell the
    // two apart.
    if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    return ReadLine(10000);
  }

 private:
  // Returns a buffered line first; otherwise it polls for the remaining time and appends what
  // arrives. Text after the newline stays in buffer_ for the next call, and an empty result means
  // time-out, end of file or a read error.
  std::string ReadLine(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  uint16_t port_ = 0;
  std::string buffer_;
};

}  // namespace testing_client
