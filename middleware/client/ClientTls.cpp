/*
 * Keeps one TTlsChannel per connection behind a stage machine: Start builds a channel from the
 * shared client context and yields the ClientHello, Receive moves Handshaking to Checking when the
 * handshake completes, Accept moves Checking to Open, and Encrypt and Close act only while Open.
 * Every method takes FLock, so reading and writing threads can share the session. A failure in the
 * channel sets Failed and copies its error; Stop drops the channel and returns to Off.
 */
#include "ClientTls.h"

#include "HxTls.h"

namespace hx {

TClientTls::TClientTls() = default;
TClientTls::~TClientTls() = default;

// One context is built on first use and shared by every session.
std::shared_ptr<const TTlsContext> TClientTls::ClientContext() {
  static const std::shared_ptr<const TTlsContext> context = TTlsContext::Client();
  return context;
}

void TClientTls::Start(std::vector<uint8_t>& out) {
  // The channel is built before FLock is taken, so its construction never holds the lock.
  auto channel = std::make_unique<TTlsChannel>(ClientContext());
  std::lock_guard lock(FLock);
  FChannel = std::move(channel);
  FFingerprint.clear();
  FError.clear();
  if (FChannel->State() == TTlsChannel::TState::Failed) {
    FStage = TStage::Failed;
    FError = FChannel->Error();
    return;
  }
  FStage = TStage::Handshaking;
  FChannel->TakeOutgoing(out);
}

void TClientTls::Stop() {
  std::unique_ptr<TTlsChannel> old;
  {
    std::lock_guard lock(FLock);
    // The old channel is moved out so that it is destroyed at the end of Stop, after FLock is
    // released.
    old = std::move(FChannel);
    FStage = TStage::Off;
    FFingerprint.clear();
    FError.clear();
  }
}

TClientTls::TStage TClientTls::Stage() const {
  std::lock_guard lock(FLock);
  return FStage;
}

bool TClientTls::Passing() const {
  std::lock_guard lock(FLock);
  return FStage == TStage::Off || FStage == TStage::Open;
}

TClientTls::TEvent TClientTls::Receive(const uint8_t* data, size_t size, std::vector<uint8_t>& plain) {
  std::lock_guard lock(FLock);
  if (!FChannel || FStage == TStage::Off) return TEvent::None;
  if (FStage == TStage::Failed) return TEvent::Failed;
  if (FStage == TStage::Ended) return TEvent::Ended;
  // Plain bytes are appended to what the caller already holds, so a failure removes only those
  // this call added.
  const size_t before = plain.size();
  if (!FChannel->Receive(data, size, plain)) {
    plain.resize(before);
    FStage = TStage::Failed;
    FError = FChannel->Error();
    return TEvent::Failed;
  }
  TEvent event = TEvent::None;
  if (FStage == TStage::Handshaking && FChannel->HandshakeDone()) {
    FStage = TStage::Checking;
    FFingerprint = FChannel->PeerFingerprint();
    event = TEvent::HandshakeDone;
  }
  if (plain.size() > before && FStage != TStage::Open) {
    // Nothing of an unchecked server reaches the packet reader.
    plain.resize(before);
    FStage = TStage::Failed;
    FError = "The server sent data before its certificate was checked";
    return TEvent::Failed;
  }
  // Ended is checked after the plain-text rule, so an accepted server's data that arrives in the
  // same chunk as its close is kept.
  if (FChannel->State() == TTlsChannel::TState::Closed) {
    FStage = TStage::Ended;
    return TEvent::Ended;
  }
  return event;
}

bool TClientTls::Encrypt(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  std::lock_guard lock(FLock);
  if (!FChannel || FStage != TStage::Open) return false;
  if (!FChannel->Send(data, size)) {
    FStage = TStage::Failed;
    FError = FChannel->Error();
    return false;
  }
  FChannel->TakeOutgoing(out);
  return true;
}

size_t TClientTls::TakeOutgoing(std::vector<uint8_t>& out) {
  std::lock_guard lock(FLock);
  return FChannel ? FChannel->TakeOutgoing(out) : 0;
}

bool TClientTls::HasOutgoing() const {
  std::lock_guard lock(FLock);
  return FChannel && FChannel->OutgoingSize() > 0;
}

bool TClientTls::Accept() {
  std::lock_guard lock(FLock);
  if (FStage != TStage::Checking) return false;
  FStage = TStage::Open;
  return true;
}

void TClientTls::Close(std::vector<uint8_t>& out) {
  std::lock_guard lock(FLock);
  if (!FChannel || FStage != TStage::Open) return;
  FChannel->Close();
  FChannel->TakeOutgoing(out);
  FStage = TStage::Ended;
}

std::string TClientTls::Fingerprint() const {
  std::lock_guard lock(FLock);
  return FFingerprint;
}

std::string TClientTls::Error() const {
  std::lock_guard lock(FLock);
  return FError;
}

}  // namespace hx
