// The student's picture decoder: BMP files written by our writer come back
// pixel for pixel, and every file whose sizes do not fit the bytes there, or
// that is not a plain 24-bit BMP, is refused with a sentence.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Classroom.h"
#include "HxStream.h"
#include "HxVariant.h"
#include "PictureReader.h"
#include "ScreenCapture.h"

namespace lmstudent::test {
namespace {

using hx::Variant;

// Each of the width*height*3 bytes gets the low byte of i*7 + i/3 (i = 3 gives 21 + 1 = 22), so
// neighbouring bytes differ and a shifted row, a dropped padding byte or swapped channels changes
// the result.
hx::TBitmap24 Pattern(int32_t width, int32_t height) {
  hx::TBitmap24 b;
  b.Width = width;
  b.Height = height;
  b.Pixels.resize(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < b.Pixels.size(); ++i) b.Pixels[i] = static_cast<uint8_t>(i * 7 + i / 3);
  return b;
}

// The bitmap is written through hx::WriteBmp into a memory stream, then all stream.Size() bytes
// are copied out, so the vector is exactly the file the writer produced.
std::vector<uint8_t> BmpFile(const hx::TBitmap24& bitmap) {
  hx::TMemoryStream stream;
  hx::WriteBmp(bitmap, stream);
  const auto* p = static_cast<const uint8_t*>(stream.Memory());
  return {p, p + stream.Size()};
}

// Stores value little-endian at offset at, byte i taking bits 8i to 8i+7, so -2 becomes FE FF FF
// FF; at + 3 must lie inside file, since operator[] does no check.
void Put32(std::vector<uint8_t>& file, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(StudentPicture, BitmapsOfEveryPaddingComeBackPixelForPixel) {
  // Widths 1 to 4 cover every amount of row padding.
  for (auto [w, h] : {std::pair{1, 1}, std::pair{2, 3}, std::pair{3, 2}, std::pair{4, 5}, std::pair{333, 17}}) {
    hx::TBitmap24 original = Pattern(w, h);
    // The file goes through lumora::MakePicture and DecodePicture, so the payload wrapping is
    // covered as well as the BMP itself.
    TPictureResult result = DecodePicture(lumora::MakePicture(BmpFile(original)));
    ASSERT_TRUE(result.ok) << w << "x" << h << ": " << result.error;
    EXPECT_EQ(result.bitmap.Width, w);
    EXPECT_EQ(result.bitmap.Height, h);
    EXPECT_EQ(result.bitmap.Pixels, original.Pixels) << w << "x" << h;
  }
}

TEST(StudentPicture, ANegativeHeightMeansRowsTopDown) {
  hx::TBitmap24 original = Pattern(3, 2);
  std::vector<uint8_t> file = BmpFile(original);
  // Swap the two stored rows and say top-down: the same picture.
  const size_t row = 12;
  // The first 54 bytes, the headers, are kept unchanged; the stored rows follow them.
  std::vector<uint8_t> swapped(file.begin(), file.begin() + 54);
  // The second stored row goes first, then the first one.
  swapped.insert(swapped.end(), file.begin() + 54 + row, file.begin() + 54 + 2 * row);
  swapped.insert(swapped.end(), file.begin() + 54, file.begin() + 54 + row);
  // Offset 22 holds the height; -2 keeps two rows but declares them stored top-down.
  Put32(swapped, 22, static_cast<uint32_t>(-2));
  TPictureResult result = DecodeBmp24(swapped);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.bitmap.Height, 2);
  EXPECT_EQ(result.bitmap.Pixels, original.Pixels);
}

TEST(StudentPicture, FilesThatDoNotFitTheirBytesAreRefused) {
  const std::vector<uint8_t> good = BmpFile(Pattern(5, 4));  // rows of 16 bytes
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"one byte short", [](auto& f) { f.pop_back(); }},
      {"headers only", [](auto& f) { f.resize(54); }},
      {"shorter than the headers", [](auto& f) { f.resize(30); }},
      {"not BM", [](auto& f) { f[0] = 'P'; }},
      {"width times height beyond the bytes", [](auto& f) { Put32(f, 18, 100); }},
      {"huge width", [](auto& f) { Put32(f, 18, 0x7FFFFFFF); }},
      {"huge height", [](auto& f) { Put32(f, 22, 0x40000000); }},
      {"smallest height", [](auto& f) { Put32(f, 22, 0x80000000u); }},
      {"above the side limit though the bytes are there", [](auto& f) { Put32(f, 18, 8193); Put32(f, 22, 1); }},
      {"zero width", [](auto& f) { Put32(f, 18, 0); }},
      {"negative width", [](auto& f) { Put32(f, 18, static_cast<uint32_t>(-5)); }},
      {"zero height", [](auto& f) { Put32(f, 22, 0); }},
      {"16 bits per pixel", [](auto& f) { f[28] = 16; }},
      {"compressed", [](auto& f) { Put32(f, 30, 1); }},
      {"small info header", [](auto& f) { Put32(f, 14, 12); }},
      {"pixels beyond the file", [](auto& f) { Put32(f, 10, 0xFFFFFFF0u); }},
      {"pixels inside the headers", [](auto& f) { Put32(f, 10, 20); }},
  };
  // The undamaged file must decode, so each refusal below comes from its own damage alone.
  ASSERT_TRUE(DecodeBmp24(good).ok);
  for (const Case& c : cases) {
    // Each case damages a fresh copy of the good file, so one case's damage never leaks into the
    // next.
    std::vector<uint8_t> file = good;
    c.damage(file);
    TPictureResult result = DecodeBmp24(file);
    EXPECT_FALSE(result.ok) << c.name;
    // A refusal must carry the user-facing sentence and no pixels at all.
    EXPECT_NE(result.error.find("could not be shown"), std::string::npos) << c.name << ": " << result.error;
    EXPECT_TRUE(result.bitmap.Pixels.empty()) << c.name;
  }
}

TEST(StudentPicture, PayloadsThatDoNotInflateOrAreNotPicturesAreRefused) {
  const std::string notBmp = "hello, this is not a picture";
  // The payloads are a null, a string, bytes that are no zlib stream, a picture wrapping non-BMP
  // bytes, and a voice payload.
  const Variant cases[] = {
      Variant::Null(),
      Variant("PIC as a string"),
      Variant::ByteArray(std::vector<uint8_t>{1, 2, 3, 4, 5}),  // not a zlib stream
      lumora::MakePicture(std::vector<uint8_t>(notBmp.begin(), notBmp.end())),
      lumora::MakeTeacherVoice({1, 2}, 3, 4),
  };
  for (const Variant& payload : cases) {
    TPictureResult result = DecodePicture(payload);
    // Only ok being false and some error text are required here, not a particular sentence.
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.empty());
  }
}

}  // namespace
}  // namespace lmstudent::test
