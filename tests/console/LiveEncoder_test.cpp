// The console's live encoder against a receiver that does what the student
// program does (the move, then the tiles and patches): after every frame the
// receiver's screen equals the teacher's, and a scroll costs a move and
// patches of the rows it uncovers instead of every tile that shows text.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "LiveEncoder.h"
#include "LiveScreen.h"
#include "TileCodec.h"

namespace lmadmin::test {
namespace {

using Clock = TLiveEncoder::Clock;

hx::TBitmap24 Screen(int32_t width, int32_t height, uint8_t grey = 0xE0) {
  hx::TBitmap24 b;
  b.Width = width;
  b.Height = height;
  b.Pixels.assign(static_cast<size_t>(width) * height * 3, grey);
  return b;
}

void Dot(hx::TBitmap24& b, int32_t x, int32_t y, uint8_t value) {
  uint8_t* p = &b.Pixels[(static_cast<size_t>(y) * b.Width + x) * 3];
  p[0] = p[1] = p[2] = value;
}

// A page of text in the rectangle: lines 16 pixels apart, 11 of them inked
// with strokes that differ from line to line and row to row, as glyphs do;
// first is the page's row at the rectangle's top.
void Page(hx::TBitmap24& b, int32_t x, int32_t y, int32_t w, int32_t h, int32_t first) {
  for (int32_t row = 0; row < h; ++row) {
    const int32_t line = row + first;
    for (int32_t column = 0; column < w; ++column) {
      uint32_t v = static_cast<uint32_t>(line) * 2654435761u ^ static_cast<uint32_t>(column) * 40503u;
      v ^= v >> 15;
      v *= 2246822519u;
      v ^= v >> 13;
      const bool ink = ((line % 16) + 16) % 16 < 11 && v % 5 == 0;
      Dot(b, x + column, y + row, ink ? 0x10 : 0xFF);
    }
  }
}

// What a student does with the frames: ReadLiveFrame, the move, the tiles.
struct TReceiver {
  hx::TBitmap24 canvas;
  lumora::TTileDecoder decoder;
  int moves = 0;
  size_t tilesDrawn = 0;
  // The bytes of the records drawn, and of all records, explained ones too.
  size_t bytesDrawn = 0, bytesSent = 0;

