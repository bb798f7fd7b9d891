// The 24-bit BMP writer, byte for byte: headers, bottom-up rows and their
// zero padding, empty and inconsistent bitmaps; and a capture attempted in a
// program without a GUI application.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>

#include <cstring>
#include <string>

#include "BmpFormat.h"
#include "HxStream.h"
#include "ScreenCapture.h"
#include "support/Bytes.h"

namespace hx {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

Bytes Written(const TBitmap24& bitmap) {
  TMemoryStream stream;
  WriteBmp(bitmap, stream);
  return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

struct BmpCase {
  const char* name;
  int32_t width;
  int32_t height;
  const char* pixels;    // top-down rows of blue, green, red, unpadded
  const char* expected;  // the whole file
};

// Widths 4, 1, 2 and 3 need 0, 1, 2 and 3 padding bytes per row.
const BmpCase kCases[] = {
    {"1x1", 1, 1, "33 22 11",
     // file header: "BM", size 58, reserved, pixel offset 54
     "42 4D 3A 00 00 00 00 00 00 00 36 00 00 00"
     // info header: 40, width 1, height 1, planes 1, 24 bits, BI_RGB, image 4,
     // 3780 x 3780 pixels per metre, no palette
     "28 00 00 00 01 00 00 00 01 00 00 00 01 00 18 00 00 00 00 00 04 00 00 00"
     "C4 0E 00 00 C4 0E 00 00 00 00 00 00 00 00 00 00"
     "33 22 11 00"},
    {"2x2", 2, 2, "01 02 03 04 05 06  07 08 09 0A 0B 0C",
     "42 4D 46 00 00 00 00 00 00 00 36 00 00 00"
     "28 00 00 00 02 00 00 00 02 00 00 00 01 00 18 00 00 00 00 00 10 00 00 00"
     "C4 0E 00 00 C4 0E 00 00 00 00 00 00 00 00 00 00"
     "07 08 09 0A 0B 0C 00 00"   // bottom row first
     "01 02 03 04 05 06 00 00"},
    {"3x1", 3, 1, "10 11 12 20 21 22 30 31 32",
     "42 4D 42 00 00 00 00 00 00 00 36 00 00 00"
     "28 00 00 00 03 00 00 00 01 00 00 00 01 00 18 00 00 00 00 00 0C 00 00 00"
     "C4 0E 00 00 C4 0E 00 00 00 00 00 00 00 00 00 00"
     "10 11 12 20 21 22 30 31 32 00 00 00"},
    {"4x3", 4, 3,
     "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB"
     "B0 B1 B2 B3 B4 B5 B6 B7 B8 B9 BA BB"
     "C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB",
     "42 4D 5A 00 00 00 00 00 00 00 36 00 00 00"
     "28 00 00 00 04 00 00 00 03 00 00 00 01 00 18 00 00 00 00 00 24 00 00 00"
     "C4 0E 00 00 C4 0E 00 00 00 00 00 00 00 00 00 00"
     "C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB"
     "B0 B1 B2 B3 B4 B5 B6 B7 B8 B9 BA BB"
     "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB"},
    // No pixels: the two headers alone, with the given width and height.
    {"0x0", 0, 0, "",
     "42 4D 36 00 00 00 00 00 00 00 36 00 00 00"
     "28 00 00 00 00 00 00 00 00 00 00 00 01 00 18 00 00 00 00 00 00 00 00 00"
     "C4 0E 00 00 C4 0E 00 00 00 00 00 00 00 00 00 00"},
    {"5x0", 5, 0, "",
     "42 4D 36 00 00 00 00 00 00 00 36 00 00 00"
     "28 00 00 00 05 00 00 00 00 00 00 00 01 00 18 00 00 00 00 00 00 00 00 00"
     "C4 0E 00 00 C4 0E 00 00 00 00 00 00 00 00 00 00"},
    {"0x7", 0, 7, "",
     "42 4D 36 00 00 00 00 00 00 00 36 00 00 00"
     "28 00 00 00 00 00 00 00 07 00 00 00 01 00 18 00 00 00 00 00 00 00 00 00"
     "C4 0E 00 00 C4 0E 00 00 00 00 00 00 00 00 00 00"},
};

TEST(BmpWriter, WritesEachBitmapByteForByte) {
  for (const BmpCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TBitmap24 bitmap{c.width, c.height, FromHex(c.pixels)};
    const Bytes expected = FromHex(c.expected);
    const Bytes actual = Written(bitmap);
    EXPECT_EQ(ToHex(expected), ToHex(actual));
    // The size fields agree with what was written.
    ASSERT_GE(actual.size(), size_t{bmp::kPixelOffset});
    const auto u32 = [&](size_t at) {
      return uint32_t{actual[at]} | uint32_t{actual[at + 1]} << 8 | uint32_t{actual[at + 2]} << 16 |
             uint32_t{actual[at + 3]} << 24;
    };
    EXPECT_EQ(actual.size(), u32(bmp::kFileSizeOffset));
    EXPECT_EQ(actual.size() - bmp::kPixelOffset, u32(bmp::kFileHeaderSize + 20));
  }
}

TEST(BmpWriter, AppendsAtTheStreamPosition) {
  TMemoryStream stream;
  stream.WriteBuffer("xyz", 3);
  WriteBmp(TBitmap24{1, 1, {0x33, 0x22, 0x11}}, stream);
  ASSERT_EQ(3 + 58, stream.Size());
  EXPECT_EQ(0, std::memcmp(stream.Memory(), "xyzBM", 5));
  EXPECT_EQ(stream.Size(), stream.Position());
}

TEST(BmpWriter, RefusesInconsistentBitmaps) {
  struct Bad {
    const char* name;
    TBitmap24 bitmap;
  };
  const Bad bad[] = {
      {"too few pixel bytes", {2, 2, Bytes(11)}},
      {"too many pixel bytes", {1, 1, Bytes(4)}},
      {"pixels without size", {0, 0, Bytes(3)}},
      {"negative width", {-1, 1, Bytes{}}},
      {"negative height", {1, -2, Bytes{}}},
      {"both negative (positive product)", {-1, -1, Bytes(3)}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    TMemoryStream stream;
    EXPECT_THROW(WriteBmp(b.bitmap, stream), std::invalid_argument);
    EXPECT_EQ(0, stream.Size()) << "nothing is written for a refused bitmap";
  }
}

TEST(BmpWriter, QtReadsBackTheSamePixels) {
  // An independent reader: a bitmap of odd width decoded by Qt's BMP reader.
  TBitmap24 bitmap{5, 3, {}};
  for (int i = 0; i < 5 * 3 * 3; ++i) bitmap.Pixels.push_back(static_cast<uint8_t>(i * 37 + 11));
  TMemoryStream stream;
  WriteBmp(bitmap, stream);
  const QImage image = QImage::fromData(
      QByteArray(reinterpret_cast<const char*>(stream.Memory()), static_cast<qsizetype>(stream.Size())), "BMP");
  ASSERT_FALSE(image.isNull());
  ASSERT_EQ(5, image.width());
  ASSERT_EQ(3, image.height());
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(bitmap.Pixel(x, y), image.pixel(x, y) & 0xFFFFFFu) << x << "," << y;
}

TEST(Bitmap24, PixelReadsBlueGreenRedAsRgb) {
  const TBitmap24 bitmap{2, 1, {0x01, 0x02, 0x03, 0xAA, 0xBB, 0xCC}};
  EXPECT_EQ(0x030201u, bitmap.Pixel(0, 0));
  EXPECT_EQ(0xCCBBAAu, bitmap.Pixel(1, 0));
  EXPECT_THROW(bitmap.Pixel(2, 0), std::out_of_range);
  EXPECT_THROW(bitmap.Pixel(0, 1), std::out_of_range);
  EXPECT_THROW(bitmap.Pixel(-1, 0), std::out_of_range);
}

TEST(CaptureWithoutApplication, RaisesWithASentence) {
  // This program creates no QGuiApplication.
  try {
    CaptureRect(TRect{0, 0, 10, 10});
    FAIL() << "capture succeeded without an application";
  } catch (const EScreenCapture& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("no graphical application")) << e.what();
  }
  EXPECT_THROW(ScreenRect(), EScreenCapture);
}

}  // namespace
}  // namespace hx
