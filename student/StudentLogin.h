// TfrmStudentLogin: the student's log-in dialog ("Join the class"): the
// server's host, the student's user name and password (masked, with a button
// that reveals it; never stored), the box that allows this host without
// encryption (off unless the student ticked it for the host before), a
// line that says why the last attempt failed, and beside them the classes
// found on the network. GUI thread.
#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace lumora {
class TFoundClassesList;
}

namespace lmstudent {

class TfrmStudentLogin : public QDialog {
 public:
  explicit TfrmStudentLogin(QWidget* parent = nullptr);

  /// Shows why the dialog is offered (empty: nothing).
  void SetReason(const QString& text);
  /// The Join button: an empty host or user name keeps the dialog open and
  /// says what is missing; otherwise it closes with the OK result.
  void Button1Click();

  QLabel* lblReason = nullptr;
  QLineEdit* edHost = nullptr;
  QLineEdit* edUser = nullptr;
  QLineEdit* edPwd = nullptr;
  QToolButton* btnReveal = nullptr;
  QCheckBox* chPlain = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  /// The classes found on the network; choosing one fills edHost.
  lumora::TFoundClassesList* lstClasses = nullptr;
};

}  // namespace lmstudent
