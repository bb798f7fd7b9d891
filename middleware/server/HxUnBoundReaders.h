// Readers of unframed ("unbound") streams, for clients that do not speak the
// packet format. Each cuts a connection's bytes into streams and hands every
// complete one to OnPacket, like the packet reader; its maximum (the server's
// PacketOptions.MaxPacket) bounds every stream, and a stream that would
// exceed it breaks the reader (the connection is then closed).
//
//   THxEndMarkerReader  a stream is everything up to and including the next
//                       end marker; the marker may straddle two reads.
//   THxSizeTextReader   a stream is announced by a header of decimal digits
//                       and "@" ("5@hello"); the stream handed over holds only
//                       the announced bytes. A header split across reads is
//                       collected until its "@" arrives.
//
// The third framing (a 32-bit length that counts itself, then the data) is the
// packet reader itself, TByteReader.
//
// Locking as for every reader: Feed holds the reader's lock for its run.
#pragma once

#include <cstdint>
#include <string>

#include "HxReader.h"

namespace hx {

class THxEndMarkerReader : public ThxVirtualReader {
 public:
  /// marker: the end marker in use (an empty one stands for one zero byte).
  explicit THxEndMarkerReader(const std::string& marker, int64_t maximum = 0);

  bool Feed(const uint8_t* data, int64_t count) override;
  /// The reader's own copy of the end marker.
  const std::string& Marker() const { return FMarker; }

 private:
  /// How many of the count new bytes end with the marker (0: none), given the
  /// bytes already buffered.
  int64_t MatchEnd(const uint8_t* data, int64_t count) const;

  std::string FMarker;
};

class THxSizeTextReader : public ThxVirtualReader {
 public:
  explicit THxSizeTextReader(int64_t maximum = 0);

  bool Feed(const uint8_t* data, int64_t count) override;

 private:
  /// Reads the collected header: the announced length, 0 for text that is not
  /// a number, or -1 for a number too large to be a stream length.
  static int64_t HeaderLength(const std::string& header);
  void Fail() override;

  /// Header bytes received so far while between streams.
  std::string FHeader;
};

}  // namespace hx
