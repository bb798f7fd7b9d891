/*
 * Masks a line edit and adds a checkable button that switches the edit between masked and plain
 * text, relabelling itself to match.
 */
#include "PasswordEdit.h"

#include <QLineEdit>
#include <QToolButton>

namespace hx {

QToolButton* AddRevealButton(QLineEdit* edit, QWidget* parent, const QRect& geometry) {
  edit->setEchoMode(QLineEdit::Password);
  auto* button = new QToolButton(parent);
  button->setGeometry(geometry);
  button->setText("Show");
  button->setCheckable(true);
  button->setToolTip("Show or hide the password");
  // The edit is the connection's context object, so the lambda is disconnected once the edit is
  // destroyed.
  QObject::connect(button, &QToolButton::toggled, edit, [edit, button](bool shown) {
    edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    button->setText(shown ? "Hide" : "Show");
  });
  return button;
}

}  // namespace hx
