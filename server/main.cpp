// The classroom server program: the window by default, --headless for a
// server without a display.
#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "Headless.h"
#include "QtLoop.h"
#include "ServerArgs.h"
#include "Signals.h"
#include "uMain.h"
#include "uUtils.h"

namespace {

bool ParseOrExit(const std::vector<std::string>& args, lumora::TServerArgs& parsed) {
  try {
    parsed = lumora::ParseServerArgs(args);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "Lumora: %s\n%s", e.what(), lumora::ServerUsage().c_str());
    return false;
  }
  if (parsed.help) std::fputs(lumora::ServerUsage().c_str(), stdout);
  return true;
}

int RunWindow(QApplication& app, const lumora::TServerArgs& args) {
  hx::QtLoop loop;
  lumora::TfrmMain form({args.dir, args.messagePort, args.audioPort, std::nullopt, args.tls});
  form.dm()->OnLog = lumora::WriteLogLine;
  form.dm()->SetLoginThrottle(lumora::LoginThrottleSettings(args));
  lumora::TStopSignalWatch stopWatch(loop, [&](int) {
    form.close();
    app.quit();
  });
  form.show();
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  lumora::BlockStopSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  lumora::TServerArgs parsed;
  const bool fingerprint = std::find(args.begin(), args.end(), "--fingerprint") != args.end();
  if (fingerprint || std::find(args.begin(), args.end(), "--headless") != args.end()) {
    if (!ParseOrExit(args, parsed)) return 2;
    if (parsed.help) return 0;
    if (parsed.fingerprint) return lumora::PrintFingerprint(parsed);
    return lumora::RunHeadless(parsed);
  }
  QApplication app(argc, argv);  // takes Qt's own options out of the list
  QApplication::setApplicationName("Lumora Server");
  QStringList rest = QApplication::arguments();
  args.clear();
  for (qsizetype i = 1; i < rest.size(); ++i) args.push_back(rest[i].toStdString());
  if (!ParseOrExit(args, parsed)) return 2;
  if (parsed.help) return 0;
  return RunWindow(app, parsed);
}
