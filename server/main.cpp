// The classroom server program: the window by default, --headless for a
// server without a display.
#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "Headless.h"
#include "LumoraVersion.h"
#include "ProgramArgs.h"
#include "QtLoop.h"
#include "ServerArgs.h"
#include "Signals.h"
#include "uMain.h"
#include "uUtils.h"

namespace {

// An invalid_argument prints its message and the usage to stderr and returns false, which the
// callers turn into exit code 2; with both --help and --version only the usage is printed.
bool ParseOrExit(const std::vector<std::string>& args, lumora::TServerArgs& parsed) {
  try {
    parsed = lumora::ParseServerArgs(args);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "Lumora: %s\n%s", e.what(), lumora::ServerUsage().c_str());
    return false;
  }
  if (parsed.help) std::fputs(lumora::ServerUsage().c_str(), stdout);
  if (parsed.version && !parsed.help) std::fputs(lumora::VersionText("Lumora").c_str(), stdout);
  return true;
}

// True when any argument equals any of the options exactly; a joined value such as "--help=x" does
// not match.
bool Given(const std::vector<std::string>& args, std::initializer_list<const char*> options) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    return std::any_of(options.begin(), options.end(), [&](const char* o) { return a == o; });
  });
}

int RunWindow(QApplication& app, const lumora::TServerArgs& args) {
  hx::QtLoop loop;
  std::string folder = args.dir;
  try {
    // A failure to find the default folder ends with exit code 1 before the form is made.
    if (folder.empty()) folder = lumora::DefaultServerFolder();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Lumora: %s\n", e.what());
    return 1;
  }
  lumora::TMainOptions options;
  options.folder = folder;
  options.messagePort = args.messagePort;
  options.audioPort = args.audioPort;
  options.tls = args.tls;
  options.className = args.className;
  options.announce = args.announce;
  lumora::TfrmMain form(options);
  form.dm()->OnLog = lumora::WriteLogLine;
  form.dm()->SetLoginThrottle(lumora::LoginThrottleSettings(args));
  form.dm()->SetUserLimits(lumora::UserLimitsOf(args));
  // Declared after the form, the watch is destroyed before it, so its callback never reaches a
  // destroyed form.
  lumora::TStopSignalWatch stopWatch(loop, [&](int) {
    form.close();
    app.quit();
  });
  form.show();
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread exists, Qt's included, so every thread inherits the mask and the
  // signals reach only the signalfd.
  lumora::BlockStopSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  lumora::TServerArgs parsed;
  // The usage, the version, the fingerprint and the headless server need no
  // display; they are served before Qt is started.
  if (Given(args, {"--help", "-h", "--version", "--fingerprint", "--headless"})) {
    if (!ParseOrExit(args, parsed)) return 2;
    // Help and version win over --fingerprint and --headless; without any of the three the
    // headless server runs.
    if (parsed.help || parsed.version) return 0;
    if (parsed.fingerprint) return lumora::PrintFingerprint(parsed);
    return lumora::RunHeadless(parsed);
  }
  // Qt aborts without a display; the window is not opened instead.
  if (!lumora::HasDisplay()) {
    std::fprintf(stderr, "Lumora: no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                         "start it with --headless to serve a class without a window\n");
    return 1;
  }
  QApplication app(argc, argv);  // takes Qt's own options out of the list
  QApplication::setApplicationName("Lumora Server");
  QApplication::setApplicationVersion(lumora::kVersion);
  // The list is read again after QApplication took out Qt's own options, so the second parse sees
  // only the server's; index 0 is the program name and is skipped.
  QStringList rest = QApplication::arguments();
  args.clear();
  for (qsizetype i = 1; i < rest.size(); ++i) args.push_back(rest[i].toStdString());
  if (!ParseOrExit(args, parsed)) return 2;
  return RunWindow(app, parsed);
}
