#include "ClientNative.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "ClientWait.h"
#include "HxRequest.h"
#include "HxTlsIdentity.h"

namespace hx {

namespace {

// A host made only of digits and full stops is a numeric IPv4 address; one
// with a colon can only be an IPv6 address (host names have none).
bool IsNumericAddress(const std::string& host) {
  if (host.empty()) return false;
  if (host.find(':') != std::string::npos) return true;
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
  auto socket = Socket();
  if (!socket) return;
  if (socket->Active() && FTls.Stage() == TClientTls::TStage::Open) {
    // A polite end of the session, unless a writer is busy (then the server
    // sees the connection end without it).
    std::unique_lock write(FWriteLock, std::try_to_lock);
    if (write.owns_lock()) {
      std::vector<uint8_t> notify;
      FTls.Close(notify);
      if (!notify.empty()) socket->SendBuf(notify.data(), static_cast<int64_t>(notify.size()));
    }
  }
  socket->Close();
}

bool TClientNative::Active() {
  auto socket = Socket();
  return socket && socket->Active();
}

bool TClientNative::Open(const std::string& host, uint32_t port) {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<TClientSocket> old;
  {
    std::lock_guard lock(FSocketLock);
    old = std::move(FSocket);
  }
  if (old) old->Close();
  old.reset();

  TSocketRequest* request = Request();
  const int timeOut = request != nullptr ? request->TimeOut() : 0;
  const bool tls = request != nullptr && request->TlsProp().Enabled();
  const auto deadline = Clock::now() + std::chrono::seconds(timeOut > 0 ? timeOut : 0);

  auto socket = std::make_shared<TClientSocket>();
  socket->OnConnect = [this] { FConnectWaiter->Signal("", 0); };
  socket->OnDisconnect = [this] { SocketDisconnected(); };
  socket->OnRead = [this] { ReadHandler(); };
  socket->OnError = [this](int& errorCode) { SocketError(errorCode); };
  if (IsNumericAddress(host)) {
    socket->Address = host;
  } else {
    socket->Host = host;
  }
  socket->Port = port;
  if (request != nullptr) socket->LocalAddress = request->ConnectProp().LocalAddress();
  {
    std::lock_guard lock(FSocketLock);
    FSocket = socket;
  }
  // Nothing of a previous connection may reach the new one.
  ResetReader();
  FReadDetached.store(0);
  ClearOpenFailure();
  // The session starts before the socket connects, so that whatever the
  // server sends first is taken as ciphertext: nothing of it reaches the
  // packet reader before the server was accepted.
  std::vector<uint8_t> hello;
  if (tls) {
    FTls.Start(hello);
  } else {
    FTls.Stop();
  }
  // A TLS connection that ends before its server was accepted never
  // connected as far as the request is concerned.
  FHandshaking.store(tls);

  FConnectWaiter->Prepare();
  try {
    socket->Open();
  } catch (...) {
    FConnectWaiter->Abort("", 0);
    FConnectWaiter->Wait(0);
    FHandshaking.store(false);
    throw;
  }
  // A time-out of 0 or less waits without a limit.
  const int limitMs = timeOut > 0 ? static_cast<int>(std::min<int64_t>(int64_t{timeOut} * 1000, INT_MAX)) : -1;
  const int result = FConnectWaiter->Wait(limitMs);
  bool opened = result == wrCompleted && socket->Active();
  // An IPv6 address is written in brackets before its port.
  const bool bare6 = host.find(':') != std::string::npos && host.front() != '[';
  const std::string where = (bare6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  if (opened && tls) opened = OpenTls(socket, hello, where, deadline, timeOut);
  if (opened) return true;
  // Not connected in time (or refused): a connect that is still pending must
  // not complete behind the caller's back.
  socket->Close();
  FHandshaking.store(false);
  return false;
}

bool TClientNative::OpenTls(const std::shared_ptr<TClientSocket>& socket, const std::vector<uint8_t>& hello,
                            const std::string& where, std::chrono::steady_clock::time_point deadline, int timeOut) {
  using Clock = std::chrono::steady_clock;
  FConnectWaiter->Prepare();
  {
    std::lock_guard write(FWriteLock);
    SendAll(*socket, hello.data(), hello.size());
  }
  // An end of the connection before the wait was armed did not end it.
  if (!socket->Active() || FTls.Stage() == TClientTls::TStage::Failed) FConnectWaiter->Abort("", 0);
  int waitMs = -1;
  if (timeOut > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    waitMs = static_cast<int>(std::clamp<int64_t>(left, 1, INT_MAX));
  }
  const int result = FConnectWaiter->Wait(waitMs);

  const TClientTls::TStage stage = FTls.Stage();
  if (stage != TClientTls::TStage::Checking) {
    if (stage == TClientTls::TStage::Failed) {
      SetOpenFailure(TSocketRequest::kTlsErrorCode,
                     "The TLS handshake with the server at " + where + " failed: " + FTls.Error());
    } else if (result == wrTimedOut) {
      SetOpenFailure(TSocketRequest::kTlsErrorCode, "The server at " + where +
                                                        " did not finish the TLS handshake within " +
                                                        std::to_string(timeOut) + " s; it may not speak TLS");
    } else {
      SetOpenFailure(TSocketRequest::kTlsErrorCode, "The server at " + where +
                                                        " closed the connection during the TLS handshake; it may "
                                                        "not speak TLS");
    }
    return false;
  }
  // The check: nothing has been sent to the server but the handshake.
  const std::string fingerprint = FTls.Fingerprint();
  TSocketRequest* request = Request();
  if (request == nullptr || !request->CheckServerCertificate(fingerprint)) {
    SetOpenFailure(TSocketRequest::kCertificateRefusedErrorCode,
                   "The server at " + where + " presented a certificate with the SHA-256 fingerprint " +
                       FormatFingerprint(fingerprint) + ", which was not accepted");
    return false;
  }
  const bool accepted = FTls.Accept();
  if (accepted && socket->Active()) {
    // From here on the end of the connection is reported as any other; one
    // that came just before was not, so it is looked for once more.
    FHandshaking.store(false);
    if (socket->Active()) {
      // The handshake's last flight, when the reading thread could not send it.
      FlushTls(true);
      return true;
    }
  }
  const std::string error = FTls.Error();
  SetOpenFailure(TSocketRequest::kTlsErrorCode,
                 error.empty() ? "The server at " + where + " closed the connection after the TLS handshake"
                               : "The TLS handshake with the server at " + where + " failed: " + error);
  return false;
}

void TClientNative::SocketDisconnected() {
  // During a TLS Open the end only ends its wait: Open reports the failure.
  if (FHandshaking.load()) {
    FConnectWaiter->Abort("", 0);
    return;
  }
  DoDisconnected();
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

void TClientNative::SendAll(TClientSocket& socket, const uint8_t* data, size_t size) {
  while (size > 0 && socket.Active()) {
    const int64_t sent = socket.SendBuf(data, static_cast<int64_t>(size));
    if (sent < 0) return;  // the connection dropped
    if (static_cast<size_t>(sent) >= size) return;
    data += sent;
    size -= static_cast<size_t>(sent);
    // The send buffer is full: wait for room instead of spinning.
    socket.WaitWritable(kPollSliceMs);
  }
}

void TClientNative::Write(const void* buffer, int64_t count) {
  // Plain bytes are encrypted this many at a time, so that the ciphertext
  // held at once stays small whatever the piece size.
  constexpr int64_t kEncryptChunk = 65536;
  const auto* data = static_cast<const uint8_t*>(buffer);
  {
    std::lock_guard write(FWriteLock);
    auto socket = Socket();
    if (!socket || count <= 0) return;
    if (!FTls.On()) {
      SendAll(*socket, data, static_cast<size_t>(count));
      return;
    }
    while (count > 0 && socket->Active()) {
      const int64_t part = count < kEncryptChunk ? count : kEncryptChunk;
      // Whatever the session made for the server is taken with these
      // records; a reading thread that makes more afterwards raises the flag.
      FFlushWanted.store(false);
      FCipherOut.clear();
      // Nothing before the server was accepted, and nothing after the
      // session failed (the reading thread reports that).
      if (!FTls.Encrypt(data, static_cast<size_t>(part), FCipherOut)) break;
      SendAll(*socket, FCipherOut.data(), FCipherOut.size());
      data += part;
      count -= part;
    }
    if (FCipherOut.capacity() > 4 * static_cast<size_t>(kEncryptChunk)) std::vector<uint8_t>().swap(FCipherOut);
  }
  if (FFlushWanted.load()) FlushTls(false);
}

void TClientNative::FlushTls(bool wait) {
  FFlushWanted.store(true);
  for (;;) {
    std::unique_lock write(FWriteLock, std::defer_lock);
    if (wait) {
      write.lock();
    } else if (!write.try_lock()) {
      return;  // the writer sends them when it lets go of the lock
    }
    FFlushWanted.store(false);
    FCipherOut.clear();
    FTls.TakeOutgoing(FCipherOut);
    auto socket = Socket();
    if (socket && !FCipherOut.empty()) SendAll(*socket, FCipherOut.data(), FCipherOut.size());
    write.unlock();
    if (!FFlushWanted.load()) return;
    wait = false;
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
  bool sessionOver = false;
  std::string failure;
  {
    std::unique_lock read(FReadLock, std::defer_lock);
    if (wait) {
      read.lock();
    } else if (!read.try_lock()) {
      // Another thread is reading; it will take these bytes too.
      return true;
    }
    n = socket->ReceiveBuf(buffer, kReadChunk);
    if (n > 0) {
      if (FTls.On()) {
        sessionOver = !ReceiveCipher(buffer, n, intact, failure);
      } else {
        intact = Received(buffer, n);
      }
    }
  }
  if (n == 0) {
    // The end of the connection.
    socket->Close();
    return false;
  }
  if (n < 0) return true;
  // The handshake's last flight, or an alert.
  if (FTls.HasOutgoing()) FlushTls(false);
  // Packets are handed on outside the read lock: their events may make
  // requests of their own.
  DeliverPackets();
  if (sessionOver) {
    // A session that failed after the server was accepted is reported like
    // a broken stream; during Open, Open reports it. A server that ended the
    // session ended the connection.
    TSocketRequest* request = Request();
    if (!failure.empty() && !FHandshaking.load() && request != nullptr)
      request->RefuseReceived(TSocketRequest::kTlsErrorCode, "Decrypt", failure);
    socket->Close();
    return false;
  }
  if (!intact) {
    // The peer's byte stream cannot be cut into packets any more: the
    // connection is closed and the request told why.
    StreamBroken();
    socket->Close();
    return false;
  }
  return true;
}

bool TClientNative::ReceiveCipher(const uint8_t* data, int64_t count, bool& intact, std::string& failure) {
  FPlainIn.clear();
  const TClientTls::TEvent event = FTls.Receive(data, static_cast<size_t>(count), FPlainIn);
  if (!FPlainIn.empty()) intact = Received(FPlainIn.data(), static_cast<int64_t>(FPlainIn.size()));
  switch (event) {
    case TClientTls::TEvent::HandshakeDone:
      FConnectWaiter->Signal("", 0);
      return true;
    case TClientTls::TEvent::Ended:
      return false;
    case TClientTls::TEvent::Failed:
      failure = FTls.Error();
      if (failure.empty()) failure = "TLS session failed";
      return false;
    case TClientTls::TEvent::None:
      break;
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
