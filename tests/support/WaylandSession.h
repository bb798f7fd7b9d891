// What the tests on the headless Wayland desktop of scripts/test-services
// share: the session's variables, and child processes: the desktop's own
// tools (grim for screenshots, wtype for keys) and the private portals of
// PortalStack.h.
//
// The session is announced by LUMORA_TEST_WAYLAND_DISPLAY (sway's socket),
// LUMORA_TEST_WAYLAND_BUS (the private bus with the portal),
// LUMORA_TEST_WAYLAND_RUNTIME (the runtime folder of PipeWire's socket),
// LUMORA_TEST_WAYLAND_PRELOAD (the library xdg-desktop-portal-wlr needs on a
// desktop without a GPU) and LUMORA_TEST_WAYLAND_OUTPUT (the output's name,
// 1280 x 720).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace lumora::test {

constexpr int kWaylandWidth = 1280;
constexpr int kWaylandHeight = 720;

inline std::string WaylandVariable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

/// True when the test script started the Wayland desktop.
inline bool WaylandSessionAvailable() { return !WaylandVariable("LUMORA_TEST_WAYLAND_DISPLAY").empty(); }

inline const char* kNoWaylandSession =
    "no headless Wayland desktop: LUMORA_TEST_WAYLAND_DISPLAY was not set (scripts/test-services starts sway and "
    "its screen-cast portal; see its output for why it could not)";

/// Points Qt and D-Bus at the session; call before the QApplication is made.
inline void UseWaylandSession() {
  setenv("QT_QPA_PLATFORM", "wayland", 1);
  setenv("WAYLAND_DISPLAY", WaylandVariable("LUMORA_TEST_WAYLAND_DISPLAY").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", WaylandVariable("LUMORA_TEST_WAYLAND_BUS").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", WaylandVariable("LUMORA_TEST_WAYLAND_RUNTIME").c_str(), 1);
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  unsetenv("DISPLAY");
}

/// The program's path: as given when it holds a slash, else found on PATH.
inline std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = WaylandVariable("PATH");
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string candidate = path.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

/// Starts argv with the environment plus extraEnv, its output appended to
/// log; the child is ended with SIGTERM when the test program dies. 0 when
/// it could not start.
inline pid_t SpawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                        const std::string& log = "/dev/null") {
  // Everything is made before the fork: the child of a threaded program may
  // only make calls that allocate nothing.
  // extraEnv's variables replace the program's own of the same name.
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& extra : extraEnv) replaced = replaced || extra.rfind(name, 0) == 0;
    if (!replaced) envStore.push_back(entry);
  }
  envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
  const std::string program = FindProgram(argv.at(0));
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid < 0 ? 0 : pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  execve(program.c_str(), args.data(), envp.data());
  _exit(127);
}

/// Ends a child with SIGTERM (SIGKILL after 5 s) and reaps it.
inline void EndChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

/// Starts wtype typing keys (its arguments) into the focused window, and
/// returns its process (0 when it could not start). The desktop has no
/// keyboard until wtype makes its virtual one, and a program binds the new
/// keyboard only while its event loop runs: so wtype first waits half a
/// second, and the caller runs its event loop until Ended(pid).
inline pid_t StartTyping(const std::vector<std::string>& keys) {
  std::vector<std::string> argv = {"wtype", "-s", "500"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), {"-s", "100"});
  return SpawnChild(argv, {"WAYLAND_DISPLAY=" + WaylandVariable("LUMORA_TEST_WAYLAND_DISPLAY")});
}

/// True once the child has ended (it is reaped then); succeeded tells
/// whether it exited with status 0.
inline bool Ended(pid_t pid, bool* succeeded = nullptr) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, WNOHANG) != pid) return pid <= 0;
  if (succeeded) *succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return true;
}

/// Runs a program of the desktop (grim) to its end; its exit status, or -1
/// when it could not run.
inline int RunOnDesktop(const std::vector<std::string>& argv) {
  const pid_t pid = SpawnChild(argv, {"WAYLAND_DISPLAY=" + WaylandVariable("LUMORA_TEST_WAYLAND_DISPLAY")});
  if (pid == 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace lumora::test
