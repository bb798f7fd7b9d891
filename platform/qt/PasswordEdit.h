// A password edit that masks its text, with a "Show"/"Hide" button beside it
// that reveals the text on demand. Both programs' password fields use it.
#pragma once

#include <QRect>

class QLineEdit;
class QToolButton;
class QWidget;

namespace hx {

/// Masks edit and places a checkable reveal button at geometry on parent.
/// The button belongs to parent. GUI thread.
QToolButton* AddRevealButton(QLineEdit* edit, QWidget* parent, const QRect& geometry);

}  // namespace hx
