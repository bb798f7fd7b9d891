// Frame conversion: the rows of the area, pixel by pixel, into blue, green,
// red.
#include "VideoFrame.h"

#include <cstring>
#include <string>

namespace hx {

namespace {

// Where blue, green and red lie within one pixel of a layout.
struct TChannels {
  // Byte offsets within one pixel, from 0 to 3.
  int blue, green, red;
};

// For example, xRGB stores x, R, G, B in that order, so blue is byte 3 and red byte 1.
TChannels ChannelsOf(TPixelLayout layout) {
  switch (layout) {
    case TPixelLayout::BGRx: return {0, 1, 2};
    case TPixelLayout::RGBx: return {2, 1, 0};
    case TPixelLayout::xBGR: return {1, 2, 3};
    case TPixelLayout::xRGB: return {3, 2, 1};
    case TPixelLayout::BGR: return {0, 1, 2};
    case TPixelLayout::RGB: return {2, 1, 0};
  }
  // Reached only for a value outside the listed layouts; it reads the pixel as BGR.
  return {0, 1, 2};
}

}  // namespace

// The packed layouts BGR and RGB take 3 bytes; every layout with a padding byte takes 4.
int BytesPerPixel(TPixelLayout layout) {
  return layout == TPixelLayout::BGR || layout == TPixelLayout::RGB ? 3 : 4;
}

TBitmap24 FrameToBitmap(const TVideoFrame& frame, const TCaptureArea& area) {
  const int pixelBytes = BytesPerPixel(frame.Layout);
  // The row width is computed in 64 bits so a large Width cannot overflow the comparison with
  // Stride.
  if (frame.Data == nullptr || frame.Width <= 0 || frame.Height <= 0 ||
      int64_t{frame.Stride} < int64_t{frame.Width} * pixelBytes)
    throw EScreenCapture("The screen could not be captured: the desktop sent a frame of " +
                         std::to_string(frame.Width) + " x " + std::to_string(frame.Height) +
                         " pixels that cannot be read (" + std::to_string(frame.Stride) + " bytes a row).");
  const TRect whole{0, 0, frame.Width, frame.Height};
  // A full-screen area ignores Rect. Otherwise the rect is clipped to the frame, and an empty
  // result throws before anything is read.
  const TRect rect = area.FullScreen ? whole : ClipCaptureRect(area.Rect, frame.Width, frame.Height);

  TBitmap24 bitmap;
  bitmap.Width = rect.Width();
  bitmap.Height = rect.Height();
  const size_t rowBytes = static_cast<size_t>(bitmap.Width) * 3;
  bitmap.Pixels.resize(rowBytes * static_cast<size_t>(bitmap.Height));
  const TChannels at = ChannelsOf(frame.Layout);
  for (int32_t y = 0; y < bitmap.Height; ++y) {
    // The clipped rect lies inside the frame, so the row offset stays within Height * Stride.
    const uint8_t* source = frame.Data + static_cast<size_t>(rect.Top + y) * static_cast<size_t>(frame.Stride) +
                            static_cast<size_t>(rect.Left) * static_cast<size_t>(pixelBytes);
    uint8_t* target = bitmap.Pixels.data() + rowBytes * static_cast<size_t>(y);
    // BGR already has the bitmap's byte order, so whole rows are copied.
    if (frame.Layout == TPixelLayout::BGR) {
      std::memcpy(target, source, rowBytes);
      continue;
    }
    // For RGBx, source bytes R, G, B, x give target[0] = source[2], target[2] = source[0].
    for (int32_t x = 0; x < bitmap.Width; ++x, source += pixelBytes, target += 3) {
      target[0] = source[at.blue];
      target[1] = source[at.green];
      target[2] = source[at.red];
    }
  }
  return bitmap;
}

}  // namespace hx
