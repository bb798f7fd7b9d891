/*
 * Writes queued shared packets to a writer in order, tracking how far into the front packet
 * writing has got and the total still pending. Flush gathers up to kMaxGather buffers per write
 * and loops until the queue empties, the writer blocks or it fails; Consume removes whatever each
 * write took.
 */
#include "HxOutQueue.h"

#include <errno.h>

#include <algorithm>

namespace hx {

void TOutgoingQueue::Push(TSharedPacket packet) {
  if (!packet || packet->empty()) return;
  FPending += packet->size();
  FPackets.push_back(std::move(packet));
}

void TOutgoingQueue::Clear() {
  FPackets.clear();
  FOffset = 0;
  FPending = 0;
}

TOutgoingQueue::TFlush TOutgoingQueue::Flush(size_t segment, const TWriter& write) {
  while (!FPackets.empty()) {
    iovec buffers[kMaxGather];
    int count = 0;
    const std::vector<uint8_t>& front = *FPackets.front();
    const size_t remaining = front.size() - FOffset;
    // The rest of the current piece of the front packet.
    size_t first = remaining;
    // Stops the piece at the next multiple of segment: with segment 40960 and FOffset 50000, first
    // is at most 40960 - 9040 = 31920, ending at 81920.
    if (segment > 0) first = std::min(remaining, segment - FOffset % segment);
    buffers[count++] = {const_cast<uint8_t*>(front.data() + FOffset), first};
    // When that ends the packet, whole small packets behind it may join.
    if (first == remaining) {
      for (size_t i = 1; i < FPackets.size() && count < kMaxGather; ++i) {
        const std::vector<uint8_t>& next = *FPackets[i];
        if (segment > 0 && next.size() > segment) break;
        buffers[count++] = {const_cast<uint8_t*>(next.data()), next.size()};
      }
    }
    const ssize_t n = write(buffers, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return TFlush::Blocked;
      return TFlush::Failed;
    }
    // A write that takes nothing ends the flush as blocked, so the loop cannot spin.
    if (n == 0) return TFlush::Blocked;
    Consume(static_cast<size_t>(n));
  }
  return TFlush::Drained;
}

void TOutgoingQueue::Consume(size_t n) {
  FPending -= n;
  while (n > 0) {
    const size_t left = FPackets.front()->size() - FOffset;
    if (n < left) {
      FOffset += n;
      return;
    }
    n -= left;
    FPackets.pop_front();
    FOffset = 0;
  }
}

}  // namespace hx
