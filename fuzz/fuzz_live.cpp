// Feeds arbitrary bytes through both readers of the live screen: the
// student's (the frame reader, then the move and every tile drawn on a
// canvas of the frame's size) and the server's (the tile map taking the
// bytes as the teacher's frame after a reset of the same screen, then
// building a receiver's update). Nothing may crash, hang or grow without
// bound, and whatever the server builds from what it took must read back as
// a frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "LiveRelay.h"
#include "LiveScreen.h"
#include "TileCodec.h"

namespace {

// Canvases larger than this are not drawn: the reader allows 8192 x 8192,
// and the fuzzer's memory limit is not what is tested here.
constexpr uint64_t kMaxDrawnPixels = 1u << 20;

void Draw(const lumora::TLiveFrame& frame) {
  const uint64_t pixels = uint64_t{frame.header.width} * frame.header.height;
  if (pixels > kMaxDrawnPixels) return;
  hx::TBitmap24 canvas;
  canvas.Width = static_cast<int32_t>(frame.header.width);
  canvas.Height = static_cast<int32_t>(frame.header.height);
  canvas.Pixels.assign(pixels * 3, 0);
  if (frame.move && !lumora::ApplyMove(*frame.move, canvas)) std::abort();  // the reader checked it
  lumora::TTileDecoder decoder;
  std::string problem;
  for (const lumora::TTileRecord& tile : frame.tiles) (void)decoder.Decode(tile, tile.rect, canvas, problem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string problem;
  const std::optional<lumora::TLiveFrame> frame = lumora::ReadLiveFrame(data, size, problem);
  if (frame) Draw(*frame);

  std::vector<std::vector<uint8_t>> built;
  lumora::TLiveRelay relay([&](const lumora::TLiveRelay::TReceiver&, const std::shared_ptr<lumora::TLiveUpdate>& update) {
    built.push_back(update->payload);
  });
  if (frame && !frame->header.Reset() && frame->header.kind == lumora::kLiveKindFrame) {
    // A screen of the frame's shape to change: an empty reset frame.
    lumora::TLiveHeader reset = frame->header;
    reset.flags = lumora::kLiveFlagReset;
    reset.tileCount = 0;
    std::vector<uint8_t> bytes;
    lumora::WriteLiveHeader(reset, bytes);
    relay.TeacherFrame(bytes.data(), bytes.size());
  }
  auto receiver = std::make_shared<int>(0);
  relay.Ack(receiver, 0);
  relay.TeacherFrame(data, size);
  // Draws what the receiver got and answers it, as a student does; the
  // answer may bring the next update.
  for (int i = 0; i < 3 && !built.empty(); ++i) {
    const std::vector<uint8_t> payload = std::move(built.back());
    built.pop_back();
    std::string why;
    const std::optional<lumora::TLiveFrame> update = lumora::ReadLiveFrame(payload.data(), payload.size(), why);
    if (!update) std::abort();  // the server built a frame nobody can read
    Draw(*update);
    relay.Ack(receiver, update->header.sequence);
  }
  return 0;
}
