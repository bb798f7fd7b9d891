// TClientEngine: the abstract engine a request talks to instead of a socket.
// It opens and closes one TCP connection, writes bytes, and turns received
// bytes into packets that it hands to the bound request's work manager.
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
  /// success.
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
};

}  // namespace hx
