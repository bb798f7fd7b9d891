// The teacher's screen picture as the student program receives it: a
// deflated 24-bit BMP file in a byte array ("PIC"). DecodePicture inflates it
// within the classroom's cap and decodes the BMP itself, checking every size
// against the bytes that are there before anything is allocated, so that a
// damaged or hostile payload is refused with a sentence instead of a crash or
// a huge allocation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ScreenCapture.h"

namespace hx {
class Variant;
}

namespace lmstudent {

/// The widest and tallest picture accepted, in pixels: the classroom's
/// inflation cap is a picture of this many pixels each way.
constexpr int32_t kMaxPictureSide = 8192;

/// A decoded picture, or why there is none.
struct TPictureResult {
  bool ok = false;
  /// Rows top to bottom, blue, green, red, no padding.
  hx::TBitmap24 bitmap;
  /// Empty when ok; otherwise a sentence for the status bar.
  std::string error;
};

/// Decodes the bytes of a 24-bit uncompressed BMP file (rows bottom-up with a
/// positive height, top-down with a negative one).
TPictureResult DecodeBmp24(const std::vector<uint8_t>& file);

/// Inflates a "PIC" payload and decodes it. Null payloads are refused too
/// (the caller decides whether null means "no picture yet").
TPictureResult DecodePicture(const hx::Variant& payload);

}  // namespace lmstudent
