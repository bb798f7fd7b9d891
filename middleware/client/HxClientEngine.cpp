#include "HxClientEngine.h"

#include "HxRequest.h"

namespace hx {

TClientEngine::TClientEngine() { ResetReader(); }

TClientEngine::~TClientEngine() {
  if (TSocketRequest* request = FRequest.exchange(nullptr)) request->EngineDestroyed(this);
}

void TClientEngine::ResetReader() {
  std::lock_guard read(FReadLock);
  // The client's reader accepts any positive packet length.
  auto reader = std::make_unique<TByteReader>(0);
  reader->SetOwner(this);
  reader->OnPacket = [this](void*, std::unique_ptr<TgStream>& packet) { PacketReceived(packet); };
  reader->OnProgress = [this](int64_t cur, int64_t total) {
    if (TSocketRequest* request = Request()) request->ReportProgress(cur, total);
  };
  FReader = std::move(reader);
  FInbox.clear();
}

bool TClientEngine::Received(const uint8_t* data, int64_t count) {
  const bool intact = FReader->Feed(data, count);
  DeliverPackets();
  return intact;
}

void TClientEngine::PacketReceived(std::unique_ptr<TgStream>& packet) {
  // From here on the buffer belongs to the work; the reader starts a new one.
  if (packet) FInbox.push_back(std::move(packet));
}

void TClientEngine::DeliverPackets() {
  while (!FInbox.empty()) {
    std::unique_ptr<TgStream> packet = std::move(FInbox.front());
    FInbox.pop_front();
    TSocketRequest* request = Request();
    if (request == nullptr) continue;
    try {
      request->QueuePacket(std::move(packet));
    } catch (...) {
      // A packet the work manager would not take is dropped.
    }
  }
}

void TClientEngine::DoDisconnected() {
  if (TSocketRequest* request = Request()) request->DoDisconnected();
}

}  // namespace hx
