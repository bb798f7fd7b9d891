/*
 * Holds the process-wide default caps and the per-decoding counter. A budget copies the caps when
 * it is built, and Charge then adds to its running totals, refusing any request that would pass a
 * cap.
 */
#include "HxDecodeBudget.h"

#include <atomic>
#include <string>

#include "HxException.h"

namespace hx {

namespace {

// Two separate atomics, each read and written with relaxed order.
std::atomic<int64_t> gMaxDecodedElements{kDefaultMaxDecodedElements};
std::atomic<int64_t> gMaxDecodedBytes{kDefaultMaxDecodedBytes};

// A negative cap becomes 0, which refuses everything; a negative charge counts as nothing.
int64_t NotNegative(int64_t value) { return value < 0 ? 0 : value; }

}  // namespace

THxDecodeLimits DecodeLimits() {
  return THxDecodeLimits{gMaxDecodedElements.load(std::memory_order_relaxed),
                         gMaxDecodedBytes.load(std::memory_order_relaxed)};
}

void SetDecodeLimits(const THxDecodeLimits& limits) {
  gMaxDecodedElements.store(NotNegative(limits.MaxElements), std::memory_order_relaxed);
  gMaxDecodedBytes.store(NotNegative(limits.MaxBytes), std::memory_order_relaxed);
}

// The limits are copied at construction, so a later SetDecodeLimits does not change an existing
// budget.
THxDecodeBudget::THxDecodeBudget() : THxDecodeBudget(DecodeLimits()) {}

THxDecodeBudget::THxDecodeBudget(const THxDecodeLimits& limits)
    : FLimits{NotNegative(limits.MaxElements), NotNegative(limits.MaxBytes)} {}

void THxDecodeBudget::Charge(int64_t elements, int64_t bytes) {
  elements = NotNegative(elements);
  bytes = NotNegative(bytes);
  // Compared against what is left, so that no sum can overflow.
  if (elements > FLimits.MaxElements - FElements) {
    throw EDecodeLimitError("Halvex: Decoded values exceed the limit of " + std::to_string(FLimits.MaxElements) +
                            " elements (LoadVariant)");
  }
  if (bytes > FLimits.MaxBytes - FBytes) {
    throw EDecodeLimitError("Halvex: Decoded values exceed the limit of " + std::to_string(FLimits.MaxBytes) +
                            " bytes (LoadVariant)");
  }
  FElements += elements;
  FBytes += bytes;
}

}  // namespace hx
