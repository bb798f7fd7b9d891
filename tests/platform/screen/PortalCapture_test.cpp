// The Wayland backend on the headless desktop that the test script starts
// (sway, PipeWire, xdg-desktop-portal with xdg-desktop-portal-wlr): a
// full-screen window of ours with known pixels is captured through the
// screen-cast portal and compared pixel for pixel, whole and cut to
// rectangles; a stream of frames follows the window as it changes. Private
// portals of the test's own answer through choosers that count, cancel, fail
// or take their time: the restore token is stored and spares the next start
// its question, a cancelled and a failed request are told apart, and a
// second capture while one waits is refused. Without the desktop every test
// skips with the reason.
//
// The test thread is the GUI thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "CaptureBackend.h"
#include "support/PortalStack.h"

namespace hx {
namespace {

using lumora::test::kWaylandHeight;
using lumora::test::kWaylandWidth;
using lumora::test::TChooser;
using lumora::test::TPortalStack;

bool gNoSession = false;

// Red, green and blue all differ from pixel to pixel and between
// neighbouring rows, so that a swapped byte order, a shifted row or a wrong
// stride shows.
uint32_t KnownColour(int x, int y) {
  const uint32_t red = static_cast<uint32_t>(x) & 0xFF;
  const uint32_t green = static_cast<uint32_t>(y) & 0xFF;
  const uint32_t blue = ((static_cast<uint32_t>(x) >> 8) * 40 + (static_cast<uint32_t>(y) >> 8) * 90 + 17) & 0xFF;
  return red << 16 | green << 8 | blue;
}

class TKnownWindow : public QWidget {
 public:
  TKnownWindow() : image_(kWaylandWidth, kWaylandHeight, QImage::Format_RGB32) {
    setWindowFlags(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_OpaquePaintEvent);
    for (int y = 0; y < image_.height(); ++y)
      for (int x = 0; x < image_.width(); ++x) image_.setPixel(x, y, 0xFF000000u | KnownColour(x, y));
  }
  /// A flat colour instead of the pattern (0: the pattern).
  void SetFlat(uint32_t rgb) {
    flat_ = rgb;
    update();
  }
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    if (flat_)
      p.fillRect(rect(), QColor::fromRgb(flat_));
    else
      p.drawImage(0, 0, image_);
    ++paints;
  }

 private:
  QImage image_;
  uint32_t flat_ = 0;
};

template <typename Pred>
bool PumpUntil(Pred done, int limitMs = 15000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

void Pump(int ms) {
  PumpUntil([] { return false; }, ms);
}

// Every pixel of the bitmap against the pattern, the bitmap's top left
// corner being the screen point (left, top).
void ExpectKnownPixels(const TBitmap24& bitmap, int left, int top) {
  int wrong = 0;
  for (int y = 0; y < bitmap.Height; ++y)
    for (int x = 0; x < bitmap.Width; ++x)
      if (bitmap.Pixel(x, y) != KnownColour(left + x, top + y) && ++wrong <= 5)
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex << bitmap.Pixel(x, y) << ", expected "
                      << KnownColour(left + x, top + y);
  EXPECT_EQ(0, wrong) << "pixels that differ from the window's";
}

class PortalCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (gNoSession) GTEST_SKIP() << lumora::test::kNoWaylandSession;
    window_ = std::make_unique<TKnownWindow>();
    window_->showFullScreen();
    ASSERT_TRUE(PumpUntil([&] {
      return window_->windowHandle() && window_->windowHandle()->isExposed() && window_->paints > 0 &&
             window_->size() == QSize(kWaylandWidth, kWaylandHeight);
    })) << "the window did not cover the output: " << window_->width() << " x " << window_->height();
    Pump(200);  // the compositor shows what was painted
  }

  /// The portal backend on the session's bus, or on another.
  std::unique_ptr<TCaptureBackend> Backend(const std::string& bus = {}, const std::string& token = {}) {
    TCaptureOptions options;
    options.Kind = TCaptureKind::Portal;
    options.BusAddress = bus;
    options.RestoreToken = token;
    options.AnswerLimit = std::chrono::seconds(30);
    options.OnRestoreToken = [this](const std::string& t) { tokens_.push_back(t); };
    return NewCaptureBackend(options);
  }

  std::unique_ptr<TKnownWindow> window_;
  std::vector<std::string> tokens_;
};

