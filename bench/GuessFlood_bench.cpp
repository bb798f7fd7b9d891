// Guessing the teacher's password from many addresses: a script logs in as
// "admin" with wrong passwords as fast as it can, each guess from another
// address of 127.0.0.0/8, against the server program started headless on
// free ports (encryption off, so that the guesses are plain log-ins). A
// driver that prints its figures, no Google Benchmark.
//
// Printed after --seconds S (default 60, the window of the bound):
//  - the guesses the script made, and those the server checked (its log's
//    "wrong name or password" lines), per minute;
//  - the teacher's log-in time from the server's machine (127.0.0.1), once
//    every 200 ms meanwhile: median and worst;
//  - the server's threads and resident memory at the end (from /proc).
//
// --program PATH runs another build of the server program (an older one,
// for the figures before a change).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "classroom/ClassroomClient.h"
#include "classroom/ScratchDir.h"

extern char** environ;

namespace {

using namespace lumora::test;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "classpw";

long ProcStatus(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return 0;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The server program headless on free ports, encryption off, its log in a
/// file (a pipe that nobody reads while the flood runs would stall it).
struct Server {
  Server(const std::string& program, const ScratchDir& dir) : log(dir.File("server.log")) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {program,          "--headless", "--dir", dir.Path(), "--message-port", "0",
                                     "--audio-port",   "0",          "--tls", "off",      "--no-announce"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = {std::string("LUMORA_PASSWORD=") + kPassword};
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("LUMORA_PASSWORD=", 0) != 0) envStore.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    const std::regex listening(R"(message channel on port (\d+))");
    for (int i = 0; pid > 0 && i < 200 && port == 0; ++i) {
      std::smatch m;
      const std::string text = ReadAll(log);
      if (std::regex_search(text, m, listening)) port = static_cast<uint16_t>(std::stoi(m[1]));
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string log;
  pid_t pid = -1;
  uint16_t port = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  std::string program = LUMORA_BUILT_PROGRAM;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--seconds") seconds = std::stoi(argv[i + 1]);
    if (option == "--program") program = argv[i + 1];
  }
  ScratchDir dir;
  Server server(program, dir);
  if (server.port == 0) {
    std::fprintf(stderr, "the server did not start: %s\n", ReadAll(server.log).c_str());
    return 1;
  }

  std::atomic<bool> stop{false};
  std::vector<double> teacherMillis;
  int teacherRefused = 0;
  std::thread teacher([&] {
    while (!stop) {
      const Clock::time_point start = Clock::now();
      ClassroomClient client(server.port, "127.0.0.1");
      const bool in = client.Login("admin", kPassword);
      teacherMillis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      teacherRefused += in ? 0 : 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  long guesses = 0;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const long n = guesses++;
    const std::string source = "127." + std::to_string(1 + n / 62500 % 250) + "." + std::to_string(n / 250 % 250) +
                               "." + std::to_string(1 + n % 250);
    try {
      ClassroomClient client(server.port, source.c_str());
      client.Login("admin", "guess" + std::to_string(n));
    } catch (const std::exception&) {
    }
  }
  stop = true;
  teacher.join();

  const long threads = ProcStatus(server.pid, "Threads");
  const long rssKb = ProcStatus(server.pid, "VmRSS");
  long checked = 0;
  std::istringstream log(ReadAll(server.log));
  for (std::string line; std::getline(log, line);)
    checked += line.find("refused: admin from") != std::string::npos &&
                       line.find("(wrong name or password)") != std::string::npos
                   ? 1
                   : 0;

  std::sort(teacherMillis.begin(), teacherMillis.end());
  const double perMinute = 60.0 / seconds;
  std::printf("guesses made:      %ld in %d s (%.0f a minute)\n", guesses, seconds, guesses * perMinute);
  std::printf("guesses checked:   %ld (%.0f a minute)\n", checked, checked * perMinute);
  if (!teacherMillis.empty())
    std::printf("teacher log-in:    median %.1f ms, worst %.1f ms over %zu, refused %d\n",
                teacherMillis[teacherMillis.size() / 2], teacherMillis.back(), teacherMillis.size(), teacherRefused);
  std::printf("server at the end: %ld threads, %ld KiB resident\n", threads, rssKb);
  return 0;
}
