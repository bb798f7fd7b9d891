// Screen capture through Qt: a frameless window of four known colours is
// shown at a known place and captured; clipping of rectangles to the screen;
// the whole screen; the refusal on a Wayland session. The program runs on
// Qt's offscreen platform, or with --x11 on the Xvfb display named by
// LUMORA_TEST_DISPLAY, where the mouse pointer is also moved over the window
// and the capture is saved as a BMP and a PNG for anyone to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <QCursor>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "CaptureBackend.h"
#include "HxStream.h"
#include "ScreenCapture.h"

namespace hx {
namespace {

bool gX11Requested = false;  // --x11 or --x11-scaled was given
bool gX11Missing = false;    // --x11 was given but there is no display
bool gScaled = false;        // --x11-scaled: Qt scales the display by 2

bool OnX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// Four quadrants of colours whose red, green and blue all differ, so that a
// swapped byte order or a shifted row shows.
constexpr int kWidth = 80;
constexpr int kHeight = 60;
constexpr uint32_t kTopLeft = 0x102030;
constexpr uint32_t kTopRight = 0xC04080;
constexpr uint32_t kBottomLeft = 0x30A0F0;
constexpr uint32_t kBottomRight = 0xF0E010;

uint32_t QuadrantColour(int x, int y) {
  if (y < kHeight / 2) return x < kWidth / 2 ? kTopLeft : kTopRight;
  return x < kWidth / 2 ? kBottomLeft : kBottomRight;
}

class QuadrantWidget : public QWidget {
 public:
  QuadrantWidget() : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFixedSize(kWidth, kHeight);
  }
  int Paints() const { return paints_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const int w = kWidth / 2, h = kHeight / 2;
    painter.fillRect(0, 0, w, h, QColor::fromRgb(kTopLeft));
    painter.fillRect(w, 0, kWidth - w, h, QColor::fromRgb(kTopRight));
    painter.fillRect(0, h, w, kHeight - h, QColor::fromRgb(kBottomLeft));
    painter.fillRect(w, h, kWidth - w, kHeight - h, QColor::fromRgb(kBottomRight));
    ++paints_;
  }

 private:
  int paints_ = 0;
};

template <typename Pred>
bool PumpUntil(Pred done, int limitMs = 10000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class ScreenCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (gX11Missing) GTEST_SKIP() << "LUMORA_TEST_DISPLAY is not set: there is no Xvfb display to capture from "
                                     "(scripts/test starts one)";
    // Under scaling only the scaled test runs: the others place windows and
    // rectangles in the same pixels.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (gScaled && name.find("ScaleFactor") == std::string::npos) GTEST_SKIP() << "runs unscaled";
  }

  // Shows the quadrant window with its top left corner at (x, y) and waits
  // until it is on the screen and painted.
  void ShowAt(int x, int y) {
    widget_ = std::make_unique<QuadrantWidget>();
    widget_->move(x, y);
    widget_->show();
    ASSERT_TRUE(PumpUntil([&] {
      return widget_->windowHandle() && widget_->windowHandle()->isExposed() && widget_->Paints() > 0 &&
             widget_->geometry().topLeft() == QPoint(x, y);
    })) << "the window was not shown and painted at (" << x << ", " << y << ")";
    QCoreApplication::processEvents();
  }

  // Checks every pixel of a capture whose top left corner is the screen
  // point origin against the window at windowAt; pixels off the window are
  // not checked.
  static void ExpectWindowPixels(const TBitmap24& bitmap, QPoint origin, QPoint windowAt) {
    int wrong = 0;
    for (int y = 0; y < bitmap.Height; ++y)
      for (int x = 0; x < bitmap.Width; ++x) {
        const int wx = origin.x() + x - windowAt.x(), wy = origin.y() + y - windowAt.y();
        if (wx < 0 || wy < 0 || wx >= kWidth || wy >= kHeight) continue;
        if (bitmap.Pixel(x, y) != QuadrantColour(wx, wy) && ++wrong <= 5)
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex << bitmap.Pixel(x, y) << ", expected "
                        << QuadrantColour(wx, wy);
      }
    EXPECT_EQ(0, wrong);
  }

