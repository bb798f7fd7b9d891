// The decoding budget: an absolute bound on what decoding the values of one
// packet may build in memory. A decoded value is far larger than its smallest
// wire form (a one-byte array element is five bytes on the wire and a whole
// value object in memory), so the budget counts what is built, not what
// arrived:
//   bytes     every value object (kDecodedValueSize each: the value decoded
//             and the element storage of every array), the contents of
//             strings (two bytes per wide character) and byte arrays, and,
//             where a list or parameter list is loaded with the budget, each
//             item or parameter object with its name and data;
//   elements  the elements of every array, nested ones included, and the
//             parameters of a parameter list.
// Each is charged before it is allocated, so input over budget is refused
// before the memory is taken. docs/wire-format.md gives the figures.
#pragma once

#include <cstdint>

namespace hx {

/// Default caps: far above anything the classroom sends (a voice block is an
/// array of three elements, a screen picture one byte array within the
/// server's 2 400 000-byte packets), far below what a packet of that size
/// could otherwise make its receiver build (89 MB from 2.4 MB of one-byte
/// array elements).
constexpr int64_t kDefaultMaxDecodedElements = 65536;
constexpr int64_t kDefaultMaxDecodedBytes = int64_t{64} * 1024 * 1024;

/// The caps of a decoding budget. There is no "no limit": the budget always
/// applies, and a cap of 0 lets nothing through.
struct THxDecodeLimits {
  int64_t MaxElements = kDefaultMaxDecodedElements;
  int64_t MaxBytes = kDefaultMaxDecodedBytes;
};

/// The limits a budget starts from when the caller gives none (every decoding
/// that is not handed a budget gets a fresh one of these). Process-wide; safe
/// to read and set from any thread. Negative caps are taken as 0.
THxDecodeLimits DecodeLimits();
void SetDecodeLimits(const THxDecodeLimits& limits);

/// What decoding one packet (or one call) has built so far, against its caps.
/// Not thread-safe: one decoding thread uses a budget at a time.
class THxDecodeBudget {
 public:
  /// A budget with the process-wide DecodeLimits().
  THxDecodeBudget();
  explicit THxDecodeBudget(const THxDecodeLimits& limits);

  /// Counts elements and bytes that are about to be built. Raises
  /// EDecodeLimitError, counting nothing, when either total would pass its
  /// cap; totals exactly at a cap are accepted.
  void Charge(int64_t elements, int64_t bytes);

  int64_t Elements() const { return FElements; }
  int64_t Bytes() const { return FBytes; }
  const THxDecodeLimits& Limits() const { return FLimits; }

 private:
  THxDecodeLimits FLimits;
  int64_t FElements = 0;
  int64_t FBytes = 0;
};

}  // namespace hx
