#include "HxClientEngine.h"

#include <string>

#include "HxRequest.h"

namespace hx {

TClientEngine::TClientEngine() { ResetReader(); }

TClientEngine::~TClientEngine() {
  if (TSocketRequest* request = FRequest.exchange(nullptr)) request->EngineDestroyed(this);
}

void TClientEngine::ResetReader() {
  std::lock_guard read(FReadLock);
  // The maximum comes from the bound request with every read (Received).
  auto reader = std::make_unique<TByteReader>(0);
  reader->SetOwner(this);
  reader->OnPacket = [this](void*, std::unique_ptr<TgStream>& packet) { PacketReceived(packet); };
  reader->OnProgress = [this](int64_t cur, int64_t total) {
    if (TSocketRequest* request = Request()) request->ReportProgress(cur, total);
  };
  FReader = std::move(reader);
  std::lock_guard inbox(FInboxLock);
  FInbox.clear();
}

bool TClientEngine::Received(const uint8_t* data, int64_t count) {
  const TSocketRequest* request = Request();
  FReader->SetMaximum(request != nullptr ? request->MaxPacketSize() : 0);
  return FReader->Feed(data, count);
}

void TClientEngine::StreamBroken() {
  std::string reason;
  {
    std::lock_guard read(FReadLock);
    reason = FReader->FailReason();
  }
  if (reason.empty()) reason = "Halvex: Packet stream broken (Feed)";
  TSocketRequest* request = Request();
  if (request != nullptr && Active()) {
    request->RefuseReceived(TSocketRequest::kPacketRefusedErrorCode, "ReadPacket", reason);
  }
  // Closed in any case (RefuseReceived did it when it reported).
  Close();
}

void TClientEngine::PacketReceived(std::unique_ptr<TgStream>& packet) {
  // From here on the buffer belongs to the work; the reader starts a new one.
  if (!packet) return;
  std::lock_guard inbox(FInboxLock);
  FInbox.push_back(std::move(packet));
}

void TClientEngine::DeliverPackets() {
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard inbox(FInboxLock);
    // Another thread is delivering: it takes these packets too, in order.
    if (FDeliverDepth > 0 && FDeliverer != self) return;
    FDeliverer = self;
    ++FDeliverDepth;
  }
  for (;;) {
    std::unique_ptr<TgStream> packet;
    {
      std::lock_guard inbox(FInboxLock);
      if (FInbox.empty()) {
        if (--FDeliverDepth == 0) FDeliverer = std::thread::id();
        return;
      }
      packet = std::move(FInbox.front());
      FInbox.pop_front();
    }
    TSocketRequest* request = Request();
    if (request == nullptr) continue;
    try {
      request->QueuePacket(std::move(packet));
    } catch (...) {
      // A packet the work manager would not take is dropped.
    }
  }
}

TClientEngine::TOpenFailure TClientEngine::LastOpenFailure() const {
  std::lock_guard lock(FFailureLock);
  return FOpenFailure;
}

void TClientEngine::SetOpenFailure(int32_t code, const std::string& reason) {
  std::lock_guard lock(FFailureLock);
  if (FOpenFailure.code != 0) return;
  FOpenFailure = {code, reason};
}

void TClientEngine::ClearOpenFailure() {
  std::lock_guard lock(FFailureLock);
  FOpenFailure = {};
}

void TClientEngine::DoDisconnected() {
  if (TSocketRequest* request = Request()) request->DoDisconnected();
}

}  // namespace hx
