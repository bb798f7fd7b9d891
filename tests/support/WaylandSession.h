// What the tests on the headless Wayland desktop of scripts/test-services
// share: the session's variables, a private screen-cast portal that a test
// configures itself, and the desktop's own tools (grim for screenshots, wtype
// for keys) run as child processes.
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

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

/// Runs a program of the desktop (grim, wtype) to its end; its exit status,
/// or -1 when it could not run.
inline int RunOnDesktop(const std::vector<std::string>& argv) {
  const pid_t pid = SpawnChild(argv, {"WAYLAND_DISPLAY=" + WaylandVariable("LUMORA_TEST_WAYLAND_DISPLAY")});
  if (pid == 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// A screen-cast portal of the test's own on the session's desktop: a
/// private bus that activates nothing but the permission store, with
/// xdg-desktop-portal and xdg-desktop-portal-wlr configured by the lines of
/// its [screencast] section (without withPortal: the bus alone). Everything
/// ends with the object.
class TPortalStack {
 public:
  explicit TPortalStack(const std::string& screencast, bool withPortal = true) {
    char path[] = "/tmp/lumora-portal-XXXXXX";
    if (!mkdtemp(path)) {
      why_ = "no temporary folder";
      return;
    }
    dir_ = path;
    const std::string bus = dir_ + "/bus";
    address_ = "unix:path=" + bus;
    std::filesystem::create_directories(dir_ + "/services");
    std::filesystem::create_directories(dir_ + "/runtime");
    chmod((dir_ + "/runtime").c_str(), 0700);
    Write("wlr.conf", "[screencast]\n" + screencast + "\n");
    Write("services/permission-store.service",
          "[D-BUS Service]\nName=org.freedesktop.impl.portal.PermissionStore\n"
          "Exec=/usr/libexec/xdg-permission-store\n");
    Write("bus.conf",
          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
          "<busconfig><type>session</type><listen>" + address_ + "</listen><auth>EXTERNAL</auth>"
          "<servicedir>" + dir_ + "/services</servicedir>"
          "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
          "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    const std::vector<std::string> env = {
        "DBUS_SESSION_BUS_ADDRESS=" + address_,
        "WAYLAND_DISPLAY=" + WaylandVariable("LUMORA_TEST_WAYLAND_DISPLAY"),
        "XDG_RUNTIME_DIR=" + dir_ + "/runtime",
        "PIPEWIRE_RUNTIME_DIR=" + WaylandVariable("LUMORA_TEST_WAYLAND_RUNTIME"),
        "XDG_CURRENT_DESKTOP=sway",
        "XDG_DATA_HOME=" + dir_ + "/data",
    };
    pids_.push_back(SpawnChild({"dbus-daemon", "--nofork", "--config-file=" + dir_ + "/bus.conf"}, env, Log()));
    for (int i = 0; i < 500 && access(bus.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!withPortal) {
      ready_ = access(bus.c_str(), F_OK) == 0;
      if (!ready_) why_ = "the private bus did not start (see " + Log() + ")";
      return;
    }
    std::vector<std::string> wlrEnv = env;
    wlrEnv.push_back("LD_PRELOAD=" + WaylandVariable("LUMORA_TEST_WAYLAND_PRELOAD"));
    wlrEnv.push_back("XDPW_PERSIST_MODE=permanent");
    pids_.push_back(SpawnChild({"/usr/libexec/xdg-desktop-portal-wlr", "-l", std::getenv("LUMORA_STACK_LOG") ? std::getenv("LUMORA_STACK_LOG") : "INFO", "-c", dir_ + "/wlr.conf"}, wlrEnv, Log()));
    // xdg-desktop-portal reads the backend's offers when it starts: the
    // backend must be on the bus first.
    if (!Answers("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                 {"org.freedesktop.impl.portal.desktop.wlr"})) {
      why_ = "xdg-desktop-portal-wlr did not come on the private bus (see " + Log() + ")";
      return;
    }
    pids_.push_back(SpawnChild({"/usr/libexec/xdg-desktop-portal", "-r"}, env, Log()));
    ready_ = Answers("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                     "org.freedesktop.DBus.Properties", "Get", {"org.freedesktop.portal.ScreenCast", "AvailableSourceTypes"});
    if (!ready_) why_ = "the private screen-cast portal did not answer (see " + Log() + ")";
  }

  ~TPortalStack() {
    for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) EndChild(*pid);
    if (!dir_.empty() && !std::getenv("LUMORA_KEEP_STACK")) std::filesystem::remove_all(dir_);
  }
  TPortalStack(const TPortalStack&) = delete;
  TPortalStack& operator=(const TPortalStack&) = delete;

  bool Ready() const { return ready_; }
  /// The process of xdg-desktop-portal-wlr, the portal's backend.
  pid_t BackendPid() const { return pids_.size() > 1 ? pids_[1] : 0; }
  const std::string& Why() const { return why_; }
  const std::string& BusAddress() const { return address_; }
  /// A file in the stack's folder, for choosers that leave traces.
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  std::string Log() const { return dir_ + "/stack.log"; }

 private:
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }

  // Calls the method until it answers with a true or non-zero value, for at
  // most 15 s.
  bool Answers(const QString& service, const QString& path, const QString& interface, const QString& method,
               const QVariantList& args) {
    const QString name = QStringLiteral("lumora-stack-probe");
    bool answered = false;
    for (int i = 0; i < 150 && !answered; ++i) {
      {
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address_), name);
        QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
        call.setArguments(args);
        const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
          QVariant value = reply.arguments().first();
          if (value.canConvert<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
          answered = value.toBool() || value.toUInt() != 0;
        }
      }
      QDBusConnection::disconnectFromBus(name);
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return answered;
  }

  std::string dir_;
  std::string address_;
  std::vector<pid_t> pids_;
  bool ready_ = false;
  std::string why_;
};

}  // namespace lumora::test
