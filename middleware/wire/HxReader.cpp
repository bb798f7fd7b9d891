#include "HxReader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "HxPacketFormat.h"

namespace hx {

namespace {

// A buffer the handler left behind is reused for the next packet when it is
// no larger than this; bigger ones are freed so idle connections stay small.
constexpr int64_t kRecycleCapacity = 64 * 1024;

}  // namespace

ThxVirtualReader::~ThxVirtualReader() { FFailed.store(true); }

void ThxVirtualReader::SetOwner(void* owner) { FOwner = owner; }

std::string ThxVirtualReader::FailReason() {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  return FFailReason;
}

int64_t ThxVirtualReader::BufferCapacity() {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  return FBuffer ? FBuffer->Capacity() : 0;
}

void ThxVirtualReader::Fail() {
  FFailed.store(true);
  FBuffer->Clear();
  FExpectedLength = 0;
}

void ThxVirtualReader::FailWith(const std::string& reason) {
  if (FFailReason.empty()) FFailReason = reason;
  Fail();
}

std::unique_ptr<TgStream> ThxVirtualReader::HandOver() {
  std::unique_ptr<TgStream> packet = std::move(FBuffer);
  FBuffer = std::make_unique<TgStream>();
  FExpectedLength = 0;
  packet->SetPosition(0);
  if (OnPacket) OnPacket(FOwner, packet);
  return packet;
}

void TByteReader::Append(const uint8_t* data, int64_t count) {
  if (count <= 0) return;
  const int64_t needed = FBuffer->Size() + count;
  if (needed > FBuffer->Capacity() && FExpectedLength > 0) {
    // Doubling, but never past the packet's announced length: the buffer
    // grows with the bytes that came, in a handful of steps.
    FBuffer->Reserve(std::min(FExpectedLength, std::max(needed, 2 * FBuffer->Capacity())));
  }
  FBuffer->WriteBuffer(data, count);
}

void TByteReader::Deliver() {
  std::unique_ptr<TgStream> packet = HandOver();
  if (packet && packet->Capacity() <= kRecycleCapacity && FBuffer->Size() == 0 && FExpectedLength == 0) {
    packet->SetSize(0);
    FBuffer = std::move(packet);
  }
}

bool TByteReader::Feed(const uint8_t* data, int64_t count) {
  return GuardedFeed(data, count, [&] {
    // A loop rather than recursion: a chunk of many tiny packets must not
    // deepen the stack once per packet.
    int64_t offset = 0;
    while (true) {
      if (FExpectedLength == 0) {
        // Between packets: the buffer holds the first bytes of a length field.
        const int64_t need = kPacketLengthSize - FBuffer->Size();
        if (count - offset < need) {
          Append(data + offset, count - offset);
          break;
        }
        Append(data + offset, need);
        offset += need;
        int32_t length;
        std::memcpy(&length, FBuffer->Memory(), sizeof length);
        length = TStream::FromLittleEndian(length);
        if (length < kPacketLengthSize) {
          FailWith("Halvex: Invalid packet length " + std::to_string(length) + " (Feed)");
          return false;
        }
        const int64_t maximum = FMaximum.load();
        if (maximum > 0 && length > maximum) {
          FailWith("Halvex: Packet length " + std::to_string(length) + " exceeds the maximum of " +
                   std::to_string(maximum) + " bytes (Feed)");
          return false;
        }
        // What arrives decides the rest (Append): the length field alone
        // reserves no more than kInitialReserve.
        FBuffer->Reserve(std::min<int64_t>(length, kInitialReserve));
        FExpectedLength = length;
        if (offset == count && length > kPacketLengthSize) {
          if (OnProgress) OnProgress(FBuffer->Size(), length);
          break;
        }
        continue;
      }
      // Collecting a packet.
      const int64_t need = FExpectedLength - FBuffer->Size();
      const int64_t left = count - offset;
      if (left < need) {
        Append(data + offset, left);
        if (OnProgress) OnProgress(FBuffer->Size(), FExpectedLength);
        break;
      }
      Append(data + offset, need);
      offset += need;
      if (OnProgress) OnProgress(FExpectedLength, FExpectedLength);
      Deliver();
      if (FFailed.load() || offset == count) break;
    }
    return true;
  });
}

}  // namespace hx
