// TClientNative: the client engine on our event-driven TCP client socket,
// plain or TLS 1.3 (TClientTls over the same socket, on the same loop and
// threads, without a thread of its own).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "ClientSocket.h"
#include "ClientTls.h"
#include "HxClientEngine.h"

namespace hx {

class TWaitThread;

/// The concrete client engine.
///
/// Threads: Open and Close run on any thread (Open waits for the connect
/// while processing the main thread's messages when called there); socket
/// events arrive on the main thread; Write and WaitForReply run on any
/// thread. One blocking wait at a time (the request's request lock ensures
/// it).
///
/// TLS: with the request's TlsProp enabled, Open sends the ClientHello once
/// the TCP connect is done and waits for the handshake in the same wait and
/// within the same TimeOut as the connect; the handshake advances wherever
/// the socket is read (the main thread's read handler). Then the request
/// checks the server's certificate, and only an accepted server gets bytes:
/// Write encrypts under the socket's write lock, the reading threads decrypt
/// under the read lock, and the session's own lock serializes the two.
/// Ciphertext leaves in the order the session made it: it is taken out of
/// the session and sent under the socket's write lock. The rare records a
/// reading thread makes (the handshake's last flight, alerts) are sent by it
/// only when no writer holds that lock; otherwise the writer sends them after
/// its own, so a reading thread never waits behind a writer that waits for
/// the server.
class TClientNative : public TClientEngine {
 public:
  /// Bytes read from the socket at a time.
  static constexpr int kReadChunk = 10240;
  /// Longest single wait on the socket inside the blocking wait, so that the
  /// time limit and the end of the wait are noticed promptly.
  static constexpr int kPollSliceMs = 20;

  TClientNative();
  ~TClientNative() override;

  /// Deactivates the socket (raising the disconnect when it was connected).
  /// An accepted TLS session is ended with a close_notify first, when no
  /// writer is busy.
  void Close() override;
  /// Replaces the socket by a new one and connects it: a host made only of
  /// digits and full stops is used as a numeric address, anything else is
  /// looked up as a host name. Waits for the connect, and with TLS for the
  /// handshake, at most the request's TimeOut seconds in all. A refused or
  /// failed connect, or a failed handshake, ends the wait at once; a connect
  /// or handshake still pending when the time is up is abandoned. A TLS
  /// connection whose handshake fails or does not finish in time, or whose
  /// server the request does not accept, is closed without its end being
  /// reported (no OnDisconnected), as a connect that failed.
  bool Open(const std::string& host, uint32_t port) override;
  /// Writes every byte while the engine is Active, waiting for room in the
  /// send buffer; a connection that drops ends the loop silently. Writers
  /// are serialized by the socket's own lock. On a TLS connection the bytes
  /// are encrypted; before its server was accepted nothing is written.
  void Write(const void* buffer, int64_t count) override;
  bool Active() override;
  int WaitForReply() override;
  /// From here until WaitForReply returns only the waiting thread reads the
  /// socket, and the request's reply waiter counts as waiting, so that a
  /// reply cannot slip past the wait even when it arrives right after the
  /// request is sent.
  void BeforeWait() override;
  std::string ServerFingerprint() override { return FTls.Fingerprint(); }
  bool Encrypted() override { return FTls.On(); }

  /// The current socket (null before the first Open).
  std::shared_ptr<TClientSocket> Socket() const;

 private:
  void ReadHandler();
  // Receives one chunk and hands it on; false at the end of the connection.
  // Takes FReadLock (blocking when wait is set, else only if free).
  bool ReadOnce(bool wait);
  // FReadLock held: decrypts ciphertext and feeds the plain bytes to the
  // reader (intact false when they broke the stream). False when the
  // connection must end: failure says why, or is empty when the server ended
  // the session.
  bool ReceiveCipher(const uint8_t* data, int64_t count, bool& intact, std::string& failure);
  // The handshake and the server's check, after the TCP connect.
  bool OpenTls(const std::shared_ptr<TClientSocket>& socket, const std::vector<uint8_t>& hello,
               const std::string& where, std::chrono::steady_clock::time_point deadline, int timeOut);
  // Sends all of data while the socket is active, waiting for room.
  // FWriteLock held.
  static void SendAll(TClientSocket& socket, const uint8_t* data, size_t size);
  // Sends what the session made for the server: waiting for the write lock
  // when wait is set, else only if it is free (its holder sends it then).
  void FlushTls(bool wait);
  // The socket's end of the connection.
  void SocketDisconnected();
  void SocketError(int& errorCode);
  void DetachRead();
  void AttachRead();

  mutable std::mutex FSocketLock;  // guards the FSocket pointer
  std::shared_ptr<TClientSocket> FSocket;
  std::recursive_mutex FWriteLock;  // the socket's own lock: one writer at a time
  std::unique_ptr<TWaitThread> FConnectWaiter;
  std::atomic<int> FReadDetached{0};
  std::atomic<bool> FWaitPrepared{false};
  // The TLS session of the current connection (Off for a plain one).
  TClientTls FTls;
  // A running Open's handshake and check: the end of the connection
  // meanwhile ends its wait instead of being reported.
  std::atomic<bool> FHandshaking{false};
  // The session made records for the server while a writer held the lock.
  std::atomic<bool> FFlushWanted{false};
  std::vector<uint8_t> FPlainIn;    // guarded by FReadLock
  std::vector<uint8_t> FCipherOut;  // guarded by FWriteLock
};

}  // namespace hx
