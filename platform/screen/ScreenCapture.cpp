// Screen capture through Qt: the primary screen's pixels copied into a 24-bit
// bitmap.
#include "ScreenCapture.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QThread>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

namespace hx {

namespace {

// The application and its primary screen, or EScreenCapture when there is
// no GUI application or no screen to capture.
QScreen& PrimaryScreen() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app)
    throw EScreenCapture("The screen cannot be captured: the program has no graphical application running.");
  // Qt's screens belong to the GUI thread.
  assert(QThread::currentThread() == app->thread());
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) throw EScreenCapture("The screen cannot be captured: no screen is connected.");
  return *screen;
}

// A Wayland compositor hands no program the pixels of other programs'
// windows, natively or through XWayland: the capture would be black. The
// session type is read at each call, so a changed environment counts.
bool OnWaylandSession() {
  if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return true;
  const char* session = std::getenv("XDG_SESSION_TYPE");
  return session && std::strcmp(session, "wayland") == 0;
}

}  // namespace

TRect ScreenRect() {
  const QSize size = PrimaryScreen().size();
  return TRect{0, 0, size.width(), size.height()};
}

TBitmap24 CaptureScreen() { return CaptureRect(ScreenRect()); }

TBitmap24 CaptureRect(const TRect& rect) {
  QScreen& screen = PrimaryScreen();
  if (OnWaylandSession())
    throw EScreenCapture(
        "Screen capture is not possible on a Wayland session. Log out and log in again with an X11 session "
        "to send the screen.");

  // Clip to the screen without subtracting the raw coordinates, which may
  // lie anywhere in the 32-bit range. A reversed rectangle clips to nothing.
  const QSize size = screen.size();
  const int32_t left = std::max<int32_t>(rect.Left, 0);
  const int32_t top = std::max<int32_t>(rect.Top, 0);
  const int32_t right = std::min<int32_t>(rect.Right, size.width());
  const int32_t bottom = std::min<int32_t>(rect.Bottom, size.height());
  if (right <= left || bottom <= top)
    throw EScreenCapture("The capture area (" + std::to_string(rect.Left) + ", " + std::to_string(rect.Top) + ", " +
                         std::to_string(rect.Right) + ", " + std::to_string(rect.Bottom) +
                         ") is empty or outside the screen of " + std::to_string(size.width()) + " x " +
                         std::to_string(size.height()) +
                         " pixels. Set a capture area on the screen under General > Config... .");

  // grabWindow of window 0 copies the screen's framebuffer; the mouse cursor
  // is an overlay of the display server and is never part of it.
  const QPixmap pixmap = screen.grabWindow(0, left, top, right - left, bottom - top);
  if (pixmap.isNull()) throw EScreenCapture("The screen could not be captured: the display returned no picture.");
  const QImage image = pixmap.toImage().convertToFormat(QImage::Format_BGR888);
  if (image.isNull()) throw EScreenCapture("The screen could not be captured: the picture could not be converted.");

  // Under a display scale factor the grab may hold more device pixels than
  // the rectangle's logical size; the bitmap keeps every pixel the display gave.
  TBitmap24 bitmap;
  bitmap.Width = image.width();
  bitmap.Height = image.height();
  // Format_BGR888 holds blue, green, red bytes in memory order, as the bitmap
  // does; only the rows' padding is left behind.
  const size_t rowBytes = static_cast<size_t>(bitmap.Width) * 3;
  bitmap.Pixels.resize(rowBytes * static_cast<size_t>(bitmap.Height));
  for (int y = 0; y < bitmap.Height; ++y) {
    const uchar* source = image.constScanLine(y);
    uint8_t* target = bitmap.Pixels.data() + rowBytes * static_cast<size_t>(y);
    std::memcpy(target, source, rowBytes);
  }
  return bitmap;
}

}  // namespace hx
