// The X11 screen through the shared-memory extension (MIT-SHM) with the
// DAMAGE extension's reports: the cheapest way to follow a changing X11
// screen. A grab is one request that copies the root window into a memory
// segment both processes see (no pixels cross the socket), and DAMAGE says
// whether anything was drawn since the last grab, so a still screen costs
// nothing.
//
// Threads: one thread at a time (the GUI thread of the X11 backend).
#pragma once

#include <memory>

#include "ScreenCapture.h"

namespace hx {

class TX11ShmGrab {
 public:
  /// Connects to the display in DISPLAY; nothing when there is none, or it
  /// offers no shared memory (a display on another machine), or the segment
  /// cannot be made.
  static std::unique_ptr<TX11ShmGrab> Open();
  ~TX11ShmGrab();
  TX11ShmGrab(const TX11ShmGrab&) = delete;
  TX11ShmGrab& operator=(const TX11ShmGrab&) = delete;

  /// The root window's size in pixels.
  TScreenPoint Size() const;
  /// Whether the screen may have changed since the last Grab: true when
  /// DAMAGE reported drawing, and always when the display has no DAMAGE.
  bool Damaged();
  /// The area of the root window (the whole of it, or the rectangle clipped
  /// to it) as a bitmap. Raises EScreenCapture when the grab fails or
  /// nothing of the rectangle is on the screen.
  TBitmap24 Grab(const TCaptureArea& area);

 private:
  struct TImpl;
  explicit TX11ShmGrab(std::unique_ptr<TImpl> impl);
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace hx
