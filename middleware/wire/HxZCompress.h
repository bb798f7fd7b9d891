// A thin zlib wrapper over streams: plain zlib streams (RFC 1950), no header of
// our own. Packet bodies, container entries and screen pictures use it.
#pragma once

#include "HxException.h"

namespace hx {

class TStream;

enum class TZCompressionLevel { zcNone, zcFastest, zcDefault, zcMax };

/// Base of the compression errors.
class EZLibError : public Exception {
 public:
  explicit EZLibError(const std::string& message) : Exception(message) {}
};

/// A zlib call failed; the message is zlib's text for its result code
/// ("data error", "buffer error", ...).
class EZCompressionError : public EZLibError {
 public:
  explicit EZCompressionError(const std::string& message) : EZLibError(message) {}
};

/// The zlib level of a TZCompressionLevel (0, 1, -1, 9).
int ZLibLevel(TZCompressionLevel level);

/// Deflates input from its position to its end and appends the complete zlib
/// stream at output's position.
void CompressStream(TStream& input, TStream& output, TZCompressionLevel level);

/// Inflates the zlib stream starting at input's position and appends the
/// expanded bytes at output's position. A stream that needs a preset
/// dictionary, bytes after the end of the stream, or expanded data beyond
/// maxOutput bytes (0: no limit) raise EZCompressionError.
void DecompressStream(TStream& input, TStream& output, int64_t maxOutput = 0);

}  // namespace hx
