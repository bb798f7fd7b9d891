// TOutgoingQueue: the bytes waiting to be written to one connection, as a
// list of packets that were built once and are shared, unchanged, by every
// receiver of a relay or server message.
//
// Packets leave in order and never interleave. A packet longer than the
// segment size leaves in pieces of that size, each a write of its own (a
// 100 000-byte packet with 40960-byte pieces is written as 40960, 40960 and
// 18080 bytes); the last piece of a packet may share one gathered write with
// the whole packets queued behind it that are no longer than a piece.
//
// Not thread-safe: the connection guards its queue with its send lock.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace hx {

/// A built packet, shared by all its receivers and never changed.
using TSharedPacket = std::shared_ptr<const std::vector<uint8_t>>;

class TOutgoingQueue {
 public:
  /// Writes the buffers (a gathered write); returns the bytes taken, or -1
  /// with errno set (EAGAIN/EWOULDBLOCK: the socket takes nothing now).
  using TWriter = std::function<ssize_t(const iovec* buffers, int count)>;

  enum class TFlush {
    Drained,  // everything was written
    Blocked,  // the socket is full; bytes remain
    Failed,   // the connection failed (errno of the writer)
  };

  /// Buffers gathered into one write at most.
  static constexpr int kMaxGather = 64;

  /// Appends a packet; empty packets are ignored.
  void Push(TSharedPacket packet);
  /// Writes what the socket accepts, piece by piece (segment 0: no pieces).
  TFlush Flush(size_t segment, const TWriter& write);
  /// Drops everything, freeing the packets this connection still held.
  void Clear();

  bool Empty() const { return FPackets.empty(); }
  /// Bytes queued and not yet written.
  size_t Pending() const { return FPending; }
  size_t PacketCount() const { return FPackets.size(); }

 private:
  // Takes n written bytes off the front.
  void Consume(size_t n);

  std::deque<TSharedPacket> FPackets;
  size_t FOffset = 0;  // bytes of the front packet already written
  size_t FPending = 0;
};

}  // namespace hx
