/*
 * Turns a received picture payload into pixels. DecodePicture accepts only byte arrays and
 * inflates them through ReadPicture; DecodeBmp24 then checks the BMP header fields against the
 * bytes actually present before it resizes the pixel buffer. It copies each stored row without its
 * padding into top-to-bottom order. Every failure goes through Refuse, which returns a result with
 * ok false and a status-bar sentence.
 */
#include "PictureReader.h"

#include <cstring>
#include <optional>

#include "BmpFormat.h"
#include "Classroom.h"
#include "HxVariant.h"

namespace lmstudent {

namespace {

// Assembles a little-endian value from four bytes, so {0x01, 0x02, 0, 0} gives 513. The caller
// must ensure four bytes exist.
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

TPictureResult Refuse(const std::string& why) {
  TPictureResult result;
  result.error = "The teacher's picture could not be shown: " + why + ".";
  return result;
}

}  // namespace

TPictureResult DecodeBmp24(const std::vector<uint8_t>& file) {
  namespace bmp = hx::bmp;
  const int64_t size = static_cast<int64_t>(file.size());
  // The reads of header fields at fixed offsets below depend on this minimum size.
  if (size < bmp::kPixelOffset || file[0] != bmp::kSignature[0] || file[1] != bmp::kSignature[1])
    return Refuse("it is not a BMP picture");
  const uint8_t* info = file.data() + bmp::kFileHeaderSize;
  // infoSize comes from the file and is checked both here and in the pixel-offset bound.
  const int64_t infoSize = Get32(info);
  const int64_t pixelOffset = Get32(file.data() + bmp::kPixelOffsetOffset);
  if (infoSize < bmp::kInfoHeaderSize) return Refuse("its BMP header is of an unknown kind");
  const auto width = static_cast<int32_t>(Get32(info + 4));
  const auto height = static_cast<int32_t>(Get32(info + 8));
  if (Get16(info + 12) != bmp::kPlanes || Get16(info + 14) != bmp::kBitCount)
    return Refuse("it is not a 24-bit picture");
  if (Get32(info + 16) != bmp::kCompressionRgb) return Refuse("it is a compressed BMP");
  // INT32_MIN has no positive counterpart; it is far beyond the limit anyway.
  if (width <= 0 || height == 0 || height == INT32_MIN) return Refuse("it has no pixels");
  // The row count is taken in 64 bits: a height of -480 gives 480 rows stored top-down.
  const int64_t rows = height < 0 ? -int64_t{height} : int64_t{height};
  if (width > kMaxPictureSide || rows > kMaxPictureSide)
    return Refuse("it is larger than " + std::to_string(kMaxPictureSide) + " pixels each way");
  // Both factors are capped by kMaxPictureSide, so rowSize times rows cannot overflow int64.
  const int64_t rowSize = bmp::PaddedRowSize(width);
  // The headers, then every padded row, must be there.
  if (pixelOffset < bmp::kFileHeaderSize + infoSize || pixelOffset > size || rowSize * rows > size - pixelOffset)
    return Refuse("it holds fewer bytes than its size needs");

  TPictureResult result;
  result.bitmap.Width = width;
  result.bitmap.Height = static_cast<int32_t>(rows);
  // These are the unpadded bytes of one output row; each stored row is rowSize bytes including
  // padding.
  const int64_t pixelRow = int64_t{width} * bmp::kBytesPerPixel;
  result.bitmap.Pixels.resize(static_cast<size_t>(pixelRow * rows));
  for (int64_t y = 0; y < rows; ++y) {
    // Stored bottom-up for a positive height, top-down for a negative one.
    const int64_t stored = height > 0 ? rows - 1 - y : y;
    // With height 2 (bottom-up), output row 0 comes from stored row 1; only pixelRow bytes are
    // copied, dropping the padding.
    std::memcpy(result.bitmap.Pixels.data() + y * pixelRow, file.data() + pixelOffset + stored * rowSize,
                static_cast<size_t>(pixelRow));
  }
  result.ok = true;
  return result;
}

TPictureResult DecodePicture(const hx::Variant& payload) {
  if (!payload.IsByteArray()) return Refuse("it did not arrive as picture bytes");
  std::optional<std::vector<uint8_t>> file = lumora::ReadPicture(payload);
  // An empty optional covers every failure of ReadPicture, so one sentence names all of its
  // causes.
  if (!file) return Refuse("it is damaged, too large or not a BMP picture");
  return DecodeBmp24(*file);
}

}  // namespace lmstudent
