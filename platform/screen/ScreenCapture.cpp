// Screen capture through Qt: the primary screen's pixels copied into a 24-bit
// bitmap, in the screen's device pixels.
#include "ScreenCapture.h"

#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QThread>

#include <algorithm>
#include <cassert>
#include <cmath>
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

// The primary screen's size in device pixels: its logical size times its
// scale factor (Qt's logical size is the device size divided by the factor).
QSize DeviceSize(const QScreen& screen) {
  const qreal factor = screen.devicePixelRatio();
  return QSize(qRound(screen.size().width() * factor), qRound(screen.size().height() * factor));
}

}  // namespace

TRect ClipCaptureRect(const TRect& rect, int32_t width, int32_t height) {
  const int32_t left = std::max<int32_t>(rect.Left, 0);
  const int32_t top = std::max<int32_t>(rect.Top, 0);
  const int32_t right = std::min<int32_t>(rect.Right, width);
  const int32_t bottom = std::min<int32_t>(rect.Bottom, height);
  if (right <= left || bottom <= top)
    throw EScreenCapture("The capture area (" + std::to_string(rect.Left) + ", " + std::to_string(rect.Top) + ", " +
                         std::to_string(rect.Right) + ", " + std::to_string(rect.Bottom) +
                         ") is empty or outside the screen of " + std::to_string(width) + " x " +
                         std::to_string(height) +
                         " pixels. Set a capture area on the screen under General > Config... .");
  return TRect{left, top, right, bottom};
}

TRect ScreenRect() {
  const QSize size = DeviceSize(PrimaryScreen());
  return TRect{0, 0, size.width(), size.height()};
}

TBitmap24 CaptureScreen() { return CaptureRect(ScreenRect()); }

TBitmap24 CaptureRect(const TRect& rect) {
  QScreen& screen = PrimaryScreen();
  if (OnWaylandSession())
    throw EScreenCapture(
        "The X11 capture cannot read the screen of a Wayland session; the desktop's screen-cast portal serves "
        "there.");

  const QSize device = DeviceSize(screen);
  const TRect clipped = ClipCaptureRect(rect, device.width(), device.height());

  // grabWindow takes logical coordinates and returns device pixels. Grab the
  // logical rectangle that covers the device one, then cut the device pixels
  // out of it; Qt places a logical point at the device pixel round(x *
  // factor). Without scaling this is the rectangle itself.
  const qreal factor = screen.devicePixelRatio();
  const int logicalLeft = static_cast<int>(std::floor(clipped.Left / factor));
  const int logicalTop = static_cast<int>(std::floor(clipped.Top / factor));
  const int logicalRight = std::min(static_cast<int>(std::ceil(clipped.Right / factor)), screen.size().width());
  const int logicalBottom = std::min(static_cast<int>(std::ceil(clipped.Bottom / factor)), screen.size().height());
  // grabWindow of window 0 copies the screen's framebuffer; the mouse cursor
  // is an overlay of the display server and is never part of it.
  const QPixmap pixmap =
      screen.grabWindow(0, logicalLeft, logicalTop, logicalRight - logicalLeft, logicalBottom - logicalTop);
  if (pixmap.isNull()) throw EScreenCapture("The screen could not be captured: the display returned no picture.");
  const QImage grabbed = pixmap.toImage().convertToFormat(QImage::Format_BGR888);
  if (grabbed.isNull()) throw EScreenCapture("The screen could not be captured: the picture could not be converted.");
  const QRect wanted = QRect(clipped.Left - qRound(logicalLeft * factor), clipped.Top - qRound(logicalTop * factor),
                             clipped.Width(), clipped.Height())
                           .intersected(grabbed.rect());
  if (wanted.isEmpty()) throw EScreenCapture("The screen could not be captured: the display returned no picture.");

  TBitmap24 bitmap;
  bitmap.Width = wanted.width();
  bitmap.Height = wanted.height();
  // Format_BGR888 holds blue, green, red bytes in memory order, as the bitmap
  // does; only the rows' padding is left behind.
  const size_t rowBytes = static_cast<size_t>(bitmap.Width) * 3;
  bitmap.Pixels.resize(rowBytes * static_cast<size_t>(bitmap.Height));
  for (int y = 0; y < bitmap.Height; ++y) {
    const uchar* source = grabbed.constScanLine(wanted.top() + y) + static_cast<size_t>(wanted.left()) * 3;
    std::memcpy(bitmap.Pixels.data() + rowBytes * static_cast<size_t>(y), source, rowBytes);
  }
  return bitmap;
}

TScreenPoint CursorPos() {
  QScreen& screen = PrimaryScreen();
  // QCursor::pos() is logical; the device pixel is the offset from the
  // screen's corner times the factor.
  const QPoint logical = QCursor::pos(&screen) - screen.geometry().topLeft();
  const qreal factor = screen.devicePixelRatio();
  return TScreenPoint{qRound(logical.x() * factor), qRound(logical.y() * factor)};
}

}  // namespace hx
