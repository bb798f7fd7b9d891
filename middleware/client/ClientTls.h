// TClientTls: the TLS session of a client engine's connection. It wraps a
// TTlsChannel with the stage of the server check and the lock that guards
// both, so that the engine's reading threads (decrypting) and writing
// threads (encrypting) can share one session.
//
// Stages of one connection:
//   Off          a plain connection: nothing passes through here
//   Handshaking  the ClientHello is out; the server's flights are awaited
//   Checking     the handshake is done; the server's certificate is being
//                checked, and no data passes either way
//   Open         the server was accepted: plain bytes pass both ways
//   Failed       the session broke, or the server spoke before it was
//                accepted; Error() says why
//   Ended        the server ended the session (close_notify)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hx {

class TTlsChannel;
class TTlsContext;

class TClientTls {
 public:
  enum class TStage { Off, Handshaking, Checking, Open, Failed, Ended };
  /// What a Receive came to.
  enum class TEvent {
    None,           // nothing new (plain bytes may have been appended)
    HandshakeDone,  // the handshake finished: the server's certificate awaits the check
    Ended,          // the server ended the session
    Failed,         // the session failed; see Error()
  };

  TClientTls();
  ~TClientTls();
  TClientTls(const TClientTls&) = delete;
  TClientTls& operator=(const TClientTls&) = delete;

  /// The process's client context, made once (TLS 1.3, any server
  /// certificate taken and reported for the pin check).
  static std::shared_ptr<const TTlsContext> ClientContext();

  /// A new session for a new connection, replacing whatever was there; its
  /// ClientHello is appended to out. Any thread.
  void Start(std::vector<uint8_t>& out);
  /// No session: the connection is plain. Any thread.
  void Stop();

  TStage Stage() const;
  /// The connection uses TLS (any stage but Off).
  bool On() const { return Stage() != TStage::Off; }
  /// Data may pass (plain, or TLS and Open).
  bool Passing() const;

  /// Takes ciphertext from the server: advances the handshake, and once the
  /// session is Open appends the plain bytes it carried to plain. Plain
  /// bytes before the server was accepted fail the session: the server
  /// speaks only after the client's log-in. Any thread (the engine calls it
  /// under its read lock, so that bytes are taken in order).
  TEvent Receive(const uint8_t* data, size_t size, std::vector<uint8_t>& plain);
  /// Encrypts plain bytes and appends the ciphertext waiting for the server
  /// to out. False (nothing appended) unless the session is Open.
  bool Encrypt(const uint8_t* data, size_t size, std::vector<uint8_t>& out);
  /// Appends the ciphertext waiting for the server (the handshake's last
  /// flight, alerts) to out; returns how many bytes.
  size_t TakeOutgoing(std::vector<uint8_t>& out);
  bool HasOutgoing() const;
  /// The server's certificate was accepted: data may pass. False when the
  /// session is not in the Checking stage (it failed meanwhile).
  bool Accept();
  /// Ends an Open session politely: its close_notify is appended to out.
  void Close(std::vector<uint8_t>& out);

  /// The SHA-256 fingerprint of the server's certificate (64 upper-case hex
  /// digits) once the handshake is done; empty before and for plain.
  std::string Fingerprint() const;
  /// Why the session failed; empty while it has not.
  std::string Error() const;

 private:
  // Locking contract: FLock guards every field. It is a leaf: nothing else
  // is locked under it, and no call waits for the network while holding it.
  mutable std::mutex FLock;
  std::unique_ptr<TTlsChannel> FChannel;
  TStage FStage = TStage::Off;
  std::string FFingerprint;
  std::string FError;
};

}  // namespace hx
