/*
 * Builds the "Join the class" dialog as one grid. A hidden reason line sits across the top. Below
 * it are the host, user name and masked password rows with a reveal button, the box that allows an
 * unencrypted server, and Join and Cancel. A fourth column holds the list of classes found on the
 * network, beside the field rows, and choosing one writes its host into edHost. Cancel rejects at
 * once, while Join goes through Button1Click, which accepts only when host and user name are not
 * blank. The caller fills the fields before exec and reads them back after it.
 */
#include "StudentLogin.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "FoundClassesList.h"
#include "PasswordEdit.h"

namespace lmstudent {

TfrmStudentLogin::TfrmStudentLogin(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Join the class");
  auto* grid = new QGridLayout(this);

  lblReason = new QLabel(this);
  lblReason->setWordWrap(true);
  lblReason->setStyleSheet("color: #a00000;");
  lblReason->setVisible(false);
  // Row 0 spans the three field columns, so a long reason wraps over the full width of the form.
  grid->addWidget(lblReason, 0, 0, 1, 3);

  edHost = new QLineEdit(this);
  edUser = new QLineEdit(this);
  edPwd = new QLineEdit(this);
  auto* hostLabel = new QLabel("&Host:", this);
  hostLabel->setBuddy(edHost);
  auto* userLabel = new QLabel("&User name:", this);
  userLabel->setBuddy(edUser);
  auto* pwdLabel = new QLabel("&Password:", this);
  pwdLabel->setBuddy(edPwd);
  grid->addWidget(hostLabel, 1, 0);
  grid->addWidget(edHost, 1, 1, 1, 2);
  grid->addWidget(userLabel, 2, 0);
  grid->addWidget(edUser, 2, 1, 1, 2);
  grid->addWidget(pwdLabel, 3, 0);
  // The password takes column 1 only; column 2 of this row holds the reveal button.
  grid->addWidget(edPwd, 3, 1);
  // Masked; the button beside it reveals the text on demand.
  btnReveal = hx::AddRevealButton(edPwd, this, {0, 0, 44, 24});
  grid->addWidget(btnReveal, 3, 2);

  // Only for a teacher's server that does not encrypt: the student must
  // choose it, for this host.
  chPlain = new QCheckBox("Allow this server &without encryption", this);
  chPlain->setToolTip("Only when the teacher's class server does not encrypt its connections: everyone on the "
                      "network can then read what you send, your password included.");
  grid->addWidget(chPlain, 4, 1, 1, 2);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  Button1 = new QPushButton("Join", this);
  Button1->setDefault(true);
  Button2 = new QPushButton("Cancel", this);
  buttons->addWidget(Button1);
  buttons->addWidget(Button2);
  grid->addLayout(buttons, 5, 0, 1, 3);
  grid->setColumnMinimumWidth(1, 220);

  // The classes that announce themselves, beside the fields; choosing one
  // fills the host.
  auto* classesLabel = new QLabel("Classes on this &network:", this);
  lstClasses = new lumora::TFoundClassesList(this);
  classesLabel->setBuddy(lstClasses);
  lstClasses->setMinimumWidth(260);
  grid->addWidget(classesLabel, 0, 3);
  // Rows 1 to 4, so the list stands beside the host, user, password and plain-connection rows.
  grid->addWidget(lstClasses, 1, 3, 4, 1);
  // The list is a child of the dialog, so the captured this lives as long as the list that calls
  // back.
  lstClasses->OnChosen = [this](const std::string& host) { edHost->setText(QString::fromStdString(host)); };

  connect(Button1, &QPushButton::clicked, this, &TfrmStudentLogin::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
  setTabOrder(edHost, edUser);
  setTabOrder(edUser, edPwd);
  setTabOrder(edPwd, btnReveal);
  setTabOrder(btnReveal, chPlain);
  setTabOrder(chPlain, Button1);
  setTabOrder(Button1, Button2);
  // Host first by default; a caller may move the focus after construction.
  edHost->setFocus();
}

void TfrmStudentLogin::SetReason(const QString& text) {
  lblReason->setText(text);
  // An empty text hides the label, so no empty red line takes space above the fields.
  lblReason->setVisible(!text.isEmpty());
}

void TfrmStudentLogin::Button1Click() {
  // Trimmed, so a host of spaces alone counts as empty; the password is not checked and may be
  // empty.
  if (edHost->text().trimmed().isEmpty()) {
    SetReason("Type the name or address of the teacher's computer.");
    edHost->setFocus();
    return;
  }
  if (edUser->text().trimmed().isEmpty()) {
    SetReason("Type your user name.");
    edUser->setFocus();
    return;
  }
  // Makes exec return QDialog::Accepted, which the caller takes as the go-ahead to read the
  // fields.
  accept();
}

}  // namespace lmstudent
