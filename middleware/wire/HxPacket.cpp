/*
 * Builds and recognises the PING and PONG control packets, holds the process-wide cap on expanded
 * body size, and writes finished packets to a connection in paced pieces. Both control packets
 * share one builder and one matcher, which use fixed offsets from HxPacketFormat.h. The writer
 * only slices the buffer; the caller's write and pause callbacks do the sending and the waiting.
 */
#include "HxPacket.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "HxPacketFormat.h"
#include "HxStream.h"

namespace hx {

namespace {

// A lone value read and written with relaxed ordering; no other data is ordered against it.
std::atomic<int64_t> gMaxExpandedBody{kDefaultMaxExpandedBody};

uint32_t ReadU32(const uint8_t* p) {
  uint32_t value;
  // memcpy reads the field at any alignment, and the conversion turns the wire's little-endian
  // order into host order.
  std::memcpy(&value, p, sizeof value);
  return TStream::FromLittleEndian(value);
}

bool IsControlPacket(const uint8_t* data, size_t size, size_t minSize, const char* text) {
  // Matches on kind and text; the null and size checks come first, so the reads at offsets 4 and
  // 12 stay inside the buffer.
  return data != nullptr && size >= minSize && ReadU32(data + 4) == kPacketKindControl &&
         std::memcmp(data + kControlTextOffset, text, kControlTextLength) == 0;
}

void BuildControlPacket(TStream& stream, const char* text, bool withVersion, int32_t version) {
  // PacketLength counts the whole packet: 18 bytes for PING, or 22 with the PONG version.
  int64_t length = withVersion ? kPongPacketSize : kPingPacketSize;
  stream.WriteValue<uint32_t>(static_cast<uint32_t>(length));
  stream.WriteValue<uint32_t>(kPacketKindControl);
  stream.WriteValue<uint32_t>(static_cast<uint32_t>(kControlTextLength));
  stream.WriteBuffer(text, kControlTextLength);
  if (withVersion) stream.WriteValue<int32_t>(version);
}

}  // namespace

int64_t MaxExpandedBody() { return gMaxExpandedBody.load(std::memory_order_relaxed); }

void SetMaxExpandedBody(int64_t bytes) {
  // A negative value is stored as 0, which means no cap.
  gMaxExpandedBody.store(bytes < 0 ? 0 : bytes, std::memory_order_relaxed);
}

void BuildPingPacket(TStream& stream) { BuildControlPacket(stream, kPingText, false, 0); }

void BuildPongPacket(TStream& stream, int32_t version) {
  BuildControlPacket(stream, kPongText, true, version);
}

bool IsPingPacket(const uint8_t* data, size_t size) {
  return IsControlPacket(data, size, kPingPacketSize, kPingText);
}

bool IsPingPacket(const TMemoryStream& packet) {
  return IsPingPacket(packet.Memory(), static_cast<size_t>(packet.Size()));
}

bool IsPongPacket(const uint8_t* data, size_t size, int32_t& version) {
  if (!IsControlPacket(data, size, kPongPacketSize, kPongText)) return false;
  version = static_cast<int32_t>(ReadU32(data + kPongVersionOffset));
  return true;
}

bool IsPongPacket(const TMemoryStream& packet, int32_t& version) {
  return IsPongPacket(packet.Memory(), static_cast<size_t>(packet.Size()), version);
}

bool WritePacketInPieces(const uint8_t* data, size_t size, size_t pieceSize,
                         const TPacketWriter& write, const TPiecePause& pause) {
  if (size == 0) return true;
  // Piece size 0 sends the packet in one write, with no pause.
  if (pieceSize == 0) return write(data, size);
  size_t offset = 0;
  // With 100000 bytes and 40960-byte pieces, two pieces go out, each followed by a pause, and the
  // last 18080 bytes go in the final write. A packet no longer than one piece is never paused.
  while (size - offset > pieceSize) {
    if (!write(data + offset, pieceSize)) return false;
    // Pacing lets other traffic of the connection and the receiver keep up
    // with a large packet (a screen image) instead of one huge socket write.
    if (pause) {
      pause();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    offset += pieceSize;
  }
  return write(data + offset, size - offset);
}

}  // namespace hx
