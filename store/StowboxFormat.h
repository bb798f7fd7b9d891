// Byte layout of a Stowbox container file. Every number is a little-endian,
// signed 32-bit integer unless noted; offsets are absolute positions in the
// file. docs/stowbox-format.md describes the layout in prose.
#pragma once

#include <cstdint>

namespace hx::stowbox {

// ---- File header: 356 bytes at offset 0 -------------------------------------

/// The signature text; the file stores it behind a length byte (30).
constexpr char kSignature[] = "Stowbox v1.0.0 container store";
constexpr int kSignatureLength = sizeof kSignature - 1;  // 30

constexpr int kSignatureOffset = 0;
constexpr int kSignatureFieldSize = 1 + kSignatureLength;  // length byte + text = 31

constexpr int kReserved1Offset = kSignatureOffset + kSignatureFieldSize;  // 31
constexpr int kReserved1Size = 34;

/// The file note: a length byte (0..255) and that many bytes of text.
constexpr int kMaxFileNote = 255;
constexpr int kNoteOffset = kReserved1Offset + kReserved1Size;  // 65
constexpr int kNoteFieldSize = 1 + kMaxFileNote;                // 256

constexpr int kReserved2Offset = kNoteOffset + kNoteFieldSize;  // 321
constexpr int kReserved2Size = 10;

/// Offset of the last entry of the chain (the first entry's offset in a new file).
constexpr int kLastEntryOffset = kReserved2Offset + kReserved2Size;  // 331
/// Offset just past the last entry's slot: where the next entry goes.
constexpr int kEndOffset = kLastEntryOffset + 4;  // 335
constexpr int kCountOffset = kEndOffset + 4;      // 339
/// Block size in force when the file was created; informational only.
constexpr int kBlockSizeOffset = kCountOffset + 4;  // 343
/// Creation time: float64, an OLE Automation date in local time.
constexpr int kCreatedOffset = kBlockSizeOffset + 4;  // 347
constexpr int kReserved3Offset = kCreatedOffset + 8;  // 355
constexpr int kReserved3Size = 1;

constexpr int kHeaderSize = kReserved3Offset + kReserved3Size;  // 356
static_assert(kHeaderSize == 356);

/// The chain always starts right behind the header.
constexpr int32_t kFirstEntryOffset = kHeaderSize;

// ---- Entry: a 25-byte entry header, then its capacity ------------------------
// The capacity holds the stored name (the key as reversed upper-case hex), then
// the stored data; whatever is left of it is free and kept as zeros.

constexpr int kEntryPreviousOffset = 0;                            // -1 for the first entry
constexpr int kEntryNextOffset = kEntryPreviousOffset + 4;         // 4; -1 for the last entry
constexpr int kEntryNameLengthOffset = kEntryNextOffset + 4;       // 8
constexpr int kEntryCompressedOffset = kEntryNameLengthOffset + 4; // 12; one byte, 1 or 0
constexpr int kEntryDataLengthOffset = kEntryCompressedOffset + 1; // 13; after compression and cipher
constexpr int kEntryCapacityOffset = kEntryDataLengthOffset + 4;   // 17
constexpr int kEntryRawLengthOffset = kEntryCapacityOffset + 4;    // 21; before compression; never read
constexpr int kEntryHeaderSize = kEntryRawLengthOffset + 4;        // 25
static_assert(kEntryHeaderSize == 25);

/// The "no entry" link of the first entry's previous and the last entry's next.
constexpr int32_t kNoEntry = -1;

/// Default allocation unit of an entry's capacity.
constexpr int32_t kDefaultBlockSize = 128;

/// Offsets are signed 32-bit numbers, so no slot may end beyond this.
constexpr int64_t kMaxFileSize = INT32_MAX;

/// A compressed value that would expand beyond this is treated as damage
/// rather than allocated: settings are small, and a few hundred bytes of
/// deflate data can otherwise ask for gigabytes.
constexpr int64_t kMaxExpandedValue = 256 * 1024 * 1024;

}  // namespace hx::stowbox
