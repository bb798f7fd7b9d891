// Feeds arbitrary bytes, in chunks whose sizes come from the input, to the
// two readers of unframed streams: the end-marker reader (with a marker taken
// from the input) and the size-text reader. Each must hand over only streams
// within its maximum and, fed the same bytes in other pieces, hand over the
// same streams; a broken reader must stay broken and quiet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "HxUnBoundReaders.h"

namespace {

constexpr int64_t kMaximum = 512;

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Outcome {
  std::vector<std::string> streams;
  bool failed = false;
};

// Feeds data in pieces: piece sizes cycle through the given sizes.
Outcome Run(hx::ThxVirtualReader& reader, const uint8_t* data, size_t size, const std::vector<size_t>& pieces) {
  Outcome out;
  reader.OnPacket = [&](void*, std::unique_ptr<hx::TgStream>& stream) {
    Check(stream && stream->Size() <= kMaximum);
    out.streams.emplace_back(reinterpret_cast<const char*>(stream->Memory()), static_cast<size_t>(stream->Size()));
  };
  size_t offset = 0, turn = 0;
  while (offset < size) {
    size_t n = pieces[turn++ % pieces.size()];
    if (n > size - offset) n = size - offset;
    const bool accepted = reader.Feed(data + offset, static_cast<int64_t>(n));
    if (!accepted) out.failed = true;
    if (out.failed) Check(reader.Failed());
    offset += n;
  }
  out.failed = reader.Failed();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: marker length (1..4); then the marker; the rest is the stream.
  const size_t markerLength = 1 + data[0] % 4;
  if (size < 1 + markerLength) return 0;
  const std::string marker(reinterpret_cast<const char*>(data + 1), markerLength);
  const uint8_t* body = data + 1 + markerLength;
  const size_t bodySize = size - 1 - markerLength;

  const std::vector<size_t> whole{bodySize == 0 ? 1 : bodySize};
  const std::vector<size_t> small{1, 3, 2, 7};
  {
    hx::THxEndMarkerReader a(marker, kMaximum), b(marker, kMaximum);
    Outcome x = Run(a, body, bodySize, whole), y = Run(b, body, bodySize, small);
    Check(x.failed == y.failed);
    if (!x.failed) Check(x.streams == y.streams);
    for (const std::string& s : x.streams) Check(s.size() >= marker.size() && s.compare(s.size() - marker.size(), marker.size(), marker) == 0);
  }
  {
    hx::THxSizeTextReader a(kMaximum), b(kMaximum);
    Outcome x = Run(a, body, bodySize, whole), y = Run(b, body, bodySize, small);
    Check(x.failed == y.failed);
    if (!x.failed) Check(x.streams == y.streams);
  }
  return 0;
}
