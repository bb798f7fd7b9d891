// Scaling a 24-bit bitmap: the sizes it gives, colours it keeps, detail it
// smooths instead of dropping, and the bitmaps it refuses. No GUI application
// is made: scaling must work without one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "BitmapScale.h"

namespace hx {
namespace {

TBitmap24 Filled(int32_t width, int32_t height, uint32_t (*colour)(int32_t x, int32_t y)) {
  TBitmap24 bitmap;
  bitmap.Width = width;
  bitmap.Height = height;
  bitmap.Pixels.resize(static_cast<size_t>(width) * height * 3);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t rgb = colour(x, y);
      uint8_t* p = bitmap.Pixels.data() + (static_cast<size_t>(y) * width + x) * 3;
      p[0] = static_cast<uint8_t>(rgb);        // blue
      p[1] = static_cast<uint8_t>(rgb >> 8);   // green
      p[2] = static_cast<uint8_t>(rgb >> 16);  // red
    }
  return bitmap;
}

int Channel(uint32_t rgb, int shift) { return static_cast<int>((rgb >> shift) & 0xFF); }

struct SizeCase {
  const char* name;
  int32_t fromWidth, fromHeight, toWidth, toHeight;
};

const SizeCase kSizes[] = {
    {"down by a third", 300, 200, 200, 133},
    {"down to the minimum side", 1920, 1080, 114, 64},
    {"odd widths whose rows need padding in a BMP", 301, 7, 97, 3},
    {"the same size", 40, 30, 40, 30},
    {"up", 10, 10, 25, 17},
    {"to one pixel", 50, 50, 1, 1},
};

TEST(BitmapScale, GivesTheAskedSizeWithAFlatColourKept) {
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(c.name);
    const TBitmap24 source = Filled(c.fromWidth, c.fromHeight, [](int32_t, int32_t) -> uint32_t { return 0x3C7AE1; });
    const TBitmap24 scaled = ScaleBitmap(source, c.toWidth, c.toHeight);
    ASSERT_EQ(scaled.Width, c.toWidth);
    ASSERT_EQ(scaled.Height, c.toHeight);
    ASSERT_EQ(scaled.Pixels.size(), static_cast<size_t>(c.toWidth) * c.toHeight * 3);
    for (int32_t y = 0; y < scaled.Height; ++y)
      for (int32_t x = 0; x < scaled.Width; ++x) ASSERT_EQ(scaled.Pixel(x, y), 0x3C7AE1u) << x << "," << y;
  }
}

TEST(BitmapScale, ShrinkingBlendsFineDetailInsteadOfDroppingIt) {
  // One-pixel black and white squares: a filter that picks source pixels
  // would give black or white; averaging gives mid grey everywhere.
  const TBitmap24 checkers =
      Filled(64, 64, [](int32_t x, int32_t y) -> uint32_t { return (x + y) % 2 ? 0xFFFFFF : 0x000000; });
  const TBitmap24 scaled = ScaleBitmap(checkers, 16, 16);
  for (int32_t y = 0; y < scaled.Height; ++y)
    for (int32_t x = 0; x < scaled.Width; ++x)
      for (int shift : {0, 8, 16}) ASSERT_NEAR(Channel(scaled.Pixel(x, y), shift), 128, 3) << x << "," << y;
}

TEST(BitmapScale, ShrinkingKeepsWhereColoursAre) {
  // Red left, blue right; the blend stays at the seam.
  const TBitmap24 halves =
      Filled(200, 100, [](int32_t x, int32_t) -> uint32_t { return x < 100 ? 0xFF0000 : 0x0000FF; });
  const TBitmap24 scaled = ScaleBitmap(halves, 50, 25);
  EXPECT_EQ(scaled.Pixel(0, 0), 0xFF0000u);
  EXPECT_EQ(scaled.Pixel(23, 12), 0xFF0000u);
  EXPECT_EQ(scaled.Pixel(26, 12), 0x0000FFu);
  EXPECT_EQ(scaled.Pixel(49, 24), 0x0000FFu);
}

TEST(BitmapScale, RefusesBitmapsWithoutPixelsOrWithTheWrongByteCount) {
  const TBitmap24 good = Filled(4, 4, [](int32_t, int32_t) -> uint32_t { return 0; });
  EXPECT_THROW(ScaleBitmap(good, 0, 4), std::invalid_argument);
  EXPECT_THROW(ScaleBitmap(good, 4, -1), std::invalid_argument);
  EXPECT_THROW(ScaleBitmap(TBitmap24{}, 4, 4), std::invalid_argument);
  TBitmap24 shortPixels = good;
  shortPixels.Pixels.pop_back();
  EXPECT_THROW(ScaleBitmap(shortPixels, 2, 2), std::invalid_argument);
}

}  // namespace
}  // namespace hx
