// TClientNative: the client engine on our event-driven TCP client socket.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "ClientSocket.h"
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
  void Close() override;
  /// Replaces the socket by a new one and connects it: a host made only of
  /// digits and full stops is used as a numeric address, anything else is
  /// looked up as a host name. Waits for the connect at most the request's
  /// TimeOut seconds. A refused or failed connect ends the wait at once; a
  /// connect still pending when the time is up is abandoned.
  bool Open(const std::string& host, uint32_t port) override;
  /// Writes every byte while the engine is Active, waiting for room in the
  /// send buffer; a connection that drops ends the loop silently. Writers
  /// are serialized by the socket's own lock.
  void Write(const void* buffer, int64_t count) override;
  bool Active() override;
  int WaitForReply() override;
  /// From here until WaitForReply returns only the waiting thread reads the
  /// socket, and the request's reply waiter counts as waiting, so that a
  /// reply cannot slip past the wait even when it arrives right after the
  /// request is sent.
  void BeforeWait() override;

  /// The current socket (null before the first Open).
  std::shared_ptr<TClientSocket> Socket() const;

 private:
  void ReadHandler();
  // Receives one chunk and hands it on; false at the end of the connection.
  // Takes FReadLock (blocking when wait is set, else only if free).
  bool ReadOnce(bool wait);
  void SocketError(int& errorCode);
  void DetachRead();
  void AttachRead();

  mutable std::mutex FSocketLock;  // guards the FSocket pointer
  std::shared_ptr<TClientSocket> FSocket;
  std::recursive_mutex FWriteLock;  // the socket's own lock: one writer at a time
  std::unique_ptr<TWaitThread> FConnectWaiter;
  std::atomic<int> FReadDetached{0};
  std::atomic<bool> FWaitPrepared{false};
};

}  // namespace hx
