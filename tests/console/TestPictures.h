// Pictures for the screen tests and benchmarks: noise, which compresses as
// badly as pixels can; a photograph's shading with grain; and the payload the
// console made of a bitmap before pictures were fitted to the server's limit
// (the whole BMP file compressed at zlib's default level).
#pragma once

#include <cstdint>
#include <random>

#include "HxStream.h"
#include "HxVariantCoding.h"
#include "HxZCompress.h"
#include "ScreenCapture.h"

namespace lumora::test {

/// Pixels that compress as badly as pixels can: a picture of width x height
/// compresses to a little more than its BMP file.
inline hx::TBitmap24 NoiseBitmap(int32_t width, int32_t height, uint32_t seed = 7) {
  hx::TBitmap24 bitmap;
  bitmap.Width = width;
  bitmap.Height = height;
  bitmap.Pixels.resize(static_cast<size_t>(width) * height * 3);
  std::mt19937 random(seed);
  for (uint8_t& b : bitmap.Pixels) b = static_cast<uint8_t>(random());
  return bitmap;
}

/// A photograph's worth of detail: smooth shading with grain, which
/// compresses to about half and blends away as the picture shrinks.
inline hx::TBitmap24 PhotoLike(int32_t width, int32_t height) {
  hx::TBitmap24 bitmap;
  bitmap.Width = width;
  bitmap.Height = height;
  bitmap.Pixels.resize(static_cast<size_t>(width) * height * 3);
  std::mt19937 random(11);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* p = bitmap.Pixels.data() + (static_cast<size_t>(y) * width + x) * 3;
      const int grain = static_cast<int>(random() % 24);
      p[0] = static_cast<uint8_t>(40 + x * 160 / width + grain);
      p[1] = static_cast<uint8_t>(60 + y * 140 / height + grain);
      p[2] = static_cast<uint8_t>(90 + (x + y) * 100 / (width + height) + grain);
    }
  return bitmap;
}

/// The BMP file and its payload as the console made them before pictures
/// were fitted: written whole, compressed at the default level.
inline hx::Variant PlainPayload(const hx::TBitmap24& bitmap) {
  hx::TMemoryStream bmp, packed;
  hx::WriteBmp(bitmap, bmp);
  bmp.SetPosition(0);
  hx::CompressStream(bmp, packed, hx::TZCompressionLevel::zcDefault);
  return hx::StreamToByteArray(packed);
}

}  // namespace lumora::test