  void Take(const TLiveEncoder::TOutput& out) {
    for (const std::vector<uint8_t>& bytes : out.frames) {
      std::string problem;
      std::optional<lumora::TLiveFrame> frame = lumora::ReadLiveFrame(bytes.data(), bytes.size(), problem);
      ASSERT_TRUE(frame) << problem;
      const lumora::TLiveHeader& h = frame->header;
      if (h.Reset()) canvas = Screen(static_cast<int32_t>(h.width), static_cast<int32_t>(h.height), 0);
      if (frame->move) {
        ASSERT_TRUE(lumora::ApplyMove(*frame->move, canvas));
        ++moves;
      }
      for (const lumora::TTileRecord& tile : frame->tiles) {
        // An explained tile is what the move made already: a receiver that
        // moved need not draw it (the server leaves it out for such one).
        bytesSent += tile.recordLength();
        if (tile.explained) continue;
        ASSERT_TRUE(decoder.Decode(tile, tile.rect, canvas, problem)) << problem;
        ++tilesDrawn;
        bytesDrawn += tile.recordLength();
      }
    }
  }
};

struct TScrollCase {
  const char* name;
  // Draws the teacher's screen at step (0: before the scroll).
  std::function<void(hx::TBitmap24& screen, int step)> draw;
  bool moves;
  // The most tiles a receiver that moved may need per frame.
  size_t maxTiles;
};

TEST(LiveEncoder, ScrollsBecomeMovesAndTheReceiverKeepsTheTeachersScreen) {
  // 640 x 480: 10 x 8 tiles of 64 pixels.
  const std::vector<TScrollCase> cases = {
      {"the whole screen up by 1", [](hx::TBitmap24& s, int step) { Page(s, 0, 0, 640, 480, step); }, true, 10},
      {"the whole screen down by 1", [](hx::TBitmap24& s, int step) { Page(s, 0, 0, 640, 480, -step); }, true, 10},
      {"the whole screen up by 17", [](hx::TBitmap24& s, int step) { Page(s, 0, 0, 640, 480, 17 * step); }, true,
       10},
      {"the whole screen down by 64", [](hx::TBitmap24& s, int step) { Page(s, 0, 0, 640, 480, -64 * step); }, true,
       10},
      // A window narrower than the screen, not on tile borders, its frame
      // and the desktop around it still.
      {"a window of 301 x 333 scrolled by 17",
       [](hx::TBitmap24& s, int step) {
         for (int32_t x = 90; x < 410; ++x) Dot(s, x, 40, 0x40);
         Page(s, 101, 41, 301, 333, 17 * step);
       },
       true, 6},
      {"a scroll and a line that changed",
       [](hx::TBitmap24& s, int step) {
         Page(s, 0, 0, 640, 480, 17 * step);
         for (int32_t x = 0; x < 640; ++x) Dot(s, x, 200, step % 2 ? 0x00 : 0x80);
       },
       true, 30},
  };
  for (const TScrollCase& c : cases) {
    TLiveEncoder encoder(3);
    TReceiver receiver;
    const Clock::time_point start = Clock::now();
    size_t changed = 0, drawn = 0, firstDrawn = 0, firstSent = 0;
    for (int step = 0; step < 4; ++step) {
      hx::TBitmap24 screen = Screen(640, 480);
      c.draw(screen, step);
      const TLiveEncoder::TOutput out = encoder.Encode(screen, -1, -1, 1, start + std::chrono::milliseconds(40 * step));
      const size_t before = receiver.tilesDrawn;
      receiver.Take(out);
      ASSERT_FALSE(HasFatalFailure()) << c.name;
      ASSERT_EQ(receiver.canvas.Pixels, screen.Pixels) << c.name << ", step " << step;
      if (step == 0) {
        firstDrawn = receiver.bytesDrawn;
        firstSent = receiver.bytesSent;
        continue;
      }
      EXPECT_EQ(out.move.has_value(), c.moves) << c.name << ", step " << step;
      EXPECT_LE(receiver.tilesDrawn - before, c.maxTiles) << c.name << ", step " << step;
      changed += out.changedTiles;
      drawn += receiver.tilesDrawn - before;
    }
    EXPECT_EQ(receiver.moves, c.moves ? 3 : 0) << c.name;
    // Of the bytes of the scrolled frames, a receiver that moves needs a
    // small part: the patches of the uncovered rows and the changed line.
    EXPECT_LT((receiver.bytesDrawn - firstDrawn) * 4, receiver.bytesSent - firstSent) << c.name;
    EXPECT_LT(drawn * 2, changed) << c.name << ": a move spares most of the changed tiles";
  }
}

TEST(LiveEncoder, NoiseAndUnrelatedChangesMakeNoMove) {
  TLiveEncoder encoder(3);
  TReceiver receiver;
  std::mt19937 random(11);
  for (int step = 0; step < 4; ++step) {
    hx::TBitmap24 screen = Screen(640, 480);
    Page(screen, 0, 0, 640, 200, 0);  // still text above
    for (int32_t y = 240; y < 480; ++y)
      for (int32_t x = 0; x < 640; ++x) Dot(screen, x, y, static_cast<uint8_t>(random()));
    const TLiveEncoder::TOutput out = encoder.Encode(screen, -1, -1, 1, Clock::now());
    receiver.Take(out);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(out.move) << "step " << step;
    EXPECT_EQ(out.explainedTiles, 0u);
  }
  EXPECT_EQ(receiver.moves, 0);
}

TEST(LiveEncoder, PixelsMovedOutOfAJpegTileAreRefreshedWithoutLoss) {
  // A photo-like band (a JPEG while it changes) inside text; then the page
  // scrolls and carries the band's lossy pixels into other tiles, which
  // must then come again without loss once the screen is still.
  TLiveEncoder encoder(3);
  TReceiver receiver;
  Clock::time_point now = Clock::now();
  hx::TBitmap24 screen = Screen(640, 480);
  Page(screen, 0, 0, 640, 480, 0);
  for (int32_t row = 0; row < 64; ++row)
    for (int32_t x = 0; x < 640; ++x)
      Dot(screen, x, 128 + row, static_cast<uint8_t>((x * 37 + row * 91 + (x * row) % 53) & 0xFF));
  receiver.Take(encoder.Encode(screen, -1, -1, 1, now));
  // The band changes once (so it is sent as a JPEG), then scrolls by 20.
  for (int32_t x = 0; x < 640; ++x) Dot(screen, x, 150, 0x77);
  now += std::chrono::milliseconds(40);
  receiver.Take(encoder.Encode(screen, -1, -1, 1, now));
  hx::TBitmap24 scrolled = screen;
  lumora::ApplyMove({0, 20, 640, 460, 0, 0}, scrolled);
  Page(scrolled, 0, 460, 640, 20, 480);  // the rows the scroll uncovers
  now += std::chrono::milliseconds(40);
  const TLiveEncoder::TOutput out = encoder.Encode(scrolled, -1, -1, 1, now);
  ASSERT_TRUE(out.move);
  receiver.Take(out);
  // Still now: the refreshes make the receiver's screen exact.
  for (int i = 0; i < 3; ++i) {
    now += TLiveEncoder::kRefreshAfter;
    receiver.Take(encoder.Refresh(-1, -1, 1, now));
  }
  EXPECT_EQ(receiver.canvas.Pixels, scrolled.Pixels);
}

}  // namespace
}  // namespace lmadmin::test
