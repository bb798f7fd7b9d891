// The student program lmstudent: the main window on Qt's event loop, with the
// log-in dialog offered at once.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "LumoraVersion.h"
#include "ProgramArgs.h"
#include "QtLoop.h"
#include "ServerPins.h"
#include "StudentWindow.h"

namespace {

const char* kUsage =
    "usage: lmstudent [--dir DIR] [--forget-server HOST] [--help] [--version]\n"
    "  --dir DIR             folder of the settings file lmstudent.vfg and of the\n"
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
  if (std::optional<int> status = lumora::RunWithoutWindow(given, "lmstudent", kUsage, std::cout, std::cerr))
    return *status;
  QApplication app(argc, argv);  // takes Qt's own options out of the list
  QApplication::setApplicationName(lmstudent::kApplicationTitle);
  QApplication::setApplicationVersion(lumora::kVersion);
  QApplication::setDesktopFileName("com.example.Lumora.Student");
  std::vector<std::string> args;
  QStringList rest = QApplication::arguments();
  for (qsizetype i = 1; i < rest.size(); ++i) args.push_back(rest[i].toStdString());
  lumora::TProgramArgs parsed;
  if (std::optional<int> status = lumora::ReadProgramArgs(args, "lmstudent", kUsage, parsed)) return *status;
  hx::QtLoop loop;
  try {
    std::string folder = lumora::SettingsFolder(parsed);
    lumora::EnsureFolder(folder);
    lmstudent::TfrmStudent form({folder, {}, true});
    form.show();
    QTimer::singleShot(0, &form, [&form] { form.mnuLogin->trigger(); });
    return app.exec();
  } catch (const std::exception& e) {
    // The settings file could not be opened (damaged, not ours, no access).
    QMessageBox::critical(nullptr, lmstudent::kApplicationTitle, QString::fromUtf8(e.what()));
    return 1;
  }
}
