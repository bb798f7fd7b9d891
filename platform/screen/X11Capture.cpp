// The X11 backend: pictures through Qt's grab of the primary screen. A
// stream polls on a timer: where the display offers shared memory and DAMAGE
// (X11ShmGrab.h), a tick grabs only when something was drawn since the last
// grab, and the grab is a shared-memory copy; elsewhere (Qt's offscreen
// platform, a remote display) every tick is Qt's grab.
#include <QGuiApplication>
#include <QTimer>

#include "CaptureBackends.h"
#include "X11ShmGrab.h"

namespace hx {

namespace {

class TX11Capture final : public TCaptureBackend {
 public:
  std::string Name() const override { return "X11"; }

  TBitmap24 Grab(const TCaptureArea& area) override {
    return area.FullScreen ? CaptureScreen() : CaptureRect(area.Rect);
  }

  bool Busy() const override { return false; }

  void StartStream(const TCaptureArea& area, int maxFramesPerSecond, TFrameEvent onFrame) override {
    StopStream();
    Grab(area);  // an area off the screen raises here, not in the timer
    FArea = area;
    FOnFrame = std::move(onFrame);
    if (!FShm && QGuiApplication::platformName() == QLatin1String("xcb")) FShm = TX11ShmGrab::Open();
    FTimer = std::make_unique<QTimer>();
    FTimer->setInterval(maxFramesPerSecond > 0 ? 1000 / maxFramesPerSecond : 0);
    QObject::connect(FTimer.get(), &QTimer::timeout, [this] { Tick(); });
    FTimer->start();
  }

  void StopStream() override {
    FTimer.reset();
    FOnFrame = nullptr;
  }

  bool Streaming() const override { return FTimer != nullptr; }

  std::optional<TScreenPoint> PointerPos() override { return CursorPos(); }

  std::string PointerNote() override { return {}; }

 private:
  void Tick() {
    TBitmap24 frame;
    try {
      if (FShm) {
        if (!FShm->Damaged()) return;  // nothing drawn since the last frame
        frame = FShm->Grab(FArea);
      } else {
        frame = Grab(FArea);
      }
    } catch (const EScreenCapture&) {
      // The screen shrank under the area, or the display went away.
      StopStream();
      return;
    }
    // The handler may stop or replace the stream: call a copy.
    TFrameEvent handler = FOnFrame;
    handler(frame);
  }

  TCaptureArea FArea;
  TFrameEvent FOnFrame;
  std::unique_ptr<QTimer> FTimer;
  std::unique_ptr<TX11ShmGrab> FShm;
};

}  // namespace

std::unique_ptr<TCaptureBackend> NewX11Capture() { return std::make_unique<TX11Capture>(); }

}  // namespace hx
