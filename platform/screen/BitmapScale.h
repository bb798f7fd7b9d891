// Scaling a 24-bit bitmap to another size with smoothing, for pictures that
// must be sent smaller than they were captured.
//
// Threads: plain data; safe on any thread (no GUI application is needed).
#pragma once

#include <cstdint>

#include "ScreenCapture.h"

namespace hx {

/// The bitmap resampled to width x height pixels. Going down, every target
/// pixel is the area-weighted mean of the source pixels it covers (a box
/// filter), so fine detail such as text or noise blends instead of being
/// dropped or aliased; going up, pixels are interpolated bilinearly. Raises
/// std::invalid_argument for a target of no pixels, a source of no pixels,
/// or a source whose pixel bytes do not match its size.
TBitmap24 ScaleBitmap(const TBitmap24& source, int32_t width, int32_t height);

}  // namespace hx
