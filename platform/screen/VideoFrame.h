// A frame of a screen-cast stream as it lies in the stream's buffer, and the
// 24-bit bitmap of an area of it.
//
// Streams deliver 32-bit pixels (one byte unused or alpha) or 24-bit ones, in
// one of several byte orders; the layouts below name the bytes in memory
// order, as PipeWire's video formats do (BGRx: blue, green, red, unused).
//
// Threads: plain data; safe on any thread.
#pragma once

#include <cstdint>

#include "ScreenCapture.h"

namespace hx {

/// The byte order of one pixel in memory. The "x" byte is unused or alpha
/// and is dropped.
enum class TPixelLayout { BGRx, RGBx, xBGR, xRGB, BGR, RGB };

/// Bytes of one pixel: 4 for the x layouts, 3 for BGR and RGB.
int BytesPerPixel(TPixelLayout layout);

/// A frame in a buffer that someone else owns: Height rows of Width pixels,
/// each row Stride bytes after the one before it (at least Width times the
/// pixel size).
struct TVideoFrame {
  const uint8_t* Data = nullptr;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Stride = 0;
  TPixelLayout Layout = TPixelLayout::BGRx;
};

/// The area of the frame as a bitmap: the whole frame, or the rectangle
/// clipped to the frame (ClipCaptureRect, which raises EScreenCapture when
/// nothing is left). Raises EScreenCapture for a frame whose sizes do not
/// hold together (no data, a stride shorter than a row).
TBitmap24 FrameToBitmap(const TVideoFrame& frame, const TCaptureArea& area);

}  // namespace hx
