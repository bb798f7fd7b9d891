// TLS 1.3 for Halvex connections, on OpenSSL 3, over memory buffers instead
// of sockets: the engine that owns a connection moves ciphertext between its
// socket and a TTlsChannel, and plain bytes between the channel and its packet
// reader and outgoing queue. So encryption runs on whatever loop and thread
// the engine already uses (epoll or Qt; reads on the user's worker, sends from
// any thread) without a thread or a blocking call of its own.
//
// Certificates are not checked against authorities: a classroom server makes
// its own self-signed certificate (HxTlsIdentity.h), and clients pin the
// SHA-256 fingerprint of its DER form, the way ssh keeps known hosts. A
// client channel therefore accepts any certificate during the handshake and
// reports its fingerprint; the caller compares it with its pin before it
// sends anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace hx {

/// A side's TLS configuration, shared by all its channels. Immutable once
/// made, and safe to share between threads.
class TTlsContext {
 public:
  /// A server's context with its certificate and private key (PEM). Raises
  /// hx::Exception when they cannot be read or do not belong together.
  static std::shared_ptr<const TTlsContext> Server(const std::string& certificatePem,
                                                   const std::string& privateKeyPem);
  /// A client's context: any server certificate is taken, and its
  /// fingerprint reported for the caller's pin check.
  static std::shared_ptr<const TTlsContext> Client();

  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;

  bool IsServer() const { return FServer; }
  SSL_CTX* Native() const { return FContext; }

 private:
  TTlsContext(SSL_CTX* context, bool server) : FContext(context), FServer(server) {}
  SSL_CTX* FContext;
  bool FServer;
};

/// One TLS session over memory buffers.
///
/// Not thread-safe: the connection that owns it guards it with its own lock
/// (one lock covers the channel, so reads on one thread and sends on another
/// never touch it at once).
class TTlsChannel {
 public:
  enum class TState {
    Handshaking,  // nothing but the handshake has passed yet
    Open,         // the handshake is done: plain bytes pass both ways
    Closed,       // the peer ended the session (close_notify)
    Failed,       // a fatal error; Error() says which
  };

  /// A channel on the context's side. A client channel starts its handshake
  /// at once: its first flight (the ClientHello) waits in TakeOutgoing.
  explicit TTlsChannel(std::shared_ptr<const TTlsContext> context);
  ~TTlsChannel();
  TTlsChannel(const TTlsChannel&) = delete;
  TTlsChannel& operator=(const TTlsChannel&) = delete;

  /// Takes ciphertext from the peer, advances the handshake and appends the
  /// plain bytes that became readable to plain. False when the session
  /// failed (State() Failed); true otherwise, also when it ended.
  bool Receive(const uint8_t* data, size_t size, std::vector<uint8_t>& plain);
  /// Encrypts plain bytes for the peer; before the handshake is done they
  /// wait and are encrypted when it ends. False when the session failed or
  /// ended.
  bool Send(const uint8_t* data, size_t size);
  /// Appends the ciphertext waiting for the peer (handshake flights,
  /// records, alerts) to out and returns how many bytes it appended.
  size_t TakeOutgoing(std::vector<uint8_t>& out);
  /// Bytes waiting in TakeOutgoing.
  size_t OutgoingSize() const;
  /// Ends the session politely: a close_notify waits in TakeOutgoing.
  void Close();

  TState State() const { return FState; }
  bool HandshakeDone() const { return FState == TState::Open || FState == TState::Closed; }
  /// Why the session failed; empty while it has not.
  const std::string& Error() const { return FError; }
  /// The SHA-256 fingerprint of the peer's certificate (64 upper-case hex
  /// digits), once the handshake is done; empty without one.
  std::string PeerFingerprint() const;

 private:
  bool Advance(std::vector<uint8_t>& plain);
  bool WritePending();
  void Fail(const std::string& what);

  std::shared_ptr<const TTlsContext> FContext;
  SSL* FSsl = nullptr;
  BIO* FIn = nullptr;   // ciphertext from the peer; owned by FSsl
  BIO* FOut = nullptr;  // ciphertext for the peer; owned by FSsl
  TState FState = TState::Handshaking;
  std::string FError;
  /// Plain bytes sent before the handshake ended.
  std::vector<uint8_t> FPending;
};

}  // namespace hx
