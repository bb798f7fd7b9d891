/*
 * Builds the fixed-size log-in dialog and wires its buttons. Login runs Button1Click inside a try
 * block: if it throws, the message is kept in LastError, shown in a non-blocking box, and the
 * dialog stays open. Cancel rejects the dialog. Choosing a class in lstClasses writes that class's
 * host into edHost.
 */
#include "uLogin.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QToolButton>

#include "FoundClassesList.h"
#include "HxException.h"
#include "PasswordEdit.h"

namespace lmadmin {

TfrmLogin::TfrmLogin(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Admin Login");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(620, 203);

  Label1 = new QLabel("Host:", this);
  Label1->setGeometry(24, 28, 80, 20);
  edHost = new QLineEdit(this);
  edHost->setGeometry(110, 26, 210, 24);
  Label1->setBuddy(edHost);

  Label2 = new QLabel("UserID:", this);
  Label2->setGeometry(24, 64, 80, 20);
  edUser = new QLineEdit("admin", this);
  edUser->setGeometry(110, 62, 210, 24);
  // The user field is disabled so the name cannot be edited, and its disabled background is set to
  // grey so it reads as fixed.
  edUser->setEnabled(false);
  QPalette grey = edUser->palette();
  grey.setColor(QPalette::Disabled, QPalette::Base, QColor(0xE0, 0xE0, 0xE0));
  edUser->setPalette(grey);

  // The password is masked; the button beside it reveals it on demand.
  Label3 = new QLabel("Password:", this);
  Label3->setGeometry(24, 100, 80, 20);
  edPwd = new QLineEdit(this);
  edPwd->setGeometry(110, 98, 162, 24);
  Label3->setBuddy(edPwd);
  // The password field is 162 wide, ending at 272; the button starts at 276 and is 44 wide, so it
  // ends at 320, the same right edge as the 210-wide fields above.
  btnReveal = hx::AddRevealButton(edPwd, this, {276, 98, 44, 24});

  Button1 = new QPushButton("Login", this);
  Button1->setGeometry(150, 154, 80, 28);
  // As the default button, Login is triggered by Enter from any field.
  Button1->setDefault(true);
  Button2 = new QPushButton("Cancel", this);
  Button2->setGeometry(240, 154, 80, 28);
  connect(Button1, &QPushButton::clicked, this, [this] {
    try {
      Button1Click();
    } catch (const std::exception& e) {
      LastError = QString::fromUtf8(e.what());
      // open() returns at once and WA_DeleteOnClose frees the box when it is closed.
      auto* box = new QMessageBox(QMessageBox::Critical, "Lumora-Admin", LastError, QMessageBox::Ok, this);
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->open();
    }
  });
  connect(Button2, &QPushButton::clicked, this, &QDialog::reject);

  // The classes that announce themselves; choosing one fills the host.
  lblClasses = new QLabel("Classes on this &network:", this);
  lblClasses->setGeometry(344, 6, 256, 20);
  lstClasses = new lumora::TFoundClassesList(this);
  lstClasses->setGeometry(344, 26, 256, 116);
  lblClasses->setBuddy(lstClasses);
  // Choosing a class replaces any host already typed.
  lstClasses->OnChosen = [this](const std::string& host) { edHost->setText(QString::fromStdString(host)); };

  // Keyboard users start at the host, then the password, then the buttons.
  setTabOrder(edHost, edPwd);
  setTabOrder(edPwd, btnReveal);
  setTabOrder(btnReveal, Button1);
  setTabOrder(Button1, Button2);
  edHost->setFocus();
}

void TfrmLogin::Button1Click() {
  // Because the host is trimmed, a host of only spaces is refused like an empty one.
  if (edHost->text().trimmed().isEmpty()) throw hx::Exception("Can not find host information");
  accept();
}

}  // namespace lmadmin
