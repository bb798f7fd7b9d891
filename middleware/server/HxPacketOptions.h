// Packet settings of the server component: how outgoing packets are written
// in pieces, whether their bodies are compressed, the largest packet a user's
// reader accepts, and how long and how much a connection may fall behind.
#pragma once

#include <atomic>
#include <cstdint>

namespace hx {

class THalvexBase;

/// Thread rules: written on the application's thread, read by any thread.
class THxPacketOptions {
 public:
  explicit THxPacketOptions(THalvexBase* server) : FServer(server) {}
  THxPacketOptions(const THxPacketOptions&) = delete;
  THxPacketOptions& operator=(const THxPacketOptions&) = delete;

  THalvexBase* Server() const { return FServer; }
  /// Piece size when UseSegmentPacket is set.
  uint32_t SegmentPacketSize() const { return FSegmentPacketSize; }
  void SetSegmentPacketSize(uint32_t value) { FSegmentPacketSize = value; }
  /// Set on every outgoing packet list.
  bool Compress() const { return FCompress; }
  void SetCompress(bool value) { FCompress = value; }
  bool UseSegmentPacket() const { return FUseSegmentPacket; }
  void SetUseSegmentPacket(bool value) { FUseSegmentPacket = value; }
  /// Size limit of every user's packet reader, taken when a connection is accepted.
  uint32_t MaxPacket() const { return FMaxPacket; }
  void SetMaxPacket(uint32_t value) { FMaxPacket = value; }
  /// Bytes that may wait to be written to one connection; a send that would
  /// pass it cuts the connection (a receiver that stopped reading must not
  /// make the server hold every later message for it). 0: no bound.
  uint64_t MaxPendingBytes() const { return FMaxPendingBytes; }
  void SetMaxPendingBytes(uint64_t value) { FMaxPendingBytes = value; }
  /// Seconds a connection may have bytes waiting without the socket taking a
  /// single one before it is cut. 0: no limit.
  uint32_t SendStallTimeout() const { return FSendStallTimeout; }
  void SetSendStallTimeout(uint32_t value) { FSendStallTimeout = value; }

 private:
  THalvexBase* FServer;
  std::atomic<uint32_t> FSegmentPacketSize{40960};
  std::atomic<bool> FCompress{false};
  std::atomic<bool> FUseSegmentPacket{true};
  std::atomic<uint32_t> FMaxPacket{2400000};
  std::atomic<uint64_t> FMaxPendingBytes{16u << 20};
  std::atomic<uint32_t> FSendStallTimeout{30};
};

}  // namespace hx