  std::unique_ptr<QuadrantWidget> widget_;
};

TEST_F(ScreenCaptureTest, CapturesAWindowAtAKnownPlace) {
  ShowAt(40, 30);
  const TBitmap24 bitmap = CaptureRect(TRect{40, 30, 40 + kWidth, 30 + kHeight});
  ASSERT_EQ(kWidth, bitmap.Width);
  ASSERT_EQ(kHeight, bitmap.Height);
  ASSERT_EQ(size_t{kWidth * kHeight * 3}, bitmap.Pixels.size());
  // Corners and centres of the quadrants, then every pixel.
  EXPECT_EQ(kTopLeft, bitmap.Pixel(0, 0));
  EXPECT_EQ(kTopRight, bitmap.Pixel(kWidth - 1, 0));
  EXPECT_EQ(kBottomLeft, bitmap.Pixel(0, kHeight - 1));
  EXPECT_EQ(kBottomRight, bitmap.Pixel(kWidth - 1, kHeight - 1));
  // The raw bytes are blue, green, red.
  EXPECT_EQ(0x30, bitmap.Pixels[0]);
  EXPECT_EQ(0x20, bitmap.Pixels[1]);
  EXPECT_EQ(0x10, bitmap.Pixels[2]);
  ExpectWindowPixels(bitmap, {40, 30}, {40, 30});

  // A rectangle that starts inside the window is offset accordingly.
  const TBitmap24 part = CaptureRect(TRect{60, 45, 100, 75});
  ASSERT_EQ(40, part.Width);
  ASSERT_EQ(30, part.Height);
  ExpectWindowPixels(part, {60, 45}, {40, 30});
  EXPECT_EQ(kTopLeft, part.Pixel(0, 0));
  EXPECT_EQ(kBottomRight, part.Pixel(39, 29));
}

TEST_F(ScreenCaptureTest, ClipsRectanglesToTheScreen) {
  ShowAt(0, 0);
  const TRect screen = ScreenRect();
  const int sw = screen.Right, sh = screen.Bottom;
  ASSERT_GT(sw, kWidth);
  ASSERT_GT(sh, kHeight);
  struct Case {
    const char* name;
    TRect rect;
    bool empty;
    TRect clipped;  // the screen area the bitmap shows
  };
  const Case cases[] = {
      {"inside", {0, 0, kWidth, kHeight}, false, {0, 0, kWidth, kHeight}},
      {"negative left and top", {-10, -20, 40, 30}, false, {0, 0, 40, 30}},
      {"right and bottom beyond the screen", {sw - 30, sh - 20, sw + 100, sh + 100}, false, {sw - 30, sh - 20, sw, sh}},
      {"the whole 32-bit range", {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, false, {0, 0, sw, sh}},
      {"right equals left", {10, 10, 10, 50}, true, {}},
      {"right before left", {50, 10, 10, 50}, true, {}},
      {"bottom before top", {10, 50, 50, 10}, true, {}},
      {"fully left of the screen", {-100, 0, -1, 10}, true, {}},
      {"fully right of the screen", {sw, 0, sw + 10, 10}, true, {}},
      {"fully below the screen", {0, sh, 10, sh + 5}, true, {}},
      {"reversed across the whole range", {INT_MAX, INT_MAX, INT_MIN, INT_MIN}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.empty) {
      try {
        CaptureRect(c.rect);
        ADD_FAILURE() << "an empty capture area gave a picture";
      } catch (const EScreenCapture& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("empty or outside the screen")) << e.what();
        EXPECT_NE(std::string::npos, std::string(e.what()).find("General > Config...")) << e.what();
      }
      continue;
    }
    const TBitmap24 bitmap = CaptureRect(c.rect);
    EXPECT_EQ(c.clipped.Width(), bitmap.Width);
    EXPECT_EQ(c.clipped.Height(), bitmap.Height);
    EXPECT_EQ(size_t(bitmap.Width) * bitmap.Height * 3, bitmap.Pixels.size());
    ExpectWindowPixels(bitmap, {c.clipped.Left, c.clipped.Top}, {0, 0});
  }
}

