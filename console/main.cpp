// The administrator console LmAdmin: the main window on Qt's event loop.
#include <QApplication>
#include <QMessageBox>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "LumoraVersion.h"
#include "ProgramArgs.h"
#include "QtLoop.h"
#include "ServerPins.h"
#include "uMain.h"

namespace {

const char* kUsage =
    "usage: LmAdmin [--dir DIR] [--forget-server HOST] [--help] [--version]\n"
    "  --dir DIR             folder of the settings file lmadmin.vfg and of the\n"
    "                        pinned servers known_servers\n"
    "                        (default: $XDG_CONFIG_HOME/lumora, else ~/.config/lumora)\n"
    "  --forget-server HOST  forget the certificate pinned for HOST (after the\n"
    "                        class server was set up anew) and end\n"
    "  --help, --version     this text, the version\n";

}  // namespace

int main(int argc, char** argv) {
  // The usage, the version and forgetting a pin need no display; without a
  // display the program ends with a sentence instead of Qt's abort.
  const std::vector<std::string> given(argv + 1, argv + argc);
  if (std::optional<int> status = lumora::RunWithoutWindow(given, "LmAdmin", kUsage, std::cout, std::cerr))
    return *status;
  QApplication app(argc, argv);  // takes Qt's own options out of the list
  QApplication::setApplicationName(lmadmin::kApplicationTitle);
  QApplication::setApplicationVersion(lumora::kVersion);
  QApplication::setDesktopFileName("com.example.Lumora.Console");
  std::vector<std::string> args;
  QStringList rest = QApplication::arguments();
  for (qsizetype i = 1; i < rest.size(); ++i) args.push_back(rest[i].toStdString());
  lumora::TProgramArgs parsed;
  if (std::optional<int> status = lumora::ReadProgramArgs(args, "LmAdmin", kUsage, parsed)) return *status;
  hx::QtLoop loop;
  try {
    std::string folder = lumora::SettingsFolder(parsed);
    lumora::EnsureFolder(folder);
    lmadmin::TfrmMain form({folder, {}});
    form.show();
    return app.exec();
  } catch (const std::exception& e) {
    // The settings file could not be opened (damaged, not ours, no access).
    QMessageBox::critical(nullptr, lmadmin::kApplicationTitle, QString::fromUtf8(e.what()));
    return 1;
  }
}
