// The outgoing queue of one connection, with a writer that records every
// write and takes only what a socket with a given amount of room would take.
#include <gtest/gtest.h>
#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "HxOutQueue.h"

namespace hx {
namespace {

TSharedPacket Packet(size_t size, uint8_t first) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(size);
  for (size_t i = 0; i < size; ++i) bytes->at(i) = static_cast<uint8_t>(first + i);
  return bytes;
}

/// A socket with room for `room` bytes (SIZE_MAX: always room); it records
/// each write's size and the bytes it took.
struct FakeSocket {
  size_t room = SIZE_MAX;
  bool broken = false;
  std::vector<size_t> writes;
  std::vector<uint8_t> taken;

  TOutgoingQueue::TWriter Writer() {
    return [this](const iovec* buffers, int count) -> ssize_t {
      if (broken) {
        errno = EPIPE;
        return -1;
      }
      if (room == 0) {
        errno = EAGAIN;
        return -1;
      }
      size_t n = 0;
      for (int i = 0; i < count && n < room; ++i) {
        size_t take = std::min(buffers[i].iov_len, room - n);
        const auto* p = static_cast<const uint8_t*>(buffers[i].iov_base);
        taken.insert(taken.end(), p, p + take);
        n += take;
      }
      if (room != SIZE_MAX) room -= n;
      writes.push_back(n);
      return static_cast<ssize_t>(n);
    };
  }
};

TEST(OutgoingQueue, PacketsLeaveInPiecesOfTheSegmentSize) {
  const struct {
    size_t segment;
    std::vector<size_t> writes;
  } cases[] = {
      {40960, {40960, 40960, 18080}},
      {0, {100000}},
      {50000, {50000, 50000}},  // exactly two pieces: no empty third write
      {100000, {100000}},
  };
  for (const auto& c : cases) {
    TOutgoingQueue queue;
    FakeSocket socket;
    queue.Push(Packet(100000, 0));
    EXPECT_EQ(queue.Flush(c.segment, socket.Writer()), TOutgoingQueue::TFlush::Drained);
    EXPECT_EQ(socket.writes, c.writes) << c.segment;
    EXPECT_EQ(queue.Pending(), 0u);
    EXPECT_TRUE(queue.Empty());
  }
}

TEST(OutgoingQueue, SmallPacketsBehindAFinishedPieceShareOneWrite) {
  TOutgoingQueue queue;
  FakeSocket socket;
  queue.Push(Packet(50000, 0));  // 40960 + 9040
  queue.Push(Packet(400, 1));
  queue.Push(Packet(400, 2));
  queue.Push(Packet(60000, 3));  // larger than a piece: a write of its own
  EXPECT_EQ(queue.Pending(), 110800u);
  EXPECT_EQ(queue.Flush(40960, socket.Writer()), TOutgoingQueue::TFlush::Drained);
  EXPECT_EQ(socket.writes, (std::vector<size_t>{40960, 9840, 40960, 19040}));
}

TEST(OutgoingQueue, AFullSocketKeepsTheRestInOrderUntilItTakesMore) {
  TOutgoingQueue queue;
  FakeSocket socket;
  std::vector<uint8_t> expected;
  for (uint8_t i = 0; i < 5; ++i) {
    TSharedPacket p = Packet(3000 + i * 1000, static_cast<uint8_t>(i * 40));
    expected.insert(expected.end(), p->begin(), p->end());
    queue.Push(p);
  }
  // The socket takes a few odd-sized bites at a time.
  for (size_t bite : {1u, 2999u, 4500u, 1u, 0u, 7000u}) {
    socket.room = bite;
    EXPECT_EQ(queue.Flush(4096, socket.Writer()), TOutgoingQueue::TFlush::Blocked);
    EXPECT_EQ(queue.Pending(), expected.size() - socket.taken.size());
  }
  socket.room = SIZE_MAX;
  EXPECT_EQ(queue.Flush(4096, socket.Writer()), TOutgoingQueue::TFlush::Drained);
  EXPECT_EQ(socket.taken, expected);  // whole and in order, never interleaved
}

TEST(OutgoingQueue, ABrokenSocketFailsAndClearFreesThePackets) {
  TOutgoingQueue queue;
  FakeSocket socket;
  TSharedPacket shared = Packet(1000, 0);
  queue.Push(shared);
  queue.Push(shared);  // the same packet for two sends: no copy
  queue.Push(Packet(0, 0));  // nothing to write: ignored
  EXPECT_EQ(queue.PacketCount(), 2u);
  EXPECT_EQ(shared.use_count(), 3);
  socket.broken = true;
  EXPECT_EQ(queue.Flush(0, socket.Writer()), TOutgoingQueue::TFlush::Failed);
  queue.Clear();
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(queue.Pending(), 0u);
}

}  // namespace
}  // namespace hx
