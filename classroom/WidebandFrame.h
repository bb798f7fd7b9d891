// The wideband voice frame: one 20 ms Opus frame per message of the audio
// channel's command "WVOC", beside the classic "VOC" blocks, and the notice
// "WIDEBAND" with which the teacher's console says it reads such frames.
//
// A "WVOC" payload is one byte array (all numbers big endian):
//
//   offset  size  field
//   0       1     format version, kWidebandVersion
//   1       1     flags: bit 0 (kFlagPointer) = a pointer position follows;
//                 every other bit is 0
//   2       4     sequence number of the frame, one more for each 20 ms frame
//                 of the sender's capture, wrapping after 2^32 - 1
//   6       4+4   x, y as signed 32-bit integers, only with kFlagPointer:
//                 the console's pointer in screen pixels, -1, -1 while
//                 pointing is off (a student's frames never carry it)
//   6 or 14 1..   the Opus packet: one 20 ms frame of 16 kHz mono speech,
//                 at most kMaxOpusPacketBytes
//
// One message carries exactly one frame, so that a lost or late message
// costs one frame. The teacher's frames carry the pointer at least every
// kPointerEveryFrames frames (100 ms) and whenever it moved.
//
// "WIDEBAND" is a user message on the message channel from the teacher to
// students: its payload is an integer, the highest frame format version the
// console reads. Only the teacher relays anything on the message channel,
// and a student believes the notice only from the sender kTeacherName.
//
// Everything read from a peer is untrusted: the readers return nothing for a
// payload of the wrong shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "HxVariant.h"

namespace lumora {

/// Audio channel, user message to all: one wideband frame (teacher or the
/// microphone holder).
constexpr std::string_view kMsgVocWide = "WVOC";
/// Message channel, user message, teacher -> students: the console reads
/// wideband frames.
constexpr std::string_view kMsgWideband = "WIDEBAND";

/// The codec's format: 16 kHz mono, 16-bit samples, 20 ms frames.
constexpr int kWidebandSampleRate = 16000;
constexpr int kWidebandFrameMillis = 20;
constexpr int kWidebandFrameSamples = kWidebandSampleRate * kWidebandFrameMillis / 1000;
static_assert(kWidebandFrameSamples == 320);

constexpr uint8_t kWidebandVersion = 1;
constexpr uint8_t kFlagPointer = 0x01;
constexpr int kFrameHeaderBytes = 1 + 1 + 4;
constexpr int kFramePointerBytes = 4 + 4;
/// The largest Opus packet of one frame (the codec's own limit).
constexpr int kMaxOpusPacketBytes = 1275;
constexpr int kMaxFramePayloadBytes = kFrameHeaderBytes + kFramePointerBytes + kMaxOpusPacketBytes;
/// The pointer travels at least every this many frames (100 ms).
constexpr int kPointerEveryFrames = 5;
static_assert(kPointerEveryFrames * kWidebandFrameMillis == 100);

struct TPointer {
  int32_t x = -1;
  int32_t y = -1;
  bool operator==(const TPointer&) const = default;
};

struct TWidebandFrame {
  uint32_t sequence = 0;
  std::optional<TPointer> pointer;
  std::vector<uint8_t> opus;
};

/// The "WVOC" payload of one frame; opus must hold 1 to kMaxOpusPacketBytes
/// bytes (asserted).
hx::Variant MakeWidebandFrame(uint32_t sequence, std::optional<TPointer> pointer,
                              const std::vector<uint8_t>& opus);
/// Reads a "WVOC" payload; nothing when it is not a byte array, its version
/// or flags are unknown, it is too short for its header or its Opus packet is
/// empty or too long.
std::optional<TWidebandFrame> ReadWidebandFrame(const hx::Variant& payload);

/// The "WIDEBAND" payload: the frame format version the console reads.
hx::Variant MakeWidebandNotice();
/// The version of a "WIDEBAND" payload, when it is an integer of at least 1
/// (a number given as text is taken too); nothing otherwise.
std::optional<int32_t> ReadWidebandNotice(const hx::Variant& payload);

}  // namespace lumora
