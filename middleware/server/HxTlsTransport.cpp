#include "HxTlsTransport.h"

#include <errno.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "HxTls.h"
#include "HxTlsFirstBytes.h"

namespace hx {

TTlsTransport::TTlsTransport(std::unique_ptr<TConnectionSocket> inner, std::shared_ptr<const TTlsContext> context,
                             bool required)
    : FInner(std::move(inner)), FContext(std::move(context)), FRequired(required) {
  assert(FInner && FContext && FContext->IsServer());
}

TTlsTransport::~TTlsTransport() = default;

int TTlsTransport::Descriptor() const { return FInner->Descriptor(); }

bool TTlsTransport::CanWrite() const {
  switch (FMode) {
    case TMode::Plain:
      return true;
    case TMode::Tls:
      return FChannel->HandshakeDone() || FChannel->State() == TTlsChannel::TState::Failed;
    case TMode::Sniffing:
      return false;
    case TMode::Refused:
    case TMode::Failed:
      return true;  // Write fails, and the connection closes
  }
  return true;
}

bool TTlsTransport::Encrypted() const {
  return FMode == TMode::Tls && FChannel->State() == TTlsChannel::TState::Open;
}

std::string TTlsTransport::Refusal() const { return FMode == TMode::Refused ? kPlainRefused : std::string(); }

// ---- Writing ----------------------------------------------------------------------

void TTlsTransport::CollectCipher() {
  if (FChannel->OutgoingSize() == 0) return;
  if (FCipherSent > 0) {
    FCipher.erase(FCipher.begin(), FCipher.begin() + static_cast<std::ptrdiff_t>(FCipherSent));
    FCipherSent = 0;
  }
  FChannel->TakeOutgoing(FCipher);
}

bool TTlsTransport::PushCipher() {
  while (FCipherSent < FCipher.size()) {
    iovec rest{FCipher.data() + FCipherSent, FCipher.size() - FCipherSent};
    const ssize_t n = FInner->Write(&rest, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n == 0) return true;
    const size_t written = static_cast<size_t>(n);
    FCipherSent += written;
    FWritten += written;
    FCipherOwed -= std::min(written, FCipherOwed);
  }
  FCipher.clear();
  FCipherSent = 0;
  return true;
}

ssize_t TTlsTransport::Write(const iovec* buffers, int count) {
  switch (FMode) {
    case TMode::Plain:
      return FInner->Write(buffers, count);
    case TMode::Refused:
    case TMode::Failed:
      errno = EPIPE;
      return -1;
    case TMode::Sniffing:
    case TMode::Tls:
      break;
  }
  // What waits goes first: earlier records (and the handshake's) precede
  // anything encrypted now.
  if (!PushCipher()) return -1;
  if (count == 0) return 0;
  if (FMode == TMode::Sniffing) {
    errno = EAGAIN;
    return -1;
  }
  if (FChannel->State() == TTlsChannel::TState::Failed || FChannel->State() == TTlsChannel::TState::Closed) {
    errno = EPIPE;
    return -1;
  }
  if (!FChannel->HandshakeDone()) {
    errno = EAGAIN;
    return -1;
  }
  size_t offered = 0;
  for (int i = 0; i < count; ++i) offered += buffers[i].iov_len;
  if (FEncrypted == 0 && offered > 0) {
    // Each plain byte is encrypted once: the queue offers the same bytes
    // again until they are reported, and those already encrypted are not
    // encrypted a second time. Several buffers (a batch of small packets)
    // become one piece, so they fill records instead of one record each.
    const size_t take = std::min(offered, kMaxEncrypt);
    const uint8_t* plain = static_cast<const uint8_t*>(buffers[0].iov_base);
    if (buffers[0].iov_len < take) {
      FGather.clear();
      for (int i = 0; i < count && FGather.size() < take; ++i) {
        const auto* p = static_cast<const uint8_t*>(buffers[i].iov_base);
        const size_t n = std::min(buffers[i].iov_len, take - FGather.size());
        FGather.insert(FGather.end(), p, p + n);
      }
      plain = FGather.data();
    }
    if (!FChannel->Send(plain, take)) {
      errno = EPIPE;
      return -1;
    }
    CollectCipher();
    FEncrypted = take;
    FCipherOwed = Unsent();  // everything up to the end of these records
    if (!PushCipher()) return -1;
  }
  if (FEncrypted == 0 || FCipherOwed > 0) {
    errno = EAGAIN;
    return -1;
  }
  // Their ciphertext is out whole. The queue never offers fewer bytes than
  // before unless its piece size shrank; the rest is reported next time.
  const size_t reported = std::min(FEncrypted, offered);
  FEncrypted -= reported;
  return static_cast<ssize_t>(reported);
}

// ---- Reading ----------------------------------------------------------------------

ssize_t TTlsTransport::Read(uint8_t* buffer, size_t size) {
  switch (FMode) {
    case TMode::Plain:
      return FInner->Read(buffer, size);
    case TMode::Refused:
      errno = ECONNREFUSED;
      return -1;
    case TMode::Failed:
      errno = EPROTO;
      return -1;
    case TMode::Sniffing:
      return Sniff(buffer, size);
    case TMode::Tls:
      break;
  }
  // Bytes decrypted before go first; whether the socket's last read was full
  // still says whether more waits there.
  if (Buffered() > 0) return TakePlain(buffer, size);
  FReadFilled = false;
  // Too many of the session's own records wait: nothing more is read, so
  // nothing more is answered, until the socket takes some of them.
  if (ReadHeld()) {
    if (!PushCipher()) return -1;
    if (ReadHeld()) {
      errno = EAGAIN;
      return -1;
    }
  }
  // The caller's buffer holds the ciphertext for a moment: a read never
  // takes more from the socket than one chunk.
  const ssize_t n = FInner->Read(buffer, size);
  if (n <= 0) return n;
  FReadFilled = static_cast<size_t>(n) == size;
  return Decrypt(buffer, static_cast<size_t>(n), buffer, size);
}

ssize_t TTlsTransport::Sniff(uint8_t* buffer, size_t size) {
  const size_t have = FFirst.size();
  assert(have < kTlsFirstBytes);
  if (size <= kTlsFirstBytes) {
    // Too small a buffer to take the first bytes whole; the connection's
    // chunk never is.
    errno = EINVAL;
    return -1;
  }
  const ssize_t n = FInner->Read(buffer + have, size - have);
  if (n <= 0) return n;
  if (have > 0) std::memcpy(buffer, FFirst.data(), have);
  FFirst.clear();
  const size_t total = have + static_cast<size_t>(n);
  switch (ClassifyFirstBytes(buffer, total)) {
    case TFirstBytes::NeedMore:
      FFirst.assign(buffer, buffer + total);
      errno = EAGAIN;
      return -1;
    case TFirstBytes::Plain:
      if (FRequired) {
        FMode = TMode::Refused;
        errno = ECONNREFUSED;
        return -1;
      }
      // A peer of the plain protocol: what came so far is its first packet's
      // beginning, and the transport steps aside.
      FMode = TMode::Plain;
      return static_cast<ssize_t>(total);
    case TFirstBytes::Tls:
      break;
  }
  FMode = TMode::Tls;
  FChannel = std::make_unique<TTlsChannel>(FContext);
  return Decrypt(buffer, total, buffer, size);
}

ssize_t TTlsTransport::Decrypt(const uint8_t* cipher, size_t count, uint8_t* buffer, size_t size) {
  FPlain.clear();
  FPlainTaken = 0;
  const bool ok = FChannel->Receive(cipher, count, FPlain);
  // The handshake's answers (or an alert) leave now, whatever is queued.
  CollectCipher();
  const bool pushed = PushCipher();
  if (!ok) {
    FMode = TMode::Failed;
    FPlain.clear();
    errno = EPROTO;
    return -1;
  }
  if (!pushed) return -1;
  if (Buffered() > 0) return TakePlain(buffer, size);
  if (FChannel->State() == TTlsChannel::TState::Closed) return 0;  // the peer's close_notify
  errno = EAGAIN;
  return -1;
}

ssize_t TTlsTransport::TakePlain(uint8_t* buffer, size_t size) {
  const size_t n = std::min(size, Buffered());
  std::memcpy(buffer, FPlain.data() + FPlainTaken, n);
  FPlainTaken += n;
  if (FPlainTaken == FPlain.size()) {
    FPlain.clear();
    FPlainTaken = 0;
  }
  return static_cast<ssize_t>(n);
}

// ---- Closing ----------------------------------------------------------------------

void TTlsTransport::Shutdown() {
  if (FMode == TMode::Tls && FChannel->State() == TTlsChannel::TState::Open) {
    // A polite end when the socket takes it at once; nothing waits for it.
    FChannel->Close();
    CollectCipher();
    PushCipher();
  }
  FInner->Shutdown();
}

}  // namespace hx
