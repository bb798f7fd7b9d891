// The 24-bit BMP writer and the pixel accessor of TBitmap24.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "BmpFormat.h"
#include "HxStream.h"
#include "ScreenCapture.h"

namespace hx {

namespace {

// Bytes of a bitmap's pixel data, or -1 when the dimensions are negative.
int64_t ExpectedPixelBytes(const TBitmap24& bitmap) {
  if (bitmap.Width < 0 || bitmap.Height < 0) return -1;
  return int64_t{bitmap.Width} * bitmap.Height * bmp::kBytesPerPixel;
}

void Put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

uint32_t TBitmap24::Pixel(int32_t x, int32_t y) const {
  if (x < 0 || y < 0 || x >= Width || y >= Height || ExpectedPixelBytes(*this) != static_cast<int64_t>(Pixels.size()))
    throw std::out_of_range("TBitmap24::Pixel: (" + std::to_string(x) + ", " + std::to_string(y) +
                            ") is outside the bitmap");
  const uint8_t* p = Pixels.data() + (static_cast<size_t>(y) * Width + x) * bmp::kBytesPerPixel;
  return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

void WriteBmp(const TBitmap24& bitmap, TStream& stream) {
  const int64_t pixelBytes = ExpectedPixelBytes(bitmap);
  if (pixelBytes < 0)
    throw std::invalid_argument("WriteBmp: negative bitmap size " + std::to_string(bitmap.Width) + " x " +
                                std::to_string(bitmap.Height));
  if (pixelBytes != static_cast<int64_t>(bitmap.Pixels.size()))
    throw std::invalid_argument("WriteBmp: the bitmap holds " + std::to_string(bitmap.Pixels.size()) +
                                " pixel bytes, its size needs " + std::to_string(pixelBytes));
  const int64_t rowSize = bmp::PaddedRowSize(bitmap.Width);
  const int64_t imageSize = rowSize * bitmap.Height;
  const int64_t fileSize = bmp::kPixelOffset + imageSize;
  if (fileSize > bmp::kMaxFileSize) throw std::invalid_argument("WriteBmp: the bitmap is too large for a BMP file");

  // A bitmap with no pixels is written as the two headers alone, with its
  // zero width or height and an image size of 0: a consistent, empty file.
  uint8_t header[bmp::kPixelOffset] = {};
  header[0] = bmp::kSignature[0];
  header[1] = bmp::kSignature[1];
  Put32(header + bmp::kFileSizeOffset, static_cast<uint32_t>(fileSize));
  // The two reserved words stay zero.
  Put32(header + bmp::kPixelOffsetOffset, static_cast<uint32_t>(bmp::kPixelOffset));
  uint8_t* info = header + bmp::kFileHeaderSize;
  Put32(info + 0, static_cast<uint32_t>(bmp::kInfoHeaderSize));
  Put32(info + 4, static_cast<uint32_t>(bitmap.Width));
  Put32(info + 8, static_cast<uint32_t>(bitmap.Height));  // positive: bottom-up rows
  Put16(info + 12, bmp::kPlanes);
  Put16(info + 14, bmp::kBitCount);
  Put32(info + 16, bmp::kCompressionRgb);
  Put32(info + 20, static_cast<uint32_t>(imageSize));
  Put32(info + 24, static_cast<uint32_t>(bmp::kPelsPerMeter));
  Put32(info + 28, static_cast<uint32_t>(bmp::kPelsPerMeter));
  // Colours used and colours important stay zero: no palette.
  stream.WriteBuffer(header, sizeof header);

  if (imageSize == 0) return;
  const int64_t pixelRow = int64_t{bitmap.Width} * bmp::kBytesPerPixel;
  std::vector<uint8_t> row(static_cast<size_t>(rowSize), 0);  // the padding bytes stay zero
  for (int64_t y = bitmap.Height - 1; y >= 0; --y) {
    std::memcpy(row.data(), bitmap.Pixels.data() + y * pixelRow, static_cast<size_t>(pixelRow));
    stream.WriteBuffer(row.data(), rowSize);
  }
}

}  // namespace hx
