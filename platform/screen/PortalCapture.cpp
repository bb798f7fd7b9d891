// The Wayland backend: a sharing opened through the screen-cast portal once
// and kept, with its PipeWire stream running, while the backend lives.
//
// The stream is never paused: desktops send frames only when the screen
// changes, so a resumed stream of a still screen brings no frame at all, and
// the newest frame it kept may show the screen as it was before the pause. A
// running stream's newest frame is the screen as it is; while the screen is
// still it costs nothing, and while it changes the desktop copies it.
#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>

#include "CaptureBackends.h"
#include "PipeWireStream.h"
#include "ScreenCastPortal.h"

namespace hx {

namespace {

using Clock = std::chrono::steady_clock;


// wlroots desktops send a frame only when the screen changes, and count the
// changes per client: their portal, one client for every sharing, has seen
// the last ones already, so a new sharing of a still screen brings no frame.
// A repaint of a window of ours is a change; the first one is asked for after
// kFirstNudge without a frame, then every kNudgeEvery.
constexpr std::chrono::milliseconds kFirstNudge{150};
constexpr std::chrono::milliseconds kNudgeEvery{300};

// Has every visible window of the program repainted whole. The pixels stay
// as they are, but the desktop counts the repaint as a change.
void RepaintOwnWindows() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  for (QWidget* window : QApplication::topLevelWidgets())
    if (window->isVisible()) window->update();
}

class TPortalCapture final : public TCaptureBackend {
 public:
  explicit TPortalCapture(TCaptureOptions options) : FOptions(std::move(options)) {
    FRateTimer.setSingleShot(true);
    QObject::connect(&FRateTimer, &QTimer::timeout, &FContext, [this] { DeliverFrame(); });
  }

  ~TPortalCapture() override {
    // The stream first: no news is posted afterwards.
    FStream.reset();
    FPortal.reset();
  }

  std::string Name() const override { return "screen-cast portal"; }

  bool Busy() const override { return FBusy; }

  TBitmap24 Grab(const TCaptureArea& area) override {
    TBusy busy(*this);
    EnsureSharing();
    // The newest frame is the screen as it is; only a new stream has none.
    WaitFor([&] { return FStream->Frames() > 0; }, FOptions.FrameLimit, true);
    std::optional<TBitmap24> picture = FStream->Convert(area);
    if (!picture)
      throw EScreenCapture("The screen could not be captured: the desktop sent no picture of it within " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(FOptions.FrameLimit).count()) +
                           " s.");
    return std::move(*picture);
  }

  void StartStream(const TCaptureArea& area, int maxFramesPerSecond, TFrameEvent onFrame) override {
    StopStream();
    TBitmap24 first = Grab(area);  // asks where needed; raises for an area off the screen
    FStreamArea = area;
    FOnFrame = std::move(onFrame);
    FFrameGap = maxFramesPerSecond > 0 ? std::chrono::milliseconds(1000 / maxFramesPerSecond)
                                       : std::chrono::milliseconds(0);
    FDelivered = FStream->Frames();
    FDeliveredAt = Clock::now();
    // The first frame goes out like the others, from the event loop.
    QMetaObject::invokeMethod(
        &FContext, [this, first = std::move(first)] { if (FOnFrame) CallFrameHandler(first); }, Qt::QueuedConnection);
  }

  void StopStream() override {
    FOnFrame = nullptr;
    FRateTimer.stop();
  }

  bool Streaming() const override { return FOnFrame != nullptr; }

  std::optional<TScreenPoint> PointerPos() override {
    if (!FStream || FSharing.CursorMode != portal::kCursorMetadata) return std::nullopt;
    return FStream->Cursor();
  }

  std::string PointerNote() override {
    if (FStream) return FSharing.CursorMode == portal::kCursorMetadata ? std::string() : kPointerUnavailable;
    if (!FPointerOffered) {
      try {
        FPointerOffered = (Portal().Info().CursorModes & portal::kCursorMetadata) != 0;
      } catch (const EScreenCapture&) {
        FPointerOffered = false;  // no portal: no pointer either
      }
    }
    return *FPointerOffered ? kPointerAfterSharing : kPointerUnavailable;
  }

 private:
  // Marks a wait for the desktop; a second one while it lasts is refused.
  struct TBusy {
    explicit TBusy(TPortalCapture& owner) : self(owner) {
      if (self.FBusy) throw EScreenCapture("The screen is already being captured; wait for that to finish.");
      self.FBusy = true;
    }
    ~TBusy() {
      self.FBusy = false;
      // A stream that failed during the wait is let go now.
      if (self.FStream && !self.FStream->Failure().empty()) self.DropSharing();
    }
    TPortalCapture& self;
  };

  TScreenCastPortal& Portal() {
    if (!FPortal) {
      FPortal = std::make_unique<TScreenCastPortal>(FOptions.BusAddress, FOptions.AnswerLimit);
      FPortal->OnClosed = [this] { SharingClosed(); };
    }
    return *FPortal;
  }

