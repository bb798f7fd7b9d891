// Frames of a screen-cast stream into 24-bit bitmaps: every byte order a
// stream may use, rows longer than their pixels, rectangles cut and clipped,
// and frames whose sizes do not hold together.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "VideoFrame.h"

namespace hx {
namespace {

// A frame of width x height whose pixel (x, y) is 0xRRGGBB = Colour(x, y),
// stored in layout with stride bytes a row (the rest of a row is 0xEE).
uint32_t Colour(int x, int y) { return static_cast<uint32_t>(0x10 + x) << 16 | static_cast<uint32_t>(0x40 + y) << 8 | (0xA0 ^ (x * 7 + y)); }

// Fills stride * height bytes with 0xEE and writes each pixel at y * stride + x * BytesPerPixel,
// so the bytes past a row's pixels keep 0xEE and the unused x byte of the four-byte layouts gets
// 0x77. Neither value is part of the colour the bitmap must show.
std::vector<uint8_t> Frame(TPixelLayout layout, int width, int height, int stride) {
  std::vector<uint8_t> bytes(static_cast<size_t>(stride) * height, 0xEE);
  const int size = BytesPerPixel(layout);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint32_t c = Colour(x, y);
      // Narrowing to uint8_t keeps the low eight bits of each shift. For example, Colour(1, 2)
      // gives r = 0x11, g = 0x42 and b = 0xA0 ^ 9 = 0xA9.
      const uint8_t r = c >> 16, g = c >> 8, b = c;
      // For example, BGRx with 64 bytes of padding has a stride of 13 * 4 + 64 = 116, so pixel (2,
      // 1) starts at 116 + 8 = 124.
      uint8_t* p = bytes.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * size;
      switch (layout) {
        case TPixelLayout::BGRx: p[0] = b, p[1] = g, p[2] = r, p[3] = 0x77; break;
        case TPixelLayout::RGBx: p[0] = r, p[1] = g, p[2] = b, p[3] = 0x77; break;
        case TPixelLayout::xBGR: p[0] = 0x77, p[1] = b, p[2] = g, p[3] = r; break;
        case TPixelLayout::xRGB: p[0] = 0x77, p[1] = r, p[2] = g, p[3] = b; break;
        case TPixelLayout::BGR: p[0] = b, p[1] = g, p[2] = r; break;
        case TPixelLayout::RGB: p[0] = r, p[1] = g, p[2] = b; break;
      }
    }
  return bytes;
}

// Bitmap pixel (x, y) must equal the colour of frame pixel (left + x, top + y), so a cut rectangle
// is checked against its own top-left corner. ASSERT_EQ leaves only this helper at the first
// mismatch, and the caller goes on.
void ExpectColours(const TBitmap24& bitmap, int left, int top) {
  for (int y = 0; y < bitmap.Height; ++y)
    for (int x = 0; x < bitmap.Width; ++x)
      ASSERT_EQ(Colour(left + x, top + y), bitmap.Pixel(x, y)) << "at " << x << ", " << y;
}

TEST(VideoFrame, EveryByteOrderGivesTheSameColours) {
  struct Case {
    const char* name;
    TPixelLayout layout;
    int padding;  // bytes after each row's pixels
  };
  const Case cases[] = {
      {"BGRx", TPixelLayout::BGRx, 0}, {"RGBx", TPixelLayout::RGBx, 0}, {"xBGR", TPixelLayout::xBGR, 0},
      {"xRGB", TPixelLayout::xRGB, 0}, {"BGR", TPixelLayout::BGR, 0},   {"RGB", TPixelLayout::RGB, 0},
      {"BGRx with longer rows", TPixelLayout::BGRx, 64},  {"BGR with rows padded to 4", TPixelLayout::BGR, 3},
  };
  const int width = 13, height = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stride includes the padding: BGR with 3 extra bytes gives 13 * 3 + 3 = 42, against 39
    // bytes of pixels.
    const int stride = width * BytesPerPixel(c.layout) + c.padding;
    const std::vector<uint8_t> bytes = Frame(c.layout, width, height, stride);
    // The value-initialised options convert the whole frame, as the size checks below require.
    const TBitmap24 bitmap = FrameToBitmap({bytes.data(), width, height, stride, c.layout}, {});
    ASSERT_EQ(width, bitmap.Width);
    ASSERT_EQ(height, bitmap.Height);
    // 13 * 5 * 3 = 195 bytes: the bitmap's rows are exactly three bytes a pixel, whatever the
    // source stride was.
    ASSERT_EQ(size_t{width * height * 3}, bitmap.Pixels.size());
    ExpectColours(bitmap, 0, 0);
  }
}

