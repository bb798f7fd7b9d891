// The screen-cast stream's frames from PipeWire: a consumer of one video node
// on a PipeWire remote that the desktop's portal opened for us.
//
// The stream keeps the newest frame's buffer (it hands older ones back at
// once, so the desktop always has buffers to fill) and converts it only when
// asked, so a stream that delivers frames while nobody looks costs nearly
// nothing. The pointer comes from the frames' cursor metadata where the
// desktop sends it.
//
// Threads: construct, destroy and call everything on one thread (the GUI
// thread). PipeWire runs the stream on a thread of its own (a pw_thread_loop);
// onChange runs there after each new frame or pointer position and must only
// hand the news on (post it). The thread loop's lock guards the buffers and
// the format; the counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ScreenCapture.h"

namespace hx {

class TPipeWireStream {
 public:
  /// Connects to the PipeWire remote on fd (taken over and closed by the
  /// stream) and to the video node nodeId, with the stream active. Raises
  /// EScreenCapture when PipeWire cannot be reached.
  TPipeWireStream(int fd, uint32_t nodeId, std::function<void()> onChange);
  /// Disconnects; no onChange runs afterwards.
  ~TPipeWireStream();
  TPipeWireStream(const TPipeWireStream&) = delete;
  TPipeWireStream& operator=(const TPipeWireStream&) = delete;

  /// Frames with a picture received since the stream was made.
  uint64_t Frames() const { return FFrames.load(); }
  /// The newest frame's area as a bitmap; nothing when no frame has come
  /// yet. Raises EScreenCapture for an area off the frame or a frame that
  /// cannot be read.
  std::optional<TBitmap24> Convert(const TCaptureArea& area);
  /// The newest frame's size in pixels, (0, 0) before the format is agreed.
  TScreenPoint FrameSize() const;
  /// The pointer's position in the frame's pixels from the last cursor
  /// metadata; nothing when the desktop sends none, or says the pointer is
  /// not over the shared screen.
  std::optional<TScreenPoint> Cursor() const;
  /// Empty while the stream works; a sentence once it failed or the desktop
  /// ended it.
  std::string Failure() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
  std::atomic<uint64_t> FFrames{0};
};

}  // namespace hx