  // A sharing and its stream, asking the teacher (or restoring the last
  // sharing with the token) when none is open.
  void EnsureSharing() {
    if (FStream && !FStream->Failure().empty()) DropSharing();
    if (FStream) return;
    TScreenCastPortal& portal = Portal();
    FClosedByDesktop = false;
    FSharing = TPortalSharing{};
    // The token is spent by this start whatever its outcome: a failed start
    // leaves none to store, a successful one the token it gave, if any.
    const std::string token = std::exchange(FOptions.RestoreToken, std::string());
    try {
      FSharing = portal.Start(token);
    } catch (...) {
      if (!token.empty() && FOptions.OnRestoreToken) FOptions.OnRestoreToken(std::string());
      throw;
    }
    FOptions.RestoreToken = FSharing.RestoreToken;
    if (FOptions.OnRestoreToken) FOptions.OnRestoreToken(FSharing.RestoreToken);
    try {
      FStream = std::make_unique<TPipeWireStream>(portal.OpenPipeWireRemote(), FSharing.NodeId, [this] { Post(); });
    } catch (...) {
      portal.Close();
      throw;
    }
  }

  void DropSharing() {
    StopStream();
    FStream.reset();
    if (FPortal) FPortal->Close();
  }

  // The desktop ended the sharing: the next picture asks again.
  void SharingClosed() {
    FClosedByDesktop = true;
    if (FWaiting) FWaiting->quit();
    if (!FBusy) DropSharing();
  }

  // PipeWire's thread: the stream has news. One notice at a time is queued.
  void Post() {
    if (FPosted.exchange(true)) return;
    QMetaObject::invokeMethod(&FContext, [this] { News(); }, Qt::QueuedConnection);
  }

  void News() {
    FPosted = false;
    if (FWaiting) FWaiting->quit();
    if (!FStream) return;
    if (!FStream->Failure().empty()) {
      if (!FBusy) DropSharing();
      return;
    }
    if (!FOnFrame || FStream->Frames() == FDelivered || FRateTimer.isActive()) return;
    const auto since = Clock::now() - FDeliveredAt;
    if (since < FFrameGap)
      FRateTimer.start(std::chrono::duration_cast<std::chrono::milliseconds>(FFrameGap - since));
    else
      DeliverFrame();
  }

  void DeliverFrame() {
    if (!FOnFrame || !FStream) return;
    const uint64_t frames = FStream->Frames();
    if (frames == FDelivered) return;
    std::optional<TBitmap24> frame;
    try {
      frame = FStream->Convert(FStreamArea);
    } catch (const EScreenCapture&) {
      StopStream();  // the area no longer lies on the shared screen
      return;
    }
    if (!frame) return;
    FDelivered = frames;
    FDeliveredAt = Clock::now();
    CallFrameHandler(*frame);
  }

  void CallFrameHandler(const TBitmap24& frame) {
    // The handler may stop or replace the stream: call a copy.
    TFrameEvent handler = FOnFrame;
    handler(frame);
  }

  // Runs the event loop until done() holds, the sharing ends or the limit
  // passes; raises when the sharing ended. With nudge, repaints our windows
  // now and then meanwhile.
  void WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit, bool nudge = false) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point until = start + limit;
    Clock::time_point nextNudge = start + kFirstNudge;
    while (!done()) {
      if (nudge && Clock::now() >= nextNudge) {
        RepaintOwnWindows();
        nextNudge = Clock::now() + kNudgeEvery;
      }
      if (FClosedByDesktop) throw EScreenCapture("The desktop stopped sharing the screen; press Send Screen to share it again.");
      const std::string failure = FStream->Failure();
      if (!failure.empty()) throw EScreenCapture(failure);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return;
      QEventLoop loop;
      FWaiting = &loop;
      QTimer::singleShot(std::min(left, std::chrono::milliseconds(50)), &loop, &QEventLoop::quit);
      loop.exec();
      FWaiting = nullptr;
    }
  }

  TCaptureOptions FOptions;
  QObject FContext;  // news and timers run in its name; gone with the backend
  QTimer FRateTimer;
  std::unique_ptr<TScreenCastPortal> FPortal;
  TPortalSharing FSharing;
  std::unique_ptr<TPipeWireStream> FStream;
  std::optional<bool> FPointerOffered;
  std::atomic<bool> FPosted{false};
  bool FBusy = false;
  bool FClosedByDesktop = false;
  QEventLoop* FWaiting = nullptr;
  // The stream of frames.
  TFrameEvent FOnFrame;
  TCaptureArea FStreamArea;
  std::chrono::milliseconds FFrameGap{0};
  uint64_t FDelivered = 0;
  Clock::time_point FDeliveredAt{};
};

}  // namespace

std::unique_ptr<TCaptureBackend> NewPortalCapture(TCaptureOptions options) {
  return std::make_unique<TPortalCapture>(std::move(options));
}

}  // namespace hx
