// The program's logo, drawn in code: a blue disc with a white screen and the
// arcs of a voice in front of it. Used for the window's picture, the window
// icon and the notification-area icon.
#pragma once

#include <QPixmap>

namespace lumora {

/// The logo as a square pixmap of size pixels with a transparent background.
/// Needs a QGuiApplication.
QPixmap DrawLogo(int size);

}  // namespace lumora
