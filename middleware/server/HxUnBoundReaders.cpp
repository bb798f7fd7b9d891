#include "HxUnBoundReaders.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace hx {

namespace {

// As with packets: a buffer is sized to the announced length at once only up
// to this size, so a short header cannot make us allocate a huge block.
constexpr int64_t kPreallocateLimit = 16 * 1024 * 1024;

}  // namespace

// ---- End marker -------------------------------------------------------------------

THxEndMarkerReader::THxEndMarkerReader(const std::string& marker, int64_t maximum)
    : FMarker(marker.empty() ? std::string(1, '\0') : marker) {
  SetMaximum(maximum);
}

int64_t THxEndMarkerReader::MatchEnd(const uint8_t* data, int64_t count) const {
  const std::string_view marker(FMarker);
  const std::string_view fresh(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
  const int64_t buffered = FBuffer->Size();
  if (buffered == 0 || marker.size() == 1) {
    const size_t at = fresh.find(marker);
    return at == std::string_view::npos ? 0 : static_cast<int64_t>(at + marker.size());
  }
  // The marker may have begun in the buffered bytes: look at their last
  // bytes followed by the first new ones. The buffer never holds a whole
  // marker (it would have ended a stream), so such a match ends in the new
  // bytes, and always before a match that lies wholly in them.
  const int64_t reach = static_cast<int64_t>(marker.size()) - 1;
  const int64_t tailSize = std::min<int64_t>(buffered, reach);
  std::string joined(reinterpret_cast<const char*>(FBuffer->Memory()) + (buffered - tailSize),
                     static_cast<size_t>(tailSize));
  joined.append(fresh.substr(0, static_cast<size_t>(std::min<int64_t>(count, reach))));
  const size_t straddle = std::string_view(joined).find(marker);
  if (straddle != std::string_view::npos) {
    const int64_t end = static_cast<int64_t>(straddle + marker.size()) - tailSize;
    if (end > 0) return end;
  }
  const size_t at = fresh.find(marker);
  return at == std::string_view::npos ? 0 : static_cast<int64_t>(at + marker.size());
}

bool THxEndMarkerReader::Feed(const uint8_t* data, int64_t count) {
  return GuardedFeed(data, count, [&] {
    int64_t offset = 0;
    while (offset < count && !FFailed.load()) {
      const int64_t left = count - offset;
      const int64_t take = MatchEnd(data + offset, left);
      const int64_t adding = take > 0 ? take : left;
      if (FMaximum > 0 && FBuffer->Size() + adding > FMaximum) {
        Fail();
        return false;
      }
      FBuffer->WriteBuffer(data + offset, adding);
      offset += adding;
      if (take > 0) HandOver();
    }
    return true;
  });
}

// ---- Size text ----------------------------------------------------------------------

THxSizeTextReader::THxSizeTextReader(int64_t maximum) { SetMaximum(maximum); }

void THxSizeTextReader::Fail() {
  ThxVirtualReader::Fail();
  FHeader.clear();
}

int64_t THxSizeTextReader::HeaderLength(const std::string& header) {
  // Blanks and line breaks around the digits are allowed, so that a client
  // may end each stream with a line break before the next header.
  size_t first = 0, last = header.size();
  while (first < last && static_cast<unsigned char>(header[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(header[last - 1]) <= ' ') --last;
  if (first == last) return 0;
  int64_t value = 0;
  for (size_t i = first; i < last; ++i) {
    const char c = header[i];
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<int32_t>::max()) return -1;
  }
  return value;
}

bool THxSizeTextReader::Feed(const uint8_t* data, int64_t count) {
  return GuardedFeed(data, count, [&] {
    int64_t offset = 0;
    while (offset < count && !FFailed.load()) {
      const int64_t left = count - offset;
      if (FExpectedLength == 0) {
        // Between streams: collect the header up to its "@".
        const auto* begin = data + offset;
        const auto* at = static_cast<const uint8_t*>(std::memchr(begin, '@', static_cast<size_t>(left)));
        const int64_t headerBytes = at ? at - begin : left;
        if (FMaximum > 0 && static_cast<int64_t>(FHeader.size()) + headerBytes > FMaximum) {
          Fail();
          return false;
        }
        FHeader.append(reinterpret_cast<const char*>(begin), static_cast<size_t>(headerBytes));
        if (!at) break;
        offset += headerBytes + 1;
        const int64_t length = HeaderLength(FHeader);
        FHeader.clear();
        if (length < 0 || (FMaximum > 0 && length > FMaximum)) {
          Fail();
          return false;
        }
        // A header that is not a number announces nothing; the next one is
        // looked for in the bytes that follow.
        if (length == 0) continue;
        FBuffer->SetSize(0);
        FBuffer->Reserve(std::min(length, kPreallocateLimit));
        FExpectedLength = length;
        continue;
      }
      // Collecting the announced bytes.
      const int64_t take = std::min(left, FExpectedLength - FBuffer->Size());
      FBuffer->WriteBuffer(data + offset, take);
      offset += take;
      if (FBuffer->Size() < FExpectedLength) {
        if (OnProgress) OnProgress(FBuffer->Size(), FExpectedLength);
        continue;
      }
      if (OnProgress) OnProgress(FExpectedLength, FExpectedLength);
      HandOver();
    }
    return true;
  });
}

}  // namespace hx
