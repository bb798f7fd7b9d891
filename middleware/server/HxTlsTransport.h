// TTlsTransport: TLS 1.3 under a server connection. It wraps the accepted
// socket (THalvexNative installs it at accept when the server's TlsProp mode
// is tlsOn or tlsRequired) and runs a TTlsChannel over it, so the outgoing
// queue above it hands it plain packet bytes and the packet reader gets plain
// bytes back, on the connection's own threads and under its one lock.
//
// The first bytes decide. Until kTlsFirstBytes bytes (six) have arrived, or
// fewer already rule a ClientHello out, the transport only collects them
// (ClassifyFirstBytes, HxTlsFirstBytes.h):
//   - a ClientHello starts the session with those bytes;
//   - anything else is a plain peer: under tlsOn the bytes read so far go to
//     the packet reader as they are, and from then on the transport passes
//     every call through to the socket; under tlsRequired the peer is refused
//     (Read fails with ECONNREFUSED and Refusal says why).
//
// Writing keeps the rule of the socket interface: the plain bytes the queue
// offers are encrypted once (at most kMaxEncrypt of them at a time, in as few
// records as they fill), and reported taken only when their ciphertext has
// gone to the socket whole; until then Write answers EAGAIN and the queue
// offers the same bytes again. Handshake records made while reading go out
// from within Read; what the socket does not take waits (Unsent) and the
// connection pushes it when the descriptor is writable, even with nothing
// queued. Before the handshake is done Write takes nothing (CanWrite false).
//
// Memory is bounded per connection: Read takes at most the caller's chunk of
// ciphertext from the socket and only when the plain bytes of the previous
// chunk have all been handed over (Buffered), so a peer that sends faster
// than its bytes are processed waits in its own socket buffer; what waits to
// be written is at most kMaxEncrypt of plain bytes' ciphertext and the
// session's own records; the session keeps at most one record it has not
// completed. The session's own records (answers to key updates, alerts) are
// bounded too: while more than kMaxOwnUnsent of them wait for the socket,
// Read takes nothing more from it (ReadHeld), so a peer that keeps asking for
// new keys and never reads gets no more answers; it then waits in its own
// socket buffer, and the connection's stall check cuts it.
//
// Not thread-safe: the connection calls every operation under its lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HxConnectionSocket.h"

namespace hx {

class TTlsChannel;
class TTlsContext;

class TTlsTransport final : public TConnectionSocket {
 public:
  /// Plain bytes encrypted by one Write at most.
  static constexpr size_t kMaxEncrypt = 64 * 1024;

  /// Reading stops while more of the session's own records than this wait
  /// for the socket: one chunk's answers fit many times over.
  static constexpr size_t kMaxOwnUnsent = 64 * 1024;

  /// Why a plain peer is refused when encryption is required.
  static constexpr const char* kPlainRefused = "plain connection while encryption is required";

  /// Wraps inner, a server context's sessions on it. required: a peer that
  /// does not start with a ClientHello is refused instead of served plain.
  TTlsTransport(std::unique_ptr<TConnectionSocket> inner, std::shared_ptr<const TTlsContext> context,
                bool required);
  ~TTlsTransport() override;
  TTlsTransport(const TTlsTransport&) = delete;
  TTlsTransport& operator=(const TTlsTransport&) = delete;

  int Descriptor() const override;
  ssize_t Write(const iovec* buffers, int count) override;
  ssize_t Read(uint8_t* buffer, size_t size) override;
  /// Sends a close_notify when the socket takes it at once, then shuts the
  /// socket down.
  void Shutdown() override;

  size_t Unsent() const override { return FCipher.size() - FCipherSent; }
  /// The ciphertext after the records of the bytes the queue offered last.
  size_t OwnUnsent() const override { return Unsent() - std::min(FCipherOwed, Unsent()); }
  uint64_t Written() const override { return FWritten; }
  bool ReadHeld() const override { return FMode == TMode::Tls && OwnUnsent() > kMaxOwnUnsent; }
  bool CanWrite() const override;
  size_t Buffered() const override { return FPlain.size() - FPlainTaken; }
  bool ReadFilled() const override { return FReadFilled; }
  bool Encrypted() const override;
  std::string Refusal() const override;

 private:
  enum class TMode {
    Sniffing,  // fewer than the deciding first bytes so far
    Plain,     // a plain peer: every call passes through
    Tls,       // a TLS session
    Refused,   // a plain peer while encryption is required
    Failed,    // the session failed
  };

  /// Collects the first bytes and decides what the peer speaks.
  ssize_t Sniff(uint8_t* buffer, size_t size);
  /// Feeds ciphertext to the session, sends what it answers and returns
  /// the plain bytes that became readable, up to size.
  ssize_t Decrypt(const uint8_t* cipher, size_t count, uint8_t* buffer, size_t size);
  /// Up to size plain bytes already decrypted.
  ssize_t TakePlain(uint8_t* buffer, size_t size);
  /// Appends what the session has for the peer to the ciphertext waiting.
  void CollectCipher();
  /// Writes waiting ciphertext until the socket takes no more; false when
  /// the socket failed (errno set).
  bool PushCipher();

  const std::unique_ptr<TConnectionSocket> FInner;
  const std::shared_ptr<const TTlsContext> FContext;
  const bool FRequired;
  TMode FMode = TMode::Sniffing;
  std::unique_ptr<TTlsChannel> FChannel;  // from the first ClientHello bytes on

  /// The last read of the socket filled the caller's chunk with ciphertext.
  bool FReadFilled = false;
  /// First bytes while they do not decide yet (fewer than kTlsFirstBytes).
  std::vector<uint8_t> FFirst;
  /// Decrypted bytes not yet handed over, from FPlainTaken on.
  std::vector<uint8_t> FPlain;
  size_t FPlainTaken = 0;

  /// Ciphertext for the peer, written up to FCipherSent.
  std::vector<uint8_t> FCipher;
  size_t FCipherSent = 0;
  /// Ciphertext bytes the socket has taken in all.
  uint64_t FWritten = 0;
  /// Plain bytes encrypted from the front of what the queue offers and not
  /// yet reported taken, and the ciphertext bytes that must still be written
  /// before they may be.
  size_t FEncrypted = 0;
  size_t FCipherOwed = 0;
  /// The offered buffers gathered into one piece for the session.
  std::vector<uint8_t> FGather;
};

}  // namespace hx
