// The screen's pictures and frames from the backend that the session allows:
//
// - X11 (and Qt's offscreen platform): Qt's grab of the primary screen
//   (CaptureRect of ScreenCapture.h); the pointer is Qt's global position.
// - Wayland: the desktop's screen-cast portal (org.freedesktop.portal.
//   ScreenCast, over D-Bus) and the PipeWire stream it opens. The first
//   picture asks the teacher through the portal's own dialog; the session is
//   then kept open while the backend lives, and the restore token of every
//   start is handed out to be stored, so that a later run need not ask again
//   where the portal supports it. The pointer comes from the stream's cursor
//   metadata where the portal offers it; the cursor is never drawn into a
//   picture.
//
// Both serve a single picture (Grab) and a stream of frames through the same
// interface. Every picture, rectangle and pointer position is in the screen's
// device pixels.
//
// Threads: everything on the GUI thread (a QGuiApplication exists). Grab and
// StartStream may wait for the desktop and the teacher; they run the GUI
// thread's events meanwhile, so the program stays responsive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ScreenCapture.h"

namespace hx {

/// What PointerNote says where the pointer cannot be known: the session
/// tells no program where it is (a screen-cast portal without cursor
/// metadata, or none), or only once the screen is shared.
constexpr const char* kPointerUnavailable = "The pointer is not available in this session; the students see none.";
constexpr const char* kPointerAfterSharing = "The pointer is sent once the screen is shared: press Send Screen.";

/// A frame of a running stream. GUI thread.
using TFrameEvent = std::function<void(const TBitmap24& frame)>;

class TCaptureBackend {
 public:
  TCaptureBackend() = default;
  TCaptureBackend(const TCaptureBackend&) = delete;
  TCaptureBackend& operator=(const TCaptureBackend&) = delete;
  virtual ~TCaptureBackend() = default;

  /// "X11" or "screen-cast portal".
  virtual std::string Name() const = 0;
  /// One picture of the area without the cursor. Raises EScreenCapture with
  /// a sentence for the teacher, EScreenCaptureCancelled when the teacher
  /// declined to share the screen. A Grab or StartStream while another
  /// waits raises too (Busy tells beforehand).
  virtual TBitmap24 Grab(const TCaptureArea& area) = 0;
  /// True while a Grab or StartStream waits for the desktop or the teacher.
  virtual bool Busy() const = 0;
  /// Delivers frames of the area to onFrame as the screen changes, at most
  /// maxFramesPerSecond a second (0: as many as come), until StopStream; a
  /// running stream is replaced. Raises as Grab does. A stream that fails
  /// later ends without more frames (Streaming turns false).
  virtual void StartStream(const TCaptureArea& area, int maxFramesPerSecond, TFrameEvent onFrame) = 0;
  virtual void StopStream() = 0;
  virtual bool Streaming() const = 0;
  /// The pointer's position in the screen's device pixels; nothing when it
  /// is not known now (PointerNote says why). Never asks the teacher.
  virtual std::optional<TScreenPoint> PointerPos() = 0;
  /// Why PointerPos gives nothing, as a sentence for the teacher; empty when
  /// it gives positions or there is nothing to say.
  virtual std::string PointerNote() = 0;
};

/// Which backend serves.
enum class TCaptureKind { Auto, X11, Portal };

struct TCaptureOptions {
  TCaptureKind Kind = TCaptureKind::Auto;
  /// Portal: the restore token of an earlier sharing, empty for none.
  std::string RestoreToken;
  /// Portal: called after each start of a sharing with its restore token,
  /// empty when the portal gave none, and with an empty one after a start
  /// that failed with a token (a token is spent once used), so that the
  /// caller stores it. GUI thread.
  std::function<void(const std::string& token)> OnRestoreToken;
  /// Portal: the D-Bus address of the bus the portal is on; empty: the
  /// session bus.
  std::string BusAddress;
  /// Portal: how long the desktop (and the teacher, in its dialog) may take
  /// to answer one request, and the stream to bring a frame.
  std::chrono::milliseconds AnswerLimit{std::chrono::minutes(5)};
  std::chrono::milliseconds FrameLimit{std::chrono::seconds(10)};
};

/// The backend Auto chooses in this session: the portal on a Wayland
/// session (Qt's platform is Wayland, or XDG_SESSION_TYPE is "wayland", where
/// an X11 program runs on XWayland and sees no other program's pixels),
/// otherwise X11.
TCaptureKind SessionCaptureKind();

/// The backend of options.Kind (Auto: SessionCaptureKind()). Asks nothing of
/// the desktop yet.
std::unique_ptr<TCaptureBackend> NewCaptureBackend(TCaptureOptions options = {});

}  // namespace hx
