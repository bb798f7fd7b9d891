#include "HxZCompress.h"

#include <zlib.h>

#include <memory>

#include "HxStream.h"

namespace hx {
namespace {

// Both directions move data through two fixed blocks of this size, so memory
// use does not grow with the data beyond the output stream itself.
constexpr int kBlockSize = 32768;

const char* ZLibMessage(int code) {
  switch (code) {
    case Z_ERRNO: return "file error";
    case Z_STREAM_ERROR: return "stream error";
    case Z_DATA_ERROR: return "data error";
    case Z_MEM_ERROR: return "insufficient memory";
    case Z_BUF_ERROR: return "buffer error";
    case Z_VERSION_ERROR: return "incompatible version";
    default: return "zlib error";
  }
}

int Check(int code) {
  if (code < 0) throw EZCompressionError(ZLibMessage(code));
  return code;
}

struct Blocks {
  std::unique_ptr<Bytef[]> in{new Bytef[kBlockSize]};
  std::unique_ptr<Bytef[]> out{new Bytef[kBlockSize]};
};

// Ends the zlib stream however the loop is left.
struct DeflateGuard {
  z_stream* zs;
  ~DeflateGuard() { deflateEnd(zs); }
};
struct InflateGuard {
  z_stream* zs;
  ~InflateGuard() { inflateEnd(zs); }
};

}  // namespace

int ZLibLevel(TZCompressionLevel level) {
  switch (level) {
    case TZCompressionLevel::zcNone: return 0;
    case TZCompressionLevel::zcFastest: return 1;
    case TZCompressionLevel::zcDefault: return Z_DEFAULT_COMPRESSION;
    case TZCompressionLevel::zcMax: return 9;
  }
  return Z_DEFAULT_COMPRESSION;
}

void CompressStream(TStream& input, TStream& output, TZCompressionLevel level) {
  Blocks blocks;
  z_stream zs{};
  Check(deflateInit(&zs, ZLibLevel(level)));
  DeflateGuard guard{&zs};

  auto drain = [&](int flush) {
    zs.next_out = blocks.out.get();
    zs.avail_out = kBlockSize;
    int result = deflate(&zs, flush);
    // Without new input and with no output pending, deflate reports "no progress"
    // as a buffer error; that is not a failure while input is still being fed.
    if (!(result == Z_BUF_ERROR && flush == Z_NO_FLUSH)) Check(result);
    output.WriteBuffer(blocks.out.get(), kBlockSize - zs.avail_out);
    return result;
  };

  for (;;) {
    int64_t n = input.Read(blocks.in.get(), kBlockSize);
    if (n <= 0) break;
    zs.next_in = blocks.in.get();
    zs.avail_in = static_cast<uInt>(n);
    do {
      if (drain(Z_NO_FLUSH) == Z_BUF_ERROR) break;
    } while (zs.avail_in > 0 || zs.avail_out == 0);
  }
  int result;
  do {
    result = drain(Z_FINISH);
  } while (result != Z_STREAM_END || zs.avail_out == 0);
}

void DecompressStream(TStream& input, TStream& output, int64_t maxOutput) {
  Blocks blocks;
  z_stream zs{};
  Check(inflateInit(&zs));
  InflateGuard guard{&zs};
  bool ended = false;
  int64_t produced = 0;

  auto drain = [&](int flush) {
    zs.next_out = blocks.out.get();
    zs.avail_out = kBlockSize;
    int result = inflate(&zs, flush);
    if (result == Z_NEED_DICT) throw EZCompressionError("need dictionary");
    if (!(result == Z_BUF_ERROR && flush == Z_NO_FLUSH)) Check(result);
    int64_t n = kBlockSize - zs.avail_out;
    produced += n;
    // A small compressed body can expand enormously; stop before it exhausts memory.
    if (maxOutput > 0 && produced > maxOutput) throw EZCompressionError("expanded data exceeds the limit");
    output.WriteBuffer(blocks.out.get(), n);
    if (result == Z_STREAM_END) ended = true;
    return result;
  };

  for (;;) {
    int64_t n = input.Read(blocks.in.get(), kBlockSize);
    if (n <= 0) break;
    // Bytes after a complete stream are refused: nothing may follow it.
    if (ended) throw EZCompressionError("data after the end of the stream");
    zs.next_in = blocks.in.get();
    zs.avail_in = static_cast<uInt>(n);
    do {
      int result = drain(Z_NO_FLUSH);
      if (result == Z_BUF_ERROR) break;
      if (result == Z_STREAM_END) {
        if (zs.avail_in > 0) throw EZCompressionError("data after the end of the stream");
        break;
      }
    } while (zs.avail_in > 0 || zs.avail_out == 0);
  }
  int result;
  do {
    result = drain(Z_FINISH);
  } while (result != Z_STREAM_END || zs.avail_out == 0);
}

}  // namespace hx
