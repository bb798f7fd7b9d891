// Byte layout of Halvex packets and of the formats carried inside them.
// Every number is little-endian. docs/wire-format.md describes the layouts in prose.
#pragma once

#include <cstdint>

namespace hx {

// ---- Every packet -----------------------------------------------------------
// PacketLength (uint32, the whole packet including this field), PacketKind (uint32).
constexpr uint32_t kPacketKindList = 0;
constexpr uint32_t kPacketKindControl = 13;
constexpr int64_t kPacketLengthSize = 4;
constexpr int64_t kPacketPrefixSize = 4 + 4;  // PacketLength, PacketKind

// ---- List packet ------------------------------------------------------------
// PacketLength, PacketKind, Magic, IsCompress, IsCrypt, 14 reserved bytes,
// BodyLength, then BodyLength body bytes.
constexpr uint32_t kListMagic = 0x00FF9ED6;  // bytes D6 9E FF 00
constexpr int64_t kListReservedSize = 14;
constexpr int64_t kListMagicOffset = 4 + 4;
constexpr int64_t kListIsCompressOffset = kListMagicOffset + 4;     // 12
constexpr int64_t kListIsCryptOffset = kListIsCompressOffset + 1;   // 13
constexpr int64_t kListReservedOffset = kListIsCryptOffset + 1;     // 14
constexpr int64_t kListBodyLengthOffset = kListReservedOffset + kListReservedSize;  // 28
constexpr int64_t kListHeaderSize = 4 + 4 + 4 + 1 + 1 + kListReservedSize + 4;     // 32
static_assert(kListHeaderSize == kListBodyLengthOffset + 4);

// ---- Item block (the body of a list packet before compression and hooks) ----
// 24 reserved bytes, item count (uint32), then per item: Id (int32),
// Name (uint32 length + bytes), ItemType (uint8), and the value: type 3 a
// length-prefixed text, type 8 a uint32 reference, any other type a uint32
// Size followed by Size bytes.
constexpr int64_t kItemBlockReservedSize = 24;
constexpr int64_t kItemBlockHeaderSize = kItemBlockReservedSize + 4;  // 28
// The smallest item: Id, empty name, type, and a 4-byte length or reference.
constexpr int64_t kMinItemSize = 4 + 4 + 1 + 4;  // 13

// ---- Control packet ---------------------------------------------------------
// PacketLength, PacketKind 13, TextLength (uint32, 6), the text, and for a
// PONG the server's version (int32).
constexpr int64_t kControlTextLength = 6;
constexpr char kPingText[] = "^PING^";
constexpr char kPongText[] = "^PONG^";
constexpr int64_t kControlTextOffset = 4 + 4 + 4;                          // 12
constexpr int64_t kPingPacketSize = kControlTextOffset + kControlTextLength;  // 18
constexpr int64_t kPongVersionOffset = kPingPacketSize;                    // 18
constexpr int64_t kPongPacketSize = kPongVersionOffset + 4;                // 22
static_assert(sizeof(kPingText) - 1 == kControlTextLength);
static_assert(sizeof(kPongText) - 1 == kControlTextLength);

// ---- Parameter list (ThxParams) ---------------------------------------------
// Count (uint32), then per parameter: DataType (uint8), name length (uint32),
// name bytes, Size (int32), ParamType (uint8), encoded variant value.
// The smallest parameter: empty name and a bare 4-byte variant tag.
constexpr int64_t kMinParamSize = 1 + 4 + 4 + 1 + 4;  // 14

// ---- Data list (TdataList) --------------------------------------------------
// Magic, compressed flag (uint8), body length (uint32), body: entry count
// (uint32), then per entry: name (uint32 length + bytes), Kind (uint8), value.
constexpr uint32_t kDataListMagic = 0x00BA4E9D;  // bytes 9D 4E BA 00
constexpr int64_t kDataListHeaderSize = 4 + 1 + 4;  // 9
// The smallest entry: empty name, kind and a bare 4-byte variant tag.
constexpr int64_t kMinDataListEntrySize = 4 + 1 + 4;  // 9

// ---- Limits and defaults ----------------------------------------------------
constexpr int64_t kDefaultMaxPacket = 2400000;        // largest packet a server accepts
constexpr int64_t kDefaultSegmentPacketSize = 40960;  // piece size for writing packets
constexpr uint32_t kDefaultMinCompressSize = 20480;   // bodies above this are compressed
// Default cap on the expanded size of a compressed packet body.
constexpr int64_t kDefaultMaxExpandedBody = 4 * kDefaultMaxPacket;  // 9600000

}  // namespace hx