TEST(VideoFrame, ARectangleIsCutAndClippedToTheFrame) {
  // 40 * 4 + 8 = 168 bytes a row, so a cut that ignored the stride would drift by 8 bytes on every
  // row.
  const int width = 40, height = 30, stride = width * 4 + 8;
  const std::vector<uint8_t> bytes = Frame(TPixelLayout::BGRx, width, height, stride);
  const TVideoFrame frame{bytes.data(), width, height, stride, TPixelLayout::BGRx};
  struct Case {
    const char* name;
    TRect rect;
    TRect shown;  // empty: refused
  };
  // Each case pairs a requested rectangle with the one expected after clipping to 0..40 by 0..30.
  // A zero-width expectation marks a refusal. The last case puts the largest Left and Top against
  // the smallest Right and Bottom.
  const Case cases[] = {
      {"inside", {5, 6, 17, 20}, {5, 6, 17, 20}},
      {"the whole frame", {0, 0, width, height}, {0, 0, width, height}},
      {"beyond the edges", {-5, -5, width + 5, height + 9}, {0, 0, width, height}},
      {"the last pixel", {width - 1, height - 1, width, height}, {width - 1, height - 1, width, height}},
      {"reversed", {20, 20, 10, 10}, {}},
      {"right of the frame", {width, 0, width + 1, 1}, {}},
      {"the whole 32-bit range reversed", {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused rectangle must throw EScreenCapture, and its message must name the frame's own
    // size, 40 x 30.
    if (c.shown.Width() == 0) {
      try {
        FrameToBitmap(frame, {false, c.rect});
        // ADD_FAILURE only records the failure, so the loop still reaches the cases that follow.
        ADD_FAILURE() << "an empty area gave a picture";
      } catch (const EScreenCapture& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("empty or outside the screen of 40 x 30")) << e.what();
      }
      continue;
    }
    const TBitmap24 bitmap = FrameToBitmap(frame, {false, c.rect});
    ASSERT_EQ(c.shown.Width(), bitmap.Width);
    ASSERT_EQ(c.shown.Height(), bitmap.Height);
    // For "inside", bitmap pixel (0, 0) must hold Colour(5, 6).
    ExpectColours(bitmap, c.shown.Left, c.shown.Top);
  }
  // Full screen ignores the rectangle, whatever it holds.
  EXPECT_EQ(width, FrameToBitmap(frame, {true, {20, 20, 10, 10}}).Width);
}

TEST(VideoFrame, FramesThatDoNotHoldTogetherAreRefused) {
  // 256 bytes covers a 4 x 4 BGRx frame at stride 16 (64 bytes), so only the sizes given, never
  // the buffer's length, make these frames bad.
  const std::vector<uint8_t> bytes(64 * 4, 0);
  struct Case {
    const char* name;
    TVideoFrame frame;
  };
  const Case cases[] = {
      {"no data", {nullptr, 4, 4, 16, TPixelLayout::BGRx}},
      {"no width", {bytes.data(), 0, 4, 16, TPixelLayout::BGRx}},
      {"negative height", {bytes.data(), 4, -1, 16, TPixelLayout::BGRx}},
      {"a stride shorter than a row", {bytes.data(), 4, 4, 15, TPixelLayout::BGRx}},
      {"a negative stride", {bytes.data(), 4, 4, -16, TPixelLayout::BGRx}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must throw EScreenCapture. For example, a stride of 15 is one byte short of the 4
    // * 4 bytes a row needs.
    EXPECT_THROW(FrameToBitmap(c.frame, {}), EScreenCapture);
  }
}

}  // namespace
}  // namespace hx