TEST_F(ScreenCaptureTest, CaptureScreenHasTheScreensSize) {
  ShowAt(100, 50);
  const QSize size = QGuiApplication::primaryScreen()->size();
  EXPECT_EQ((TRect{0, 0, size.width(), size.height()}), ScreenRect());
  const TBitmap24 bitmap = CaptureScreen();
  EXPECT_EQ(size.width(), bitmap.Width);
  EXPECT_EQ(size.height(), bitmap.Height);
  ASSERT_EQ(size_t(size.width()) * size.height() * 3, bitmap.Pixels.size());
  ExpectWindowPixels(bitmap, {0, 0}, {100, 50});
}

TEST_F(ScreenCaptureTest, OnAWaylandSessionTheX11GrabRefusesAndThePortalServes) {
  // The session type is read at each capture and each choice of backend.
  EXPECT_EQ(TCaptureKind::X11, SessionCaptureKind());
  EXPECT_EQ("X11", NewCaptureBackend()->Name());
  ASSERT_EQ(0, setenv("XDG_SESSION_TYPE", "wayland", 1));
  struct Restore {
    ~Restore() { unsetenv("XDG_SESSION_TYPE"); }
  } restore;
  EXPECT_EQ(TCaptureKind::Portal, SessionCaptureKind());
  EXPECT_EQ("screen-cast portal", NewCaptureBackend()->Name());
  for (auto capture : {+[] { CaptureRect(TRect{0, 0, 10, 10}); }, +[] { CaptureScreen(); }}) {
    try {
      capture();
      ADD_FAILURE() << "the X11 grab captured on a Wayland session";
    } catch (const EScreenCapture& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot read the screen of a Wayland session"))
          << e.what();
    }
  }
  unsetenv("XDG_SESSION_TYPE");
  EXPECT_NO_THROW(CaptureRect(TRect{0, 0, 10, 10})) << "an X11 or offscreen session captures again";
}

TEST_F(ScreenCaptureTest, UnderAScaleFactorOf2ThePointerTheRectangleAndThePictureAgree) {
  if (!gScaled) GTEST_SKIP() << "runs on the Xvfb display with QT_SCALE_FACTOR=2 (ScreenCapture_test --x11-scaled)";
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_DOUBLE_EQ(2.0, screen->devicePixelRatio());
  // The screen in device pixels: the display's own size, twice Qt's
  // logical one.
  const TRect device = ScreenRect();
  EXPECT_EQ(screen->size().width() * 2, device.Right);
  EXPECT_EQ(screen->size().height() * 2, device.Bottom);
  auto backend = NewCaptureBackend();

  // A window at logical (100, 50) covers the device pixels (200, 100) to
  // (360, 220), each quadrant 80 x 60 of them.
  ShowAt(100, 50);
  const QPoint windowAt(200, 100);
  const TBitmap24 cut = backend->Grab({false, {200, 100, 360, 220}});
  ASSERT_EQ(160, cut.Width);
  ASSERT_EQ(120, cut.Height);
  struct Probe {
    int x, y;
    uint32_t rgb;
  };
  for (const Probe& p : {Probe{0, 0, kTopLeft}, Probe{79, 59, kTopLeft}, Probe{80, 0, kTopRight},
                         Probe{0, 60, kBottomLeft}, Probe{159, 119, kBottomRight}})
    EXPECT_EQ(p.rgb, cut.Pixel(p.x, p.y)) << p.x << "," << p.y;
  // An odd device rectangle, which no logical one matches.
  const TBitmap24 odd = backend->Grab({false, {279, 159, 282, 162}});
  ASSERT_EQ(3, odd.Width);
  ASSERT_EQ(3, odd.Height);
  EXPECT_EQ(kTopLeft, odd.Pixel(0, 0));     // device (279, 159)
  EXPECT_EQ(kBottomRight, odd.Pixel(1, 1));  // device (280, 160)

  // The pointer over the bottom right quadrant: its position and the
  // picture's pixel there agree.
  const QPoint logicalPointer(100 + 60, 50 + 45);
  QCursor::setPos(logicalPointer);
  ASSERT_TRUE(PumpUntil([&] { return QCursor::pos() == logicalPointer; })) << "the pointer did not move";
  const std::optional<TScreenPoint> pointer = backend->PointerPos();
  ASSERT_TRUE(pointer);
  EXPECT_EQ((TScreenPoint{320, 190}), *pointer);
  const TBitmap24 whole = backend->Grab({});
  ASSERT_EQ(device.Right, whole.Width);
  EXPECT_EQ(kBottomRight, whole.Pixel(pointer->X, pointer->Y));
  EXPECT_EQ(kTopLeft, whole.Pixel(windowAt.x() + 5, windowAt.y() + 5));
}

