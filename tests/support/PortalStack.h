// A screen-cast portal of a test's own on the headless Wayland desktop of
// scripts/test-services, configured as the test needs (a chooser that
// cancels, counts or fails), beside the session's own portal.
//
// For a look at what the portal did: LUMORA_KEEP_STACK=1 keeps the stack's
// folder (its log is stack.log), LUMORA_STACK_LOG=DEBUG (or TRACE) sets
// xdg-desktop-portal-wlr's log level (INFO).
#pragma once

#include <sys/stat.h>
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

#include "support/WaylandSession.h"

namespace lumora::test {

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

// A chooser for xdg-desktop-portal-wlr's "simple" chooser type: a script
// that counts its runs, sleeps a while and prints what it is given (an
// output's name chooses that output; nothing cancels).
class TChooser {
 public:
  explicit TChooser(const std::string& prints, double sleepSeconds = 0) {
    char path[] = "/tmp/lumora-chooser-XXXXXX";
    dir_ = mkdtemp(path) ? path : "/tmp";
    SetAction("sleep " + std::to_string(sleepSeconds) + "\nprintf '%s' '" + prints + "'");
  }
  ~TChooser() { std::filesystem::remove_all(dir_); }
  /// What the script does after counting the run (shell commands).
  void SetAction(const std::string& commands) {
    std::ofstream(Script()) << "#!/bin/sh\necho run >> '" << dir_ << "/runs'\n" << commands << "\n";
    chmod(Script().c_str(), 0755);
  }
  /// The [screencast] lines that make the portal run it.
  std::string Config() const { return "chooser_type=simple\nchooser_cmd=" + Script(); }
  int Runs() const {
    std::ifstream runs(dir_ + "/runs");
    int count = 0;
    for (std::string line; std::getline(runs, line);) ++count;
    return count;
  }

 private:
  std::string Script() const { return dir_ + "/chooser.sh"; }
  std::string dir_;
};

}  // namespace lumora::test
