/*
 * Base request's connection helpers and identifier counter: Connect and Disconnect go through the
 * virtual SetConnected, which zeroes the counter on each change of state.
 */
#include "HxRequestBase.h"

namespace hx {

TRequestBase::TRequestBase() : FOutList(this), FReplyList(this) {}

TRequestBase::~TRequestBase() = default;

void TRequestBase::SetConnected(bool value) {
  if (value != GetConnected()) FIDCounter.store(0);
}

bool TRequestBase::Connect(bool raiseOnError) {
  try {
    SetConnected(true);
    return GetConnected();
  } catch (...) {
    Disconnect();
    if (raiseOnError) throw;
    return false;
  }
}

void TRequestBase::Disconnect() { SetConnected(false); }

int32_t TRequestBase::NextID() {
  // fetch_add returns the old value, so a counter at 0 yields ID 1.
  const int32_t id = FIDCounter.fetch_add(1) + 1;
  FLastID.store(id);
  return id;
}

}  // namespace hx
