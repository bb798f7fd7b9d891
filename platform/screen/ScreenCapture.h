// The screen's pictures as 24-bit bitmaps, and the bitmap written as a BMP
// file.
//
// Every coordinate here is in the screen's device pixels, the pixels the
// picture has: under a display scale factor of 2 a 1280 x 720 desktop is a
// 2560 x 1440 screen, and so is its capture rectangle.
//
// CaptureScreen and CaptureRect are the X11 backend's grab through Qt
// (QScreen::grabWindow of the primary screen); they work on X11 and under
// Qt's offscreen platform, and the mouse cursor is never drawn into them. On
// a Wayland session the compositor gives a program no pixels of other
// programs' windows: there they refuse with EScreenCapture instead of
// returning a black picture, and the portal backend of CaptureBackend.h
// serves instead.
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

/// A point on the screen in device pixels.
struct TScreenPoint {
  int32_t X = 0;
  int32_t Y = 0;
  bool operator==(const TScreenPoint&) const = default;
};

/// What a picture shows: the whole screen, or a rectangle of it.
struct TCaptureArea {
  bool FullScreen = true;
  TRect Rect;
};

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

/// The teacher declined to share the screen (cancelled the desktop's dialog).
class EScreenCaptureCancelled : public EScreenCapture {
 public:
  using EScreenCapture::EScreenCapture;
};

/// The part of rect that lies on a screen of width x height pixels. Clipping
/// does not subtract the raw coordinates, which may lie anywhere in the
/// 32-bit range; a reversed rectangle clips to nothing. Raises EScreenCapture
/// with a sentence for the teacher when nothing is left.
TRect ClipCaptureRect(const TRect& rect, int32_t width, int32_t height);

/// The primary screen's size in device pixels at the moment of the call, as
/// (0, 0, width, height).
TRect ScreenRect();

/// The whole primary screen: CaptureRect(ScreenRect()).
TBitmap24 CaptureScreen();

/// The pixels of rect (device pixels, relative to the primary screen's top
/// left corner) on the primary screen, a plain copy without the cursor. A
/// rectangle with Right <= Left or Bottom <= Top, or reaching outside the
/// screen, is clipped to the screen; when nothing is left it raises
/// EScreenCapture. Also raises on a Wayland session and when the platform
/// returns no picture.
TBitmap24 CaptureRect(const TRect& rect);

/// The mouse pointer's position in the primary screen's device pixels, as
/// Qt knows it (X11: the global position; Wayland: only over our windows).
TScreenPoint CursorPos();

/// Appends the bitmap as a BMP file at the stream's position: the 14-byte
/// file header, the 40-byte info header (24 bits, no compression, no
/// palette), then the rows bottom-up, each padded with zeros to a multiple
/// of 4 bytes.
void WriteBmp(const TBitmap24& bitmap, TStream& stream);

}  // namespace hx
