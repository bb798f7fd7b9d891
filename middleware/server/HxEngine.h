// THalvexEngine: the abstract socket engine a server component talks to, and
// THxConnection, a connection as an engine keeps it. A concrete engine
// (HalvexNative.h) listens, accepts, reads, queues and writes packets, and
// closes; it calls back into its server on accept, on received bytes and
// when a connection ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "HxOutQueue.h"
#include "HxStreamBase.h"

namespace hx {

class THalvexBase;
class ThxUser;

/// A connection as an engine keeps it; each user holds its own. The engine
/// derives its connection type from this.
class THxConnection {
 public:
  virtual ~THxConnection() = default;
};

/// Constructs the user object for an accepted connection (the component's
/// user class). An application may install its own to derive from ThxUser.
using TUserFactory =
    std::function<std::shared_ptr<ThxUser>(THalvexBase* server, std::shared_ptr<THxConnection> connection)>;

/// The abstract socket engine. A concrete engine listens, accepts, reads,
/// writes and closes; it calls back into the server on accept, on received
/// bytes and when a connection ends.
class THalvexEngine : public THXBase {
 public:
  THalvexEngine() = default;
  /// Deactivates and forgets the bound server. A concrete engine calls
  /// UnbindServer() first in its own destructor, while it can still stop.
  ~THalvexEngine() override;

  /// The bound server component, or null.
  THalvexBase* Server() const { return FServer; }

  /// Listening state.
  virtual bool GetActive() = 0;
  /// Starts or stops listening; a failure to listen raises. Main thread.
  virtual void SetActive(bool Value) = 0;
  /// Queues a built packet for the user's connection and returns at once:
  /// the engine writes what the socket accepts and the rest as the socket
  /// takes it, in pieces of SegmentSize(), in the order the packets were
  /// queued. False when the user is closed, the connection failed or was cut
  /// (the packet is then dropped). Any thread.
  virtual bool SendPacket(ThxUser& user, TSharedPacket packet) = 0;
  /// The peer's address: dotted decimal for IPv4 (and IPv4-mapped IPv6),
  /// the text form for IPv6.
  virtual void GetRemoteAddress(ThxUser& user, std::string& address) = 0;
  /// What per-address limits, throttling and bans count the peer by
  /// (HxPeerAddress.h); by default its address.
  virtual void GetAddressKey(ThxUser& user, std::string& key) { GetRemoteAddress(user, key); }
  /// The server's own address of the user's connection (the address the
  /// peer reached), in the form of GetRemoteAddress; empty when unknown.
  virtual void GetLocalAddress(ThxUser&, std::string& address) { address.clear(); }
  /// False when the user is closed or its connection is no longer connected.
  virtual bool IsConnected(ThxUser& user) = 0;
  /// The user's connection is encrypted (its TLS handshake is done). Engines
  /// without encryption say false. Any thread.
  virtual bool IsEncrypted(ThxUser&) { return false; }
  /// Closes the user's connection; the disconnect notification runs at once on
  /// the calling thread. Any thread.
  virtual void CloseConnection(ThxUser& user) = 0;

  /// Send batches (see TSendBatch): while a batch is open on the calling
  /// thread, an engine may hold back the packets that thread sends and write
  /// each connection's share in one gathered write when the batch ends or is
  /// flushed. Engines that write at once ignore them. Batches nest; only the
  /// outermost end flushes.
  virtual void BeginSendBatch() {}
  virtual void EndSendBatch() {}
  /// Writes what the calling thread's open batch holds back (the batch stays
  /// open). Called before work that may take long, so that nothing already
  /// sent waits for it.
  virtual void FlushSendBatch() {}

  /// The piece size of outgoing packets: PacketOptions.SegmentPacketSize
  /// when UseSegmentPacket is set, else 0 (whole packets). Any thread.
  size_t SegmentSize() const;

  /// The end of a user's connection, on the thread of the disconnect
  /// notification: a logged-in user leaves the user list, OnDisconnect is
  /// raised, and the user is released.
  void ConnectionClosed(const std::shared_ptr<ThxUser>& user);

 protected:
  /// Deactivates the bound server and forgets it.
  void UnbindServer();

 private:
  friend class THalvexBase;
  std::atomic<THalvexBase*> FServer{nullptr};
};

/// Opens a send batch on the calling thread for its lifetime. A worker that
/// processes the packets of one read opens one, so that the copies a run of
/// relayed voice blocks makes leave as one write per receiver instead of one
/// per block and receiver.
class TSendBatch {
 public:
  explicit TSendBatch(THalvexEngine* engine) : FEngine(engine) {
    if (FEngine) FEngine->BeginSendBatch();
  }
  ~TSendBatch() {
    if (FEngine) FEngine->EndSendBatch();
  }
  TSendBatch(const TSendBatch&) = delete;
  TSendBatch& operator=(const TSendBatch&) = delete;

 private:
  THalvexEngine* FEngine;
};

}  // namespace hx
