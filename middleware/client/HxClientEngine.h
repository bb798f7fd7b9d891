// TClientEngine: the abstract engine a request talks to instead of a socket.
// It opens and closes one TCP connection (plain, or TLS when the bound
// request's TlsProp asks for it), writes bytes, and turns received bytes into
// packets that it hands to the bound request's work manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "HxReader.h"
#include "HxStream.h"
#include "HxStreamBase.h"

namespace hx {

class TSocketRequest;

/// The engine base.
///
/// Locks:
///  - Lock() is the write lock: whoever writes a packet holds it for the
///    whole packet (all its pieces), so the bytes of two packets never
///    interleave on the connection. Re-entrant.
///  - FReadLock serializes the reading threads (the main thread's read
///    handler and a blocking wait on any thread): bytes are received and fed
///    to the reader by one thread at a time, in the order they arrived.
///    Re-entrant. It is not held while packets are handed on, so an event
///    handler may itself make a request.
///  - FInboxLock guards the inbox of cut packets and the delivering thread.
///  - A TLS connection's session (TClientTls) has a lock of its own, a leaf
///    taken for each call inside the write lock (encrypting) or the read
///    lock (decrypting), never while the socket is waited on: one session
///    serves the reading thread and the writers in turn.
///  - FFailureLock guards the last Open's failure.
///
/// Packets are handed on after the reader has returned, through the inbox,
/// by one delivering thread at a time and in arrival order. An event handler
/// that reads more bytes while it runs (a nested blocking request) delivers
/// on the same thread: the packets still in the inbox go before the newer
/// ones, and the reader is always between calls when it is fed.
class TClientEngine : public THXBase {
 public:
  TClientEngine();
  /// Tells the bound request that its engine is gone. A concrete engine closes
  /// its connection in its own destructor first.
  ~TClientEngine() override;

  /// Ends the connection; the request hears of it through DoDisconnected.
  virtual void Close() = 0;
  /// Whether the request may ping through this engine.
  virtual bool SupportsPing() { return true; }
  /// Connects to host:port within the bound request's TimeOut; true on
  /// success. With the request's TlsProp enabled the TLS handshake is part
  /// of it, and so is the check of the server's certificate
  /// (TSocketRequest::CheckServerCertificate): nothing is written before the
  /// server was accepted. Why it failed, when the engine can say more than
  /// that the connection could not be made, is in LastOpenFailure.
  virtual bool Open(const std::string& host, uint32_t port) = 0;
  /// Writes all bytes (does nothing when not Active). Any thread.
  virtual void Write(const void* buffer, int64_t count) = 0;
  /// The connection is established.
  virtual bool Active() = 0;
  /// The blocking wait of a request in blocking mode: reads the connection on
  /// the calling thread until the reply has been delivered, the request's
  /// TimeOut has passed or the connection ended. Returns a TWaitResult.
  virtual int WaitForReply() = 0;
  /// Called by the request before it sends a request it will wait for with
  /// WaitForReply. Does nothing here.
  virtual void BeforeWait() {}

  /// The SHA-256 fingerprint of the server's certificate on a TLS connection
  /// (64 upper-case hex digits), once its handshake is done; empty for a
  /// plain connection. Any thread.
  virtual std::string ServerFingerprint() { return std::string(); }
  /// The connection is a TLS one. Any thread.
  virtual bool Encrypted() { return false; }

  /// Why the last Open failed beyond a connection that could not be made: a
  /// TLS handshake that failed or did not finish in time
  /// (TSocketRequest::kTlsErrorCode), or a server certificate the check
  /// refused (kCertificateRefusedErrorCode), with the reason in a sentence.
  /// Code 0 and no reason after a successful Open and for a plain connect
  /// that failed. Any thread.
  struct TOpenFailure {
    int32_t code = 0;
    std::string reason;
  };
  TOpenFailure LastOpenFailure() const;

  /// The bound request, or null. Any thread.
  TSocketRequest* Request() const { return FRequest.load(); }
  /// The write lock (see the class comment).
  std::recursive_mutex& Lock() { return FLock; }

  /// The connection ended: the bound request's disconnect handling.
  void DoDisconnected();

 protected:
  /// Starts a fresh packet reader for a new connection, so that nothing left
  /// of an earlier connection's partial packet reaches the new one.
  void ResetReader();
  /// Feeds received bytes to the reader, which puts completed packets into
  /// the inbox. The reader refuses a PacketLength above the bound request's
  /// MaxPacketSize. False when the byte stream is broken beyond repair: the
  /// caller hands the packets already cut on, then calls StreamBroken.
  /// FReadLock must be held.
  bool Received(const uint8_t* data, int64_t count);
  /// The byte stream could not be cut into packets: the request reports why
  /// and closes the connection (or, without a request, the connection is
  /// just closed). Call without FReadLock.
  void StreamBroken();
  /// Hands every packet of the inbox, in order, to the request's work
  /// manager, unless another thread is delivering already (it takes them).
  /// Call without FReadLock.
  void DeliverPackets();

  /// Records why the running Open failed (see LastOpenFailure); the first
  /// reason recorded since ClearOpenFailure wins.
  void SetOpenFailure(int32_t code, const std::string& reason);
  void ClearOpenFailure();

  std::recursive_mutex FReadLock;

 private:
  friend class TSocketRequest;
  // The reader's packet handler: queues the packet in the inbox.
  void PacketReceived(std::unique_ptr<TgStream>& packet);
  // Called by the request's ClientEngine setter.
  void Bind(TSocketRequest* request) { FRequest.store(request); }

  std::atomic<TSocketRequest*> FRequest{nullptr};
  std::unique_ptr<TByteReader> FReader;  // guarded by FReadLock
  std::mutex FInboxLock;
  std::deque<std::unique_ptr<TgStream>> FInbox;
  std::thread::id FDeliverer;  // the thread delivering now, if any
  int FDeliverDepth = 0;       // its nested deliveries
  std::recursive_mutex FLock;
  mutable std::mutex FFailureLock;
  TOpenFailure FOpenFailure;  // guarded by FFailureLock
};

}  // namespace hx
