// The live screen's tile codecs compared on the kinds of tile a teacher's
// screen shows: text, a program's window (flat areas and lines), a photo and
// noise (video at its worst). For each codec: bytes per 64 x 64 tile, and
// the time to encode and decode one, on this machine; and what the console's
// own choice (TTileEncoder: solid, zstd or JPEG by what the tile looks like)
// makes of each kind. A driver that prints a table; Qt draws the text
// (offscreen).
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "LiveScreen.h"
#include "TileCodec.h"

namespace {

using Clock = std::chrono::steady_clock;
// Side of a square tile in pixels, so a raw tile is 64 x 64 x 3 = 12 288 bytes.
constexpr int kSide = 64;
// The same 120 corners per kind are measured by every codec and by the console's encoder, so the
// figures compare like with like.
constexpr int kTiles = 120;  // tiles of each kind, from different places

/// A 1920 x 1080 screen of one kind, as rows of blue, green, red.
hx::TBitmap24 FromImage(const QImage& image) {
  // BGR888 gives three bytes per pixel in blue, green, red order. QImage rows can be padded to a
  // 4-byte boundary, so the copy below goes row by row through constScanLine instead of copying
  // the whole buffer at once.
  const QImage bgr = image.convertToFormat(QImage::Format_BGR888);
  hx::TBitmap24 b;
  b.Width = bgr.width();
  b.Height = bgr.height();
  b.Pixels.resize(static_cast<size_t>(b.Width) * b.Height * 3);
  for (int y = 0; y < b.Height; ++y)
    std::memcpy(&b.Pixels[static_cast<size_t>(y) * b.Width * 3], bgr.constScanLine(y), static_cast<size_t>(b.Width) * 3);
  return b;
}

// White page with dark 11-point text lines every 18 pixels from y = 16. Each line is at least 220
// characters, which runs past the 1920-pixel width and is clipped, so text reaches across the
// screen.
hx::TBitmap24 TextScreen() {
  QImage image(1920, 1080, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  p.setFont(QFont("DejaVu Sans", 11));
  p.setPen(QColor(30, 30, 30));
  // A fixed seed picks the same words on every run, so results can be compared between runs and
  // machines.
  std::mt19937 random(1);
  const char* words[] = {"the", "live", "screen", "shows", "a", "teacher's", "document", "while", "it", "scrolls",
                         "and", "every", "student", "reads", "along", "with", "figures", "1920", "x", "1080"};
  for (int y = 16; y < 1080; y += 18) {
    std::string line;
    while (line.size() < 220) line += std::string(words[random() % 20]) + " ";
    p.drawText(8, y, QString::fromStdString(line));
  }
  return FromImage(image);
}

// Dark desktop with 40 overlapping windows, each with a 24-pixel title bar, four grey buttons, a
// border and a menu line: flat areas and sharp edges.
hx::TBitmap24 WindowScreen() {
  QImage image(1920, 1080, QImage::Format_RGB32);
  image.fill(QColor(0x2E, 0x34, 0x40));
  QPainter p(&image);
  std::mt19937 random(2);
  for (int i = 0; i < 40; ++i) {
    // x runs from 0 to 1699 and width from 200 to 699, so some windows run past the right or
    // bottom edge and the painter clips them.
    const QRect r(random() % 1700, random() % 900, 200 + random() % 500, 120 + random() % 400);
    p.fillRect(r, QColor(236, 236, 236));
    p.fillRect(r.x(), r.y(), r.width(), 24, QColor(60, 90, 160));
    p.setPen(QColor(120, 120, 120));
    p.drawRect(r);
    for (int b = 0; b < 4; ++b) p.fillRect(r.x() + 10 + b * 70, r.y() + 40, 60, 22, QColor(210, 210, 215));
    p.setPen(Qt::black);
    p.drawText(r.x() + 12, r.y() + 90, "File  Edit  View  Help");
  }
  return FromImage(image);
}

// Smooth sine and cosine gradients per channel plus Gaussian grain (sigma 6), which gives each
// pixel small random variations like a photo. setPixel is called about 2 million times, so this
// screen is the slowest to build.
hx::TBitmap24 PhotoScreen() {
  QImage image(1920, 1080, QImage::Format_RGB32);
  std::mt19937 random(3);
  std::normal_distribution<double> grain(0, 6);
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 1920; ++x) {
      // Adds one grain draw and clamps to 0..255, e.g. a base of 250 with grain +9 becomes 255.
      auto c = [&](double a) { return std::clamp(static_cast<int>(a + grain(random)), 0, 255); };
      image.setPixel(x, y,
                     qRgb(c(128 + 100 * std::sin(x / 170.0) * std::cos(y / 90.0)), c(110 + 80 * std::sin((x + y) / 240.0)),
                          c(90 + 60 * std::cos(x / 60.0 - y / 130.0))));
    }
  return FromImage(image);
}

// Every byte comes from its own generator draw, so there is no pattern for a codec to use. It
// stands for the worst case.
hx::TBitmap24 NoiseScreen() {
  hx::TBitmap24 b;
  b.Width = 1920;
  b.Height = 1080;
  b.Pixels.resize(static_cast<size_t>(b.Width) * b.Height * 3);
  std::mt19937 random(4);
  for (uint8_t& v : b.Pixels) v = static_cast<uint8_t>(random());
  return b;
}

/// The tile's pixels, packed.
std::vector<uint8_t> TilePixels(const hx::TBitmap24& screen, int tx, int ty) {
  // Packs the tile into 64 rows of 192 bytes. Source row ty + y starts at byte ((ty + y) * Width +
  // tx) * 3, so the tile must lie wholly inside the screen.
  std::vector<uint8_t> out(static_cast<size_t>(kSide) * kSide * 3);
  for (int y = 0; y < kSide; ++y)
    std::memcpy(&out[static_cast<size_t>(y) * kSide * 3],
                &screen.Pixels[(static_cast<size_t>(ty + y) * screen.Width + tx) * 3], kSide * 3);
  return out;
}

// encode returns the compressed bytes. decode writes into a buffer that the caller has already
// sized to one raw tile.
struct TCodec {
  const char* name;
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> encode;
  std::function<void(const std::vector<uint8_t>&, std::vector<uint8_t>&)> decode;
};

// Sums over the tiles while measuring, then means per tile once Measure divides them.
struct TResult {
  double bytes = 0, encodeMicros = 0, decodeMicros = 0;
};

// Encode and decode of each tile are timed separately with the steady clock. Decoding reuses one
// raw-size buffer.
TResult Measure(const TCodec& codec, const std::vector<std::vector<uint8_t>>& tiles) {
  TResult r;
  std::vector<uint8_t> decoded(static_cast<size_t>(kSide) * kSide * 3);
  for (const auto& tile : tiles) {
    const auto a = Clock::now();
    std::vector<uint8_t> bytes = codec.encode(tile);
    const auto b = Clock::now();
    codec.decode(bytes, decoded);
    const auto c = Clock::now();
    r.bytes += static_cast<double>(bytes.size());
    r.encodeMicros += std::chrono::duration<double, std::micro>(b - a).count();
    r.decodeMicros += std::chrono::duration<double, std::micro>(c - b).count();
  }
  const double n = static_cast<double>(tiles.size());
  r.bytes /= n;
  r.encodeMicros /= n;
  r.decodeMicros /= n;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // The last argument 0 keeps a platform the caller already set. The variable must be set before
  // QGuiApplication is built, because the platform is chosen then. The QPainter text drawing needs
  // the application object.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  // Both TurboJPEG handles are captured by reference in the JPEG entries and used until the table
  // is printed, then destroyed at the end.
  tjhandle jpegEncoder = tjInitCompress();
  tjhandle jpegDecoder = tjInitDecompress();
  const size_t raw = static_cast<size_t>(kSide) * kSide * 3;

  std::vector<TCodec> codecs;
  for (int level : {1, 3, 9}) {
    codecs.push_back({level == 1 ? "zstd 1" : level == 3 ? "zstd 3" : "zstd 9",
                      [level](const std::vector<uint8_t>& t) {
                        // The output is sized to the worst case first, then trimmed to the length
                        // ZSTD_compress returns.
                        std::vector<uint8_t> out(ZSTD_compressBound(t.size()));
                        out.resize(ZSTD_compress(out.data(), out.size(), t.data(), t.size(), level));
                        return out;
                      },
                      [](const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
                        ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
                      }});
  }
  for (int level : {1, 6}) {
    codecs.push_back({level == 1 ? "zlib 1" : "zlib 6",
                      [level](const std::vector<uint8_t>& t) {
                        // compress2 takes the buffer capacity in size and replaces it with the
                        // compressed length, which the resize then keeps.
                        uLongf size = compressBound(t.size());
                        std::vector<uint8_t> out(size);
                        compress2(out.data(), &size, t.data(), t.size(), level);
                        out.resize(size);
                        return out;
                      },
                      [](const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
                        uLongf size = out.size();
                        uncompress(out.data(), &size, in.data(), in.size());
                      }});
  }
  codecs.push_back({"WebP lossless",
                    [](const std::vector<uint8_t>& t) {
                      uint8_t* data = nullptr;
                      // The stride is 192 bytes, one packed row. The library allocates the output,
                      // so it is copied out and released with WebPFree.
                      const size_t size = WebPEncodeLosslessBGR(t.data(), kSide, kSide, kSide * 3, &data);
                      std::vector<uint8_t> out(data, data + size);
                      WebPFree(data);
                      return out;
                    },
                    [](const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
                      WebPDecodeBGRInto(in.data(), in.size(), out.data(), out.size(), kSide * 3);
                    }});
  codecs.push_back({"WebP q70",
                    [](const std::vector<uint8_t>& t) {
                      uint8_t* data = nullptr;
                      const size_t size = WebPEncodeBGR(t.data(), kSide, kSide, kSide * 3, 70, &data);
                      std::vector<uint8_t> out(data, data + size);
                      WebPFree(data);
                      return out;
                    },
                    [](const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
                      WebPDecodeBGRInto(in.data(), in.size(), out.data(), out.size(), kSide * 3);
                    }});
  codecs.push_back({"JPEG q70",
                    [&](const std::vector<uint8_t>& t) {
                      unsigned char* data = nullptr;
                      unsigned long size = 0;
                      // 4:2:0 chroma subsampling at lumora::kJpegQuality with the fast DCT. The
                      // decoder uses the same fast flag.
                      tjCompress2(jpegEncoder, t.data(), kSide, kSide * 3, kSide, TJPF_BGR, &data, &size, TJSAMP_420,
                                  lumora::kJpegQuality, TJFLAG_FASTDCT);
                      std::vector<uint8_t> out(data, data + size);
                      tjFree(data);
                      return out;
                    },
                    [&](const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
                      tjDecompress2(jpegDecoder, in.data(), in.size(), out.data(), kSide, kSide * 3, kSide, TJPF_BGR,
                                    TJFLAG_FASTDCT);
                    }});

  struct TKind {
    const char* name;
    hx::TBitmap24 screen;
  };
  std::vector<TKind> kinds;
  kinds.push_back({"text", TextScreen()});
  kinds.push_back({"windows", WindowScreen()});
  kinds.push_back({"photo", PhotoScreen()});
  kinds.push_back({"noise", NoiseScreen()});

  std::printf("64 x 64 tiles (%zu bytes raw), %d of each kind; bytes per tile, encode / decode microseconds per tile\n\n",
              raw, kTiles);
  std::printf("%-14s", "codec");
  for (const TKind& k : kinds) std::printf(" | %-24s", k.name);
  std::printf("\n");
  // Fixed seed 5. The corners of each kind are drawn in turn from this one generator, so they
  // repeat from run to run.
  std::mt19937 places(5);
  std::vector<std::vector<std::vector<uint8_t>>> tiles(kinds.size());
  std::vector<std::vector<std::pair<int, int>>> corners(kinds.size());
  for (size_t k = 0; k < kinds.size(); ++k)
    for (int i = 0; i < kTiles; ++i) {
      // tx = (draw % 30) * 64, from 0 to 1856; ty = (draw % 16) * 64, from 0 to 960. The last 56
      // rows of the screen are never sampled.
      const int tx = static_cast<int>(places() % (1920 / kSide)) * kSide;
      const int ty = static_cast<int>(places() % (1080 / kSide)) * kSide;
      corners[k].push_back({tx, ty});
      tiles[k].push_back(TilePixels(kinds[k].screen, tx, ty));
    }
  // One row per codec and one column per kind. Each cell gives mean bytes, then encode and decode
  // microseconds.
  for (const TCodec& codec : codecs) {
    std::printf("%-14s", codec.name);
    for (size_t k = 0; k < kinds.size(); ++k) {
      const TResult r = Measure(codec, tiles[k]);
      char cell[64];
      std::snprintf(cell, sizeof cell, "%6.0f B %6.1f / %5.1f us", r.bytes, r.encodeMicros, r.decodeMicros);
      std::printf(" | %-24s", cell);
    }
    std::printf("\n");
  }

  // The console's own choice, through the classes the console and the
  // student program use.
  std::printf("%-14s", "ours (lossy)");
  lumora::TTileEncoder encoder;
  lumora::TTileDecoder decoder;
  for (size_t k = 0; k < kinds.size(); ++k) {
    TResult r;
    lumora::TLiveHeader shape;
    shape.width = 1920;
    shape.height = 1080;
    shape.tileSide = kSide;
    // A zeroed screen-sized target into which the decoder writes each tile at its rect.
    hx::TBitmap24 canvas;
    canvas.Width = 1920;
    canvas.Height = 1080;
    canvas.Pixels.resize(kinds[k].screen.Pixels.size());
    for (const auto& [tx, ty] : corners[k]) {
      const lumora::TTileRect rect{tx, ty, kSide, kSide};
      const auto a = Clock::now();
      // The encoder reads the tile out of the whole screen at rect, so no packed copy is made for
      // it.
      lumora::TEncodedTile tile = encoder.Encode(kinds[k].screen, rect, true);
      const auto b = Clock::now();
      // The record points into tile.bytes without owning them, so tile must outlive the Decode
      // call below.
      lumora::TTileRecord record;
      record.codec = tile.codec;
      record.data = tile.bytes.data();
      record.length = static_cast<uint32_t>(tile.bytes.size());
      std::string problem;
      decoder.Decode(record, rect, canvas, problem);
      const auto c = Clock::now();
      r.bytes += static_cast<double>(tile.bytes.size());
      r.encodeMicros += std::chrono::duration<double, std::micro>(b - a).count();
      r.decodeMicros += std::chrono::duration<double, std::micro>(c - b).count();
    }
    char cell[64];
    // Divided by kTiles because corners[k] holds exactly kTiles entries.
    std::snprintf(cell, sizeof cell, "%6.0f B %6.1f / %5.1f us", r.bytes / kTiles, r.encodeMicros / kTiles,
                  r.decodeMicros / kTiles);
    std::printf(" | %-24s", cell);
  }
  std::printf("\n");
  tjDestroy(jpegEncoder);
  tjDestroy(jpegDecoder);
  return 0;
}