TEST_F(PortalCaptureTest, TheSessionChoosesThePortalAndTheWholeScreenHoldsTheWindowsPixels) {
  EXPECT_EQ(TCaptureKind::Portal, SessionCaptureKind());
  auto backend = NewCaptureBackend({});
  EXPECT_EQ("screen-cast portal", backend->Name());
  const TBitmap24 bitmap = backend->Grab({});
  ASSERT_EQ(kWaylandWidth, bitmap.Width);
  ASSERT_EQ(kWaylandHeight, bitmap.Height);
  ExpectKnownPixels(bitmap, 0, 0);

  // The sharing stays open: the next picture asks nothing and shows the
  // window as it is now.
  window_->SetFlat(0x3366CC);
  Pump(300);
  const TBitmap24 flat = backend->Grab({});
  EXPECT_EQ(0x3366CCu, flat.Pixel(0, 0));
  EXPECT_EQ(0x3366CCu, flat.Pixel(kWaylandWidth - 1, kWaylandHeight - 1));
}

TEST_F(PortalCaptureTest, TheRectangleCutsTheFrame) {
  auto backend = Backend();
  struct Case {
    const char* name;
    TRect rect;
    TRect shown;  // the screen area the bitmap shows; empty: refused
  };
  const int w = kWaylandWidth, h = kWaylandHeight;
  const Case cases[] = {
      {"inside", {100, 50, 300, 200}, {100, 50, 300, 200}},
      {"one pixel", {w - 1, h - 1, w, h}, {w - 1, h - 1, w, h}},
      {"beyond the right and bottom edges", {w - 30, h - 20, w + 500, h + 500}, {w - 30, h - 20, w, h}},
      {"negative left and top", {-40, -40, 60, 30}, {0, 0, 60, 30}},
      {"reversed", {300, 300, 100, 100}, {}},
      {"off the screen", {w, 0, w + 100, 100}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TCaptureArea area{false, c.rect};
    if (c.shown.Width() == 0) {
      try {
        backend->Grab(area);
        ADD_FAILURE() << "an empty area gave a picture";
      } catch (const EScreenCaptureCancelled&) {
        ADD_FAILURE() << "an empty area is not a cancellation";
      } catch (const EScreenCapture& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("empty or outside the screen of 1280 x 720"))
            << e.what();
      }
      continue;
    }
    const TBitmap24 bitmap = backend->Grab(area);
    ASSERT_EQ(c.shown.Width(), bitmap.Width);
    ASSERT_EQ(c.shown.Height(), bitmap.Height);
    ExpectKnownPixels(bitmap, c.shown.Left, c.shown.Top);
  }
  // One question for all of them.
  EXPECT_EQ(1u, tokens_.size());
}

TEST_F(PortalCaptureTest, TheRestoreTokenIsStoredAndTheNextRunDoesNotAsk) {
  TChooser chooser(lumora::test::WaylandVariable("LUMORA_TEST_WAYLAND_OUTPUT"));
  TPortalStack stack(chooser.Config());
  ASSERT_TRUE(stack.Ready()) << stack.Why();

  // The first run asks (the chooser runs) and hands out a token to store.
  auto first = Backend(stack.BusAddress());
  ExpectKnownPixels(first->Grab({false, {0, 0, 64, 48}}), 0, 0);
  EXPECT_EQ(1, chooser.Runs());
  ASSERT_EQ(1u, tokens_.size());
  const std::string stored = tokens_[0];
  EXPECT_FALSE(stored.empty()) << "the portal issues restore tokens (XDPW_PERSIST_MODE=permanent)";
  first.reset();  // the console ends: the sharing ends

  // The next run starts with the stored token: nobody is asked, and the
  // spent token is replaced by the one this start gave.
  auto next = Backend(stack.BusAddress(), stored);
  ExpectKnownPixels(next->Grab({false, {10, 10, 74, 58}}), 10, 10);
  EXPECT_EQ(1, chooser.Runs()) << "the restore token did not spare the question";
  ASSERT_EQ(2u, tokens_.size());
  EXPECT_FALSE(tokens_[1].empty());
}

TEST_F(PortalCaptureTest, ACancelledRequestIsToldApartFromAFailedOne) {
  {
    SCOPED_TRACE("the chooser chose nothing: cancelled");
    TChooser chooser("");
    TPortalStack stack(chooser.Config());
    ASSERT_TRUE(stack.Ready()) << stack.Why();
    // A token the portal cannot read is left out instead of failing the start.
    auto backend = Backend(stack.BusAddress(), "a token the portal never gave");
    for (int attempt = 0; attempt < 2; ++attempt) {  // nothing sticks: the second press asks again
      try {
        backend->Grab({});
        ADD_FAILURE() << "a picture came";
      } catch (const EScreenCaptureCancelled& e) {
        EXPECT_STREQ("The screen was not shared: the request to share it was cancelled.", e.what());
      }
      EXPECT_FALSE(backend->Busy());
    }
    EXPECT_EQ(2, chooser.Runs());
    // The token was spent by the first start and is no longer to be stored;
    // none came back.
    EXPECT_EQ(std::vector<std::string>{""}, tokens_);
  }
  {
    SCOPED_TRACE("the portal's backend died while it asked: failed");
    TChooser chooser("");
    TPortalStack stack(chooser.Config());
    ASSERT_TRUE(stack.Ready()) << stack.Why();
    chooser.SetAction("kill -KILL " + std::to_string(stack.BackendPid()) + "\nsleep 1");
    auto backend = Backend(stack.BusAddress());
    try {
      backend->Grab({});
      ADD_FAILURE() << "a picture came";
    } catch (const EScreenCaptureCancelled& e) {
      ADD_FAILURE() << "not a cancellation: " << e.what();
    } catch (const EScreenCapture& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("The screen cannot be shared")) << e.what();
    }
    EXPECT_FALSE(backend->Busy());
  }
}

