// The zlib wrapper: exact minimal streams, the levels, and failures on damaged,
// truncated, dictionary-bound, trailing or oversized input.
#include "HxZCompress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "HxStream.h"
#include "support/Bytes.h"

namespace hx {
namespace {

using test::Bytes;

// Loads input into a memory stream at position 0, compresses it into a fresh stream and returns
// everything that stream holds.
Bytes Compress(const Bytes& input, TZCompressionLevel level) {
  TMemoryStream in, out;
  test::Fill(in, input);
  CompressStream(in, out, level);
  return test::StreamBytes(out);
}

// Decompresses the whole of input. The round-trip tests use the default limit of 0 and expand up
// to 200000 bytes with it.
Bytes Expand(const Bytes& input, int64_t limit = 0) {
  TMemoryStream in, out;
  test::Fill(in, input);
  DecompressStream(in, out, limit);
  return test::StreamBytes(out);
}

// Returns the caught message, or "no error" so that EXPECT_EQ shows a readable mismatch when
// nothing is thrown. Exceptions of any other type propagate and fail the test.
std::string ExpandError(const Bytes& input, int64_t limit = 0) {
  try {
    Expand(input, limit);
  } catch (const EZCompressionError& e) {
    return e.what();
  }
  return "no error";
}

TEST(HxZCompress, EmptyInputGivesTheMinimalStream) {
  // The output is compared as hex text so that a failure prints the exact bytes. The same sequence
  // must also expand back to nothing.
  EXPECT_EQ(test::ToHex(Compress({}, TZCompressionLevel::zcDefault)), "78 9C 03 00 00 00 00 01");
  EXPECT_TRUE(Expand(test::FromHex("78 9C 03 00 00 00 00 01")).empty());
}

TEST(HxZCompress, EveryLevelRoundTrips) {
  Bytes data(100000, 0x41);
  Bytes mixed(200000);
  // Fills a buffer whose byte value changes with i, so a less repetitive input is tested alongside
  // the constant one.
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<uint8_t>((i * 7919) >> 3);
  for (auto level : {TZCompressionLevel::zcNone, TZCompressionLevel::zcFastest, TZCompressionLevel::zcDefault,
                     TZCompressionLevel::zcMax}) {
    EXPECT_EQ(Expand(Compress(data, level)), data);
    EXPECT_EQ(Expand(Compress(mixed, level)), mixed);
  }
  // 100000 identical bytes must shrink below 1000 bytes even at the fastest level.
  EXPECT_LT(Compress(data, TZCompressionLevel::zcFastest).size(), 1000u);
  Bytes stored = Compress(mixed, TZCompressionLevel::zcNone);
  // Level none stores the data, so framing makes the output slightly larger than the input, but by
  // less than 100 bytes for 200000 bytes.
  EXPECT_GT(stored.size(), mixed.size()) << "stored blocks are slightly larger than the input";
  EXPECT_LT(stored.size(), mixed.size() + 100);
}

TEST(HxZCompress, CompressesFromThePositionAndAppendsAtTheOutputPosition) {
  TMemoryStream in, out;
  test::Fill(in, {9, 9, 1, 2, 3});
  // Only the bytes from position 2, that is {1, 2, 3}, are compressed.
  in.SetPosition(2);
  // The 0xEE byte already in out shows that the compressed stream is appended after it rather than
  // overwriting it.
  out.WriteValue<uint8_t>(0xEE);
  CompressStream(in, out, TZCompressionLevel::zcFastest);
  // Skips the 0xEE byte, so decompression starts at the first compressed byte.
  out.SetPosition(1);
  TMemoryStream expanded;
  DecompressStream(out, expanded);
  EXPECT_EQ(test::StreamBytes(expanded), (Bytes{1, 2, 3}));
}

TEST(HxZCompress, LevelsMapToZlib) {
  EXPECT_EQ(ZLibLevel(TZCompressionLevel::zcNone), 0);
  EXPECT_EQ(ZLibLevel(TZCompressionLevel::zcFastest), 1);
  // -1 is zlib's request for its default level.
  EXPECT_EQ(ZLibLevel(TZCompressionLevel::zcDefault), -1);
  EXPECT_EQ(ZLibLevel(TZCompressionLevel::zcMax), 9);
}

TEST(HxZCompress, DamagedInputRaisesZlibMessages) {
  Bytes valid = Compress(Bytes(5000, 7), TZCompressionLevel::zcDefault);
  // The cast to long is for the iterator arithmetic.
  Bytes half(valid.begin(), valid.begin() + static_cast<long>(valid.size() / 2));
  Bytes withTrailer = valid;
  withTrailer.push_back(0);

  // A stream that asks for a preset dictionary.
  Bytes dict(64);
  {
    z_stream zs{};
    // Builds a stream that needs a preset dictionary, using zlib directly. The 64-byte output must
    // hold the whole result, or Z_FINISH would not return Z_STREAM_END.
    ASSERT_EQ(deflateInit(&zs, 6), Z_OK);
    const Bytef d[] = "dictionary";
    deflateSetDictionary(&zs, d, 10);
    Bytes in(100, 'd');
    zs.next_in = in.data();
    zs.avail_in = 100;
    zs.next_out = dict.data();
    zs.avail_out = 64;
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // Trims dict to the bytes deflate actually wrote.
    dict.resize(64 - zs.avail_out);
    deflateEnd(&zs);
  }

  struct Case {
    const char* name;
    Bytes input;
    const char* message;
  };
  const Case cases[] = {
      {"not a zlib header", test::Ascii("hello, world"), "data error"},
      {"first half of a stream", half, "buffer error"},
      {"empty input", {}, "buffer error"},
      {"needs a dictionary", dict, "need dictionary"},
      {"bytes after the end", withTrailer, "data after the end of the stream"},
  };
  // Each input must raise exactly its message. The case name labels any failure.
  for (const auto& c : cases) EXPECT_EQ(ExpandError(c.input), c.message) << c.name;
}

TEST(HxZCompress, ExpansionBeyondTheLimitIsRefused) {
  // 10 MiB of zeros compress to under 20000 bytes at the maximum level.
  Bytes bomb = Compress(Bytes(10 << 20, 0), TZCompressionLevel::zcMax);
  ASSERT_LT(bomb.size(), 20000u);
  EXPECT_EQ(ExpandError(bomb, 1 << 20), "expanded data exceeds the limit");
  // The limit refuses only output that exceeds it, so expanding to exactly the limit succeeds.
  EXPECT_EQ(Expand(bomb, 10 << 20).size(), 10u << 20) << "exactly the limit is allowed";
}

}  // namespace
}  // namespace hx
