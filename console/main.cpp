// The administrator console LmAdmin: the main window on Qt's event loop.
#include <QApplication>
#include <QMessageBox>

#include <optional>
#include <string>
#include <vector>

#include "ConsoleArgs.h"
#include "QtLoop.h"
#include "uMain.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);  // takes Qt's own options out of the list
  QApplication::setApplicationName(lmadmin::kApplicationTitle);
  std::vector<std::string> args;
  QStringList rest = QApplication::arguments();
  for (qsizetype i = 1; i < rest.size(); ++i) args.push_back(rest[i].toStdString());
  lmadmin::TConsoleArgs parsed;
  if (std::optional<int> status = lmadmin::ReadConsoleArgs(args, "LmAdmin", lmadmin::ConsoleUsage(), parsed))
    return *status;
  hx::QtLoop loop;
  try {
    std::string folder = parsed.dir.empty() ? lmadmin::DefaultSettingsFolder() : parsed.dir;
    lmadmin::EnsureFolder(folder);
    lmadmin::TfrmMain form({folder, {}});
    form.show();
    return app.exec();
  } catch (const std::exception& e) {
    // The settings file could not be opened (damaged, not ours, no access).
    QMessageBox::critical(nullptr, lmadmin::kApplicationTitle, QString::fromUtf8(e.what()));
    return 1;
  }
}
