#include "ClientNative.h"

#include <chrono>
#include <thread>

#include "ClientWait.h"
#include "HxRequest.h"

namespace hx {

namespace {

// A host made only of digits and full stops is a numeric address.
bool IsNumericAddress(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  return true;
}

}  // namespace

TClientNative::TClientNative()
    : FSocket(std::make_shared<TClientSocket>()), FConnectWaiter(std::make_unique<TWaitThread>()) {}

TClientNative::~TClientNative() {
  // Closing while the request is still bound lets it hear of the end.
  Close();
  std::shared_ptr<TClientSocket> socket;
  {
    std::lock_guard lock(FSocketLock);
    socket = std::move(FSocket);
  }
  socket.reset();
}

std::shared_ptr<TClientSocket> TClientNative::Socket() const {
  std::lock_guard lock(FSocketLock);
  return FSocket;
}

void TClientNative::Close() {
  if (auto socket = Socket()) socket->Close();
}

bool TClientNative::Active() {
  auto socket = Socket();
  return socket && socket->Active();
}

bool TClientNative::Open(const std::string& host, uint32_t port) {
  std::shared_ptr<TClientSocket> old;
  {
    std::lock_guard lock(FSocketLock);
    old = std::move(FSocket);
  }
  if (old) old->Close();
  old.reset();

  auto socket = std::make_shared<TClientSocket>();
  socket->OnConnect = [this] { FConnectWaiter->Signal("", 0); };
  socket->OnDisconnect = [this] { DoDisconnected(); };
  socket->OnRead = [this] { ReadHandler(); };
  socket->OnError = [this](int& errorCode) { SocketError(errorCode); };
  if (IsNumericAddress(host)) {
    socket->Address = host;
  } else {
    socket->Host = host;
  }
  socket->Port = port;
  {
    std::lock_guard lock(FSocketLock);
    FSocket = socket;
  }
  // Nothing of a previous connection may reach the new one.
  ResetReader();
  FReadDetached.store(0);

  TSocketRequest* request = Request();
  const int timeOut = request != nullptr ? request->TimeOut() : 0;
  FConnectWaiter->Prepare();
  try {
    socket->Open();
  } catch (...) {
    FConnectWaiter->Abort("", 0);
    FConnectWaiter->Wait(0);
    throw;
  }
  const int result = FConnectWaiter->Wait(timeOut * 1000);
  if (result == wrCompleted && socket->Active()) return true;
  // Not connected in time (or refused): a connect that is still pending must
  // not complete behind the caller's back.
  socket->Close();
  return false;
}

void TClientNative::SocketError(int& errorCode) {
  // Nothing is raised to the platform; the connection is ended instead.
  errorCode = 0;
  // A connect that failed ends the connect wait at once.
  FConnectWaiter->Abort("", 0);
  if (TSocketRequest* request = Request()) {
    try {
      request->SetConnected(false);
    } catch (...) {
    }
  }
}

void TClientNative::Write(const void* buffer, int64_t count) {
  const auto* data = static_cast<const uint8_t*>(buffer);
  std::lock_guard write(FWriteLock);
  auto socket = Socket();
  if (!socket) return;
  while (count > 0 && socket->Active()) {
    const int64_t sent = socket->SendBuf(data, count);
    if (sent < 0) return;  // the connection dropped
    if (sent >= count) return;
    data += sent;
    count -= sent;
    // The send buffer is full: wait for room instead of spinning.
    socket->WaitWritable(kPollSliceMs);
  }
}

void TClientNative::DetachRead() {
  if (FReadDetached.fetch_add(1) == 0) {
    if (auto socket = Socket()) socket->EnableReadEvents(false);
  }
}

void TClientNative::AttachRead() {
  if (FReadDetached.fetch_sub(1) == 1) {
    if (auto socket = Socket()) socket->EnableReadEvents(true);
  }
}

void TClientNative::ReadHandler() {
  // A blocking wait reads the socket itself meanwhile.
  if (FReadDetached.load() > 0) return;
  ReadOnce(false);
}

bool TClientNative::ReadOnce(bool wait) {
  auto socket = Socket();
  if (!socket) return false;
  uint8_t buffer[kReadChunk];
  int64_t n;
  bool intact = true;
  {
    std::unique_lock read(FReadLock, std::defer_lock);
    if (wait) {
      read.lock();
    } else if (!read.try_lock()) {
      // Another thread is reading; it will take these bytes too.
      return true;
    }
    n = socket->ReceiveBuf(buffer, kReadChunk);
    if (n > 0) intact = Received(buffer, n);
  }
  if (n == 0) {
    // The end of the connection.
    socket->Close();
    return false;
  }
  if (n < 0) return true;
  // Packets are handed on outside the read lock: their events may make
  // requests of their own.
  DeliverPackets();
  if (!intact) {
    // The peer's byte stream cannot be cut into packets any more: the
    // connection is closed and the request told why.
    StreamBroken();
    socket->Close();
    return false;
  }
  return true;
}

void TClientNative::BeforeWait() {
  DetachRead();
  if (TSocketRequest* request = Request()) request->ReplyWaiter().BeginBlockingWait();
  FWaitPrepared.store(true);
}

int TClientNative::WaitForReply() {
  using Clock = std::chrono::steady_clock;
  TSocketRequest* request = Request();
  if (request == nullptr) {
    if (FWaitPrepared.exchange(false)) AttachRead();
    return wrAborted;
  }
  TWaitThread& waiter = request->ReplyWaiter();
  const auto start = Clock::now();
  if (!FWaitPrepared.exchange(false)) {
    DetachRead();
    waiter.BeginBlockingWait();
  }
  struct Reattach {
    TClientNative* self;
    ~Reattach() { self->AttachRead(); }
  } reattach{this};

  const int64_t limitMs = int64_t{request->TimeOut()} * 1000;
  while (Active() && waiter.Waiting()) {
    int slice = kPollSliceMs;
    if (limitMs > 0) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (elapsed >= limitMs) {
        // The time is up: the waiter is aborted without touching its state.
        waiter.Abort("", 0);
        break;
      }
      if (limitMs - elapsed < slice) slice = static_cast<int>(limitMs - elapsed);
    }
    auto socket = Socket();
    if (socket && socket->WaitReadable(slice)) ReadOnce(true);
  }
  return waiter.StateResult();
}

}  // namespace hx
