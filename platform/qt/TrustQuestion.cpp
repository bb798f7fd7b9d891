/*
 * Builds the first-contact trust question as a plain-text message box and, for the modal case,
 * shows it and reads the answer. AskTrustServer owns the box through unique_ptr and deletes it
 * after exec. The answer is judged by the clicked button's object name, so that name must stay
 * btnTrust.
 */
#include "TrustQuestion.h"

#include <QMessageBox>
#include <QPushButton>

#include <memory>

namespace hx {

namespace {

/// The grouped fingerprint on two lines of eight groups, which fit a box.
QString TwoLines(const QString& fingerprint) {
  const QStringList groups = fingerprint.split(' ', Qt::SkipEmptyParts);
  // Any other group count, such as an ungrouped fingerprint, is shown unchanged on one line.
  if (groups.size() != 16) return fingerprint;
  return groups.mid(0, 8).join(' ') + "\n" + groups.mid(8).join(' ');
}

}  // namespace

QMessageBox* NewTrustQuestion(QWidget* parent, const QString& title, const QString& host,
                              const QString& fingerprint) {
  auto* box = new QMessageBox(parent);
  box->setIcon(QMessageBox::Question);
  box->setWindowTitle(title);
  box->setTextFormat(Qt::PlainText);
  box->setText("This computer has not connected to the class server at " + host +
               " before. The server's certificate has the fingerprint\n\n" + TwoLines(fingerprint) +
               "\n\nCompare it with the fingerprint the server shows in its window or its log. Trust this server "
               "and connect?");
  QPushButton* trust = box->addButton("&Trust", QMessageBox::AcceptRole);
  trust->setObjectName("btnTrust");
  QPushButton* cancel = box->addButton("Cancel", QMessageBox::RejectRole);
  cancel->setObjectName("btnCancel");
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  return box;
}

bool AskTrustServer(QWidget* parent, const QString& title, const QString& host, const QString& fingerprint) {
  std::unique_ptr<QMessageBox> box(NewTrustQuestion(parent, title, host, fingerprint));
  box->exec();
  // No clicked button counts as a refusal.
  return box->clickedButton() != nullptr && box->clickedButton()->objectName() == "btnTrust";
}

}  // namespace hx