TEST_F(PortalCaptureTest, NoBusAndABusWithoutAPortalAreReportedAsSuch) {
  TPortalStack bare("", false);
  ASSERT_TRUE(bare.Ready()) << bare.Why();
  struct Case {
    const char* name;
    std::string bus;
    const char* says;
  };
  const Case cases[] = {
      {"no bus", "unix:path=/tmp/lumora-no-such-bus", "session bus cannot be reached"},
      {"a bus without a portal", bare.BusAddress(), "the desktop offers no screen-cast portal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = Backend(c.bus);
    try {
      backend->Grab({});
      ADD_FAILURE() << "a picture came";
    } catch (const EScreenCaptureCancelled& e) {
      ADD_FAILURE() << "not a cancellation: " << e.what();
    } catch (const EScreenCapture& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.says)) << e.what();
    }
    EXPECT_FALSE(backend->PointerPos());
    EXPECT_EQ(kPointerUnavailable, backend->PointerNote());
  }
  EXPECT_TRUE(tokens_.empty());
}

TEST_F(PortalCaptureTest, ASecondCaptureWhileTheFirstWaitsIsRefused) {
  TChooser chooser(lumora::test::WaylandVariable("LUMORA_TEST_WAYLAND_OUTPUT"), 1.5);
  TPortalStack stack(chooser.Config());
  ASSERT_TRUE(stack.Ready()) << stack.Why();
  auto backend = Backend(stack.BusAddress());
  bool checked = false;
  // Runs while the first capture waits for the slow chooser.
  QTimer::singleShot(500, [&] {
    checked = true;
    EXPECT_TRUE(backend->Busy());
    EXPECT_THROW(backend->Grab({}), EScreenCapture);
    EXPECT_THROW(backend->StartStream({}, 0, [](const TBitmap24&) {}), EScreenCapture);
  });
  const TBitmap24 bitmap = backend->Grab({});
  EXPECT_TRUE(checked);
  EXPECT_EQ(kWaylandWidth, bitmap.Width);
  EXPECT_FALSE(backend->Busy());
  EXPECT_EQ(1, chooser.Runs());
}

TEST_F(PortalCaptureTest, AStreamDeliversFramesAsTheScreenChangesAndStops) {
  auto backend = Backend();
  int frames = 0;
  uint32_t last = 0;
  backend->StartStream({false, {200, 100, 264, 148}}, 0, [&](const TBitmap24& frame) {
    ++frames;
    EXPECT_EQ(64, frame.Width);
    EXPECT_EQ(48, frame.Height);
    last = frame.Pixel(10, 10);
  });
  EXPECT_TRUE(backend->Streaming());
  ASSERT_TRUE(PumpUntil([&] { return frames >= 1; })) << "no first frame";
  EXPECT_EQ(KnownColour(210, 110), last);
  for (uint32_t colour : {0xAA2211u, 0x11AA22u, 0x2211AAu}) {
    window_->SetFlat(colour);
    EXPECT_TRUE(PumpUntil([&] { return last == colour; })) << std::hex << colour << " did not come";
  }
  backend->StopStream();
  EXPECT_FALSE(backend->Streaming());
  const int stopped = frames;
  window_->SetFlat(0x808080);
  Pump(500);
  EXPECT_EQ(stopped, frames) << "frames came after the stream stopped";
  // The sharing outlives the stream: a picture asks nothing.
  EXPECT_EQ(0x808080u, backend->Grab({}).Pixel(5, 5));
  EXPECT_EQ(1u, tokens_.size());
}

TEST_F(PortalCaptureTest, TheWlrootsPortalGivesNoPointerAndSaysSo) {
  auto backend = Backend();
  // Before anything is shared the portal's offers tell already.
  EXPECT_FALSE(backend->PointerPos());
  const std::string note = backend->PointerNote();
  EXPECT_EQ(kPointerUnavailable, note);
  backend->Grab({false, {0, 0, 8, 8}});
  EXPECT_FALSE(backend->PointerPos()) << "the cursor is hidden, not sent as metadata";
  EXPECT_EQ(note, backend->PointerNote());
}

}  // namespace
}  // namespace hx

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (lumora::test::WaylandSessionAvailable()) {
    lumora::test::UseWaylandSession();
  } else {
    hx::gNoSession = true;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