TEST_F(ScreenCaptureTest, PointerOverTheWindowIsNotCapturedAndTheCaptureIsSaved) {
  if (!OnX11()) GTEST_SKIP() << "runs on the Xvfb display only (ScreenCapture_test --x11 with LUMORA_TEST_DISPLAY)";
  const QPoint at(200, 150);
  ShowAt(at.x(), at.y());
  const QPoint pointer = at + QPoint(kWidth / 2 - 3, kHeight / 2 - 3);
  QCursor::setPos(pointer);
  ASSERT_TRUE(PumpUntil([&] { return QCursor::pos() == pointer; })) << "the pointer did not move over the window";
  QCoreApplication::processEvents();

  const TBitmap24 bitmap = CaptureRect(TRect{at.x(), at.y(), at.x() + kWidth, at.y() + kHeight});
  ASSERT_EQ(kWidth, bitmap.Width);
  ASSERT_EQ(kHeight, bitmap.Height);
  // Every pixel is the window's own, also those under the pointer.
  ExpectWindowPixels(bitmap, at, at);

  // Save the capture and some surroundings so that anyone can look at it.
  const TBitmap24 around = CaptureRect(TRect{at.x() - 40, at.y() - 40, at.x() + kWidth + 40, at.y() + kHeight + 40});
  ExpectWindowPixels(around, at - QPoint(40, 40), at);
  TMemoryStream bmp;
  WriteBmp(around, bmp);
  const QByteArray bytes(reinterpret_cast<const char*>(bmp.Memory()), static_cast<qsizetype>(bmp.Size()));
  const std::string dir = LUMORA_SCREEN_OUT_DIR;
  FILE* file = std::fopen((dir + "/screen_capture.bmp").c_str(), "wb");
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(size_t(bytes.size()), std::fwrite(bytes.data(), 1, size_t(bytes.size()), file));
  std::fclose(file);
  const QImage image = QImage::fromData(bytes, "BMP");
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(QColor::fromRgb(kTopLeft).rgb(), image.pixel(40, 40));
  EXPECT_TRUE(image.save(QString::fromStdString(dir + "/screen_capture.png"), "PNG"));
  std::printf("saved %s/screen_capture.bmp and %s/screen_capture.png\n", dir.c_str(), dir.c_str());
}

}  // namespace
}  // namespace hx

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--x11") == 0) hx::gX11Requested = true;
    if (std::strcmp(argv[i], "--x11-scaled") == 0) hx::gX11Requested = hx::gScaled = true;
  }
  const char* display = std::getenv("LUMORA_TEST_DISPLAY");
  if (hx::gX11Requested && display && *display) {
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("DISPLAY", display, 1);
    if (hx::gScaled) setenv("QT_SCALE_FACTOR", "2", 1);
  } else {
    hx::gX11Missing = hx::gX11Requested;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  // The tests choose the session type themselves; a developer's Wayland
  // desktop must not turn every capture into a refusal.
  unsetenv("XDG_SESSION_TYPE");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
