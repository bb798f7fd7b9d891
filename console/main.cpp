// The administrator console LmAdmin: the main window on Qt's event loop.
#include <QApplication>
#include <QMessageBox>

#include <optional>
#include <string>
#include <vector>

#include "ProgramArgs.h"
#include "QtLoop.h"
#include "uMain.h"

namespace {

const char* kUsage =
    "usage: LmAdmin [--dir DIR]\n"
    "  --dir DIR  folder of the settings file lmadmin.vfg\n"
    "             (default: $XDG_CONFIG_HOME/lumora, else ~/.config/lumora)\n";

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);  // takes Qt's own options out of the list
  QApplication::setApplicationName(lmadmin::kApplicationTitle);
  std::vector<std::string> args;
  QStringList rest = QApplication::arguments();
  for (qsizetype i = 1; i < rest.size(); ++i) args.push_back(rest[i].toStdString());
  lumora::TProgramArgs parsed;
  if (std::optional<int> status = lumora::ReadProgramArgs(args, "LmAdmin", kUsage, parsed)) return *status;
  hx::QtLoop loop;
  try {
    std::string folder = parsed.dir.empty() ? lumora::DefaultSettingsFolder() : parsed.dir;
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
