// Screen capture into a 24-bit bitmap, and the bitmap written as a BMP file.
//
// The capture goes through Qt (QScreen::grabWindow of the primary screen),
// so it works on X11 and under Qt's offscreen platform; the mouse cursor is
// never drawn into it. On a Wayland session the compositor gives a program no
// pixels of other programs' windows: the capture refuses with EScreenCapture
// instead of returning a black picture.
//
// Threads: the capture runs on the GUI thread; the bitmap and the BMP writer
// are plain data and safe anywhere.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace hx {

class TStream;

/// A screen rectangle: Left, Top, Right, Bottom as 32-bit signed integers in
/// this order (16 bytes, the layout the console stores); Right and Bottom are
/// exclusive.
struct TRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;
  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
  bool operator==(const TRect&) const = default;
};
static_assert(sizeof(TRect) == 16);

/// A picture of 24 bits per pixel: rows top to bottom, each Width * 3 bytes
/// of blue, green, red, with no padding.
struct TBitmap24 {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<uint8_t> Pixels;
  /// The pixel at (x, y) as 0xRRGGBB.
  uint32_t Pixel(int32_t x, int32_t y) const;
};

/// A capture that cannot give a picture; the message says why in words for
/// the teacher.
class EScreenCapture : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The primary screen's size in pixels at the moment of the call, as
/// (0, 0, width, height).
TRect ScreenRect();

/// The whole primary screen: CaptureRect(ScreenRect()).
TBitmap24 CaptureScreen();

/// The pixels of rect on the primary screen, a plain copy without the
/// cursor. A rectangle with Right <= Left or Bottom <= Top, or reaching
/// outside the screen, is clipped to the screen; when nothing is left it
/// raises EScreenCapture. Also raises on a Wayland session and when the
/// platform returns no picture.
TBitmap24 CaptureRect(const TRect& rect);

/// Appends the bitmap as a BMP file at the stream's position: the 14-byte
/// file header, the 40-byte info header (24 bits, no compression, no
/// palette), then the rows bottom-up, each padded with zeros to a multiple
/// of 4 bytes.
void WriteBmp(const TBitmap24& bitmap, TStream& stream);

}  // namespace hx
