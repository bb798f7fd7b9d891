// Control packets (PING/PONG), the process-wide packet limits, and the routine
// with which both engines write a built packet to a connection in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace hx {

class TStream;
class TMemoryStream;

// ---- Limits -------------------------------------------------------------------

/// Cap on the expanded size of a compressed list packet body; a body that would
/// expand beyond it fails to load with EZCompressionError. 0 means no cap.
/// Process-wide; safe to read and set from any thread.
int64_t MaxExpandedBody();
void SetMaxExpandedBody(int64_t bytes);

// ---- Control packets ----------------------------------------------------------

/// Appends the 18-byte PING packet at the stream's position.
void BuildPingPacket(TStream& stream);
/// Appends the 22-byte PONG packet carrying the server's version.
void BuildPongPacket(TStream& stream, int32_t version);

/// A packet of at least 18 bytes of kind 13 whose text is "^PING^".
bool IsPingPacket(const uint8_t* data, size_t size);
bool IsPingPacket(const TMemoryStream& packet);
/// A packet of at least 22 bytes of kind 13 whose text is "^PONG^"; version
/// receives the server's version.
bool IsPongPacket(const uint8_t* data, size_t size, int32_t& version);
bool IsPongPacket(const TMemoryStream& packet, int32_t& version);

// ---- Writing a packet -----------------------------------------------------------

/// Writes bytes to the connection; false stops the packet (the connection failed).
using TPacketWriter = std::function<bool(const uint8_t* data, size_t size)>;
/// Waits between two pieces; the default sleeps 1 ms.
using TPiecePause = std::function<void()>;

/// Writes a whole built packet: at once when pieceSize is 0, otherwise while
/// more than pieceSize bytes remain one piece followed by a pause, then the
/// rest (1 byte to one full piece) at once. Pieces carry no header; the reader
/// reassembles by PacketLength. Returns false when a write failed.
/// Runs on the caller's thread; the caller keeps two packets from interleaving.
bool WritePacketInPieces(const uint8_t* data, size_t size, size_t pieceSize,
                         const TPacketWriter& write, const TPiecePause& pause = {});

}  // namespace hx
