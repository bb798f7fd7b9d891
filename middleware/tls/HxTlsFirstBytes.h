// Telling a TLS client from a plain Halvex peer by the first bytes it sends,
// so that both can use the same port.
//
// A TLS connection starts with a handshake record holding the ClientHello:
//   16        content type: handshake
//   03 01     record version (03 03 from some clients)
//   LL LL     record length
//   01        handshake type: ClientHello
// A plain Halvex connection starts with a packet: PacketLength (uint32), then
// PacketKind (uint32, 0 or 13). A packet of 66 326 bytes starts 16 03 01 00
// as well, so three bytes cannot tell them apart; the sixth can: it is the
// handshake type (1) in a ClientHello and the second byte of PacketKind (0)
// in a packet.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hx {

/// Bytes needed to decide.
constexpr size_t kTlsFirstBytes = 6;

enum class TFirstBytes { NeedMore, Tls, Plain };

/// What the first size bytes of a connection say it is. NeedMore only while
/// fewer than kTlsFirstBytes bytes are there and they could still start a
/// ClientHello.
constexpr TFirstBytes ClassifyFirstBytes(const uint8_t* data, size_t size) {
  // Byte by byte: 16, 03, a record version's minor byte (01 to 04), two
  // length bytes (anything), 01.
  for (size_t i = 0; i < size && i < kTlsFirstBytes; ++i) {
    const uint8_t b = data[i];
    bool fits = true;
    if (i == 0) fits = b == 0x16;
    if (i == 1) fits = b == 0x03;
    if (i == 2) fits = b >= 0x01 && b <= 0x04;
    if (i == 5) fits = b == 0x01;
    if (!fits) return TFirstBytes::Plain;
  }
  return size >= kTlsFirstBytes ? TFirstBytes::Tls : TFirstBytes::NeedMore;
}

}  // namespace hx
