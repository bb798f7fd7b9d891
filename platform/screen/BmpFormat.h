// Byte layout of the 24-bit BMP files that carry screen pictures.
// Every number is little-endian. docs/bmp-format.md describes the layout in prose.
#pragma once

#include <cstdint>

namespace hx::bmp {

// ---- File header (14 bytes) -------------------------------------------------
// Signature "BM", FileSize (uint32, the whole file), two reserved uint16
// words (0), PixelOffset (uint32, where the pixel rows start).
constexpr uint8_t kSignature[2] = {'B', 'M'};
constexpr int64_t kFileHeaderSize = 2 + 4 + 2 + 2 + 4;  // 14
constexpr int64_t kFileSizeOffset = 2;
constexpr int64_t kPixelOffsetOffset = 2 + 4 + 2 + 2;  // 10
static_assert(kFileHeaderSize == kPixelOffsetOffset + 4);

// ---- Info header (40 bytes) -------------------------------------------------
// HeaderSize (uint32, 40), Width (int32), Height (int32, positive: rows are
// stored bottom-up), Planes (uint16, 1), BitCount (uint16, 24), Compression
// (uint32, 0 = uncompressed RGB), ImageSize (uint32, padded row size times
// height), XPelsPerMeter, YPelsPerMeter (int32), ColoursUsed (uint32, 0),
// ColoursImportant (uint32, 0).
constexpr int64_t kInfoHeaderSize = 4 + 4 + 4 + 2 + 2 + 4 + 4 + 4 + 4 + 4 + 4;  // 40
constexpr uint16_t kPlanes = 1;
constexpr uint16_t kBitCount = 24;
constexpr uint32_t kCompressionRgb = 0;
// Resolution written into every picture: 96 dots per inch, the nominal
// resolution of a desktop screen, is 96 / 0.0254 = 3779.5 dots per metre.
constexpr int32_t kPelsPerMeter = 3780;

// ---- Pixel rows -------------------------------------------------------------
// Rows bottom-up, each Width * 3 bytes blue, green, red, padded with zero
// bytes to a multiple of 4.
constexpr int64_t kPixelOffset = kFileHeaderSize + kInfoHeaderSize;  // 54
constexpr int64_t kBytesPerPixel = 3;
constexpr int64_t kRowAlignment = 4;
static_assert(kFileHeaderSize == 14);
static_assert(kInfoHeaderSize == 40);
static_assert(kPixelOffset == 54);

/// Bytes of one stored row: width * 3 rounded up to a multiple of 4.
constexpr int64_t PaddedRowSize(int64_t width) {
  return (width * kBytesPerPixel + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}
static_assert(PaddedRowSize(1) == 4 && PaddedRowSize(3) == 12 && PaddedRowSize(5) == 16);

// The file size field is 32 bits wide: larger pictures cannot be written.
constexpr int64_t kMaxFileSize = 0xFFFFFFFFll;

}  // namespace hx::bmp
