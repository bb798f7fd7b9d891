// TfrmLogin: the console's log-in dialog ("Admin Login"): the server's host,
// the fixed user name "admin" and the password, masked with a button that
// reveals it, and beside them the classes found on the network. GUI thread.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace lumora {
class TFoundClassesList;
}

namespace lmadmin {

class TfrmLogin : public QDialog {
 public:
  explicit TfrmLogin(QWidget* parent = nullptr);

  /// The OK button: an empty host raises "Can not find host information"
  /// and the dialog stays open; otherwise it closes with the OK result.
  void Button1Click();

  QLabel* Label1 = nullptr;
  QLineEdit* edHost = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* edUser = nullptr;
  QLabel* Label3 = nullptr;
  QLineEdit* edPwd = nullptr;
  QToolButton* btnReveal = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  /// The classes found on the network; choosing one fills edHost.
  QLabel* lblClasses = nullptr;
  lumora::TFoundClassesList* lstClasses = nullptr;
  /// The message of the last refused OK (empty when none).
  QString LastError;
};

}  // namespace lmadmin
