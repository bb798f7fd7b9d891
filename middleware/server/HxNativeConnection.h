// TNativeConnection: one accepted connection of the native engine. It owns
// its socket, its outgoing queue, its lock, the write-watch switch, the stall
// clock and its part in a send batch, and it holds its user in the data slot.
// THalvexNative (HalvexNative.h) accepts connections, keeps their list and
// runs the timers; what happens on one connection happens here.
//
// The road of a packet: Send (any thread) appends it to the queue and, when
// the queue was empty, writes what the socket takes at once on the calling
// thread, or holds the connection in the thread's send batch, which writes it
// when the batch ends. What the socket does not take waits for the loop's
// write watch, and OnWritable (main thread) writes more each time the socket
// is writable. A queue that would pass the host's pending bound, or that the
// socket has taken nothing of for too long (Stalled), is cut: the host
// reports it and the connection closes on the main thread.
//
// The road of received bytes: the read watch fires on the main thread, which
// switches it off and asks the host to queue a read step on the user's work
// manager; ReadStep receives one chunk, hands it to the user and switches the
// watch back on (or queues the next step straight away when the chunk was
// full), so a connection has one read step at a time and its bytes are fed in
// order. A socket that holds its reads (ReadHeld: an encrypting transport
// whose own answers to the peer pile up) parks the connection instead: the
// read watch stays off until a write lets the socket read again, so a peer
// that never reads cannot make the server answer it without end; what waits
// for it counts in the pending bound and the stall check like queued bytes.
//
// Close runs once, on any thread: it ends the watch, shuts the socket down,
// drops the queue and lets the host forget the connection and end its user,
// on the closing thread. The descriptor closes when the connection object is
// freed, when no thread can still be using it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "HxConnectionSocket.h"
#include "HxEngine.h"
#include "HxOutQueue.h"
#include "MainLoop.h"

namespace hx {

class ThxUser;
class TNativeConnection;

/// What a connection asks of the engine that accepted it. The host closes
/// every connection before it goes, so an open connection's host is alive.
class TNativeConnectionHost {
 public:
  /// The piece size of outgoing packets; 0: whole packets. Any thread.
  virtual size_t PieceSize() const = 0;
  /// Bytes a connection may hold unwritten before it is cut; 0: no bound.
  /// Any thread.
  virtual uint64_t PendingBound() const = 0;
  /// Submits the connection's next read step to its user's work manager;
  /// false when there is nothing to submit it to. Main thread, or the thread
  /// of the read step before it.
  virtual bool QueueRead(const std::shared_ptr<TNativeConnection>& connection,
                         const std::shared_ptr<ThxUser>& user) = 0;
  /// Reports a connection about to be cut for falling behind. Any thread.
  virtual void ReportSlow(TNativeConnection& connection, size_t pending, const std::string& reason) = 0;
  /// The connection has closed: the host forgets it and ends its user (the
  /// disconnect notification). On the closing thread.
  virtual void Closed(const std::shared_ptr<TNativeConnection>& connection) = 0;
  /// Reports a connection about to be closed because its socket refused
  /// the peer (a plain peer where encryption is required). Main thread.
  virtual void Refused(TNativeConnection& connection, const std::string& reason) = 0;

 protected:
  ~TNativeConnectionHost() = default;
};

class TNativeConnection final : public THxConnection, public std::enable_shared_from_this<TNativeConnection> {
 public:
  using Clock = std::chrono::steady_clock;

  /// Bytes one read step receives at most; the buffer lives on its stack.
  static constexpr size_t kReadChunk = 10240;

  /// A connection on an accepted socket, not yet watched. loop may be null
  /// (then nothing is watched). limitKey is what the per-address limits
  /// count the peer by (HxPeerAddress.h); empty: the address. localAddress
  /// is the server's own address of the connection (empty when unknown).
  TNativeConnection(std::unique_ptr<TConnectionSocket> socket, std::string address, TNativeConnectionHost& host,
                    MainLoop* loop, std::string limitKey = std::string(), std::string localAddress = std::string());
  ~TNativeConnection() override;
  TNativeConnection(const TNativeConnection&) = delete;
  TNativeConnection& operator=(const TNativeConnection&) = delete;

  /// The peer's address: dotted decimal for IPv4, the text form for IPv6.
  /// Any thread.
  const std::string& Address() const { return FAddress; }
  /// What the per-address limits count the peer by. Any thread.
  const std::string& LimitKey() const { return FLimitKey; }
  /// The server's own address that the peer reached, in the form of
  /// Address(); empty when unknown. Any thread.
  const std::string& LocalAddress() const { return FLocalAddress; }
  /// When the connection was accepted. Any thread.
  Clock::time_point Accepted() const { return FAccepted; }
  /// Close has run. Any thread.
  bool IsClosed() const { return FClosed; }
  /// The socket is encrypted (its TLS handshake is done). Any thread.
  bool IsEncrypted();

  /// The per-connection data slot: the user, set at accept and taken out
  /// once when the connection closes. Any thread.
  std::shared_ptr<ThxUser> User();
  void SetUser(std::shared_ptr<ThxUser> user);
  std::shared_ptr<ThxUser> TakeUser();

  /// Starts watching the socket for reads (and for writes, when bytes were
  /// queued before). Main thread.
  void Start();

  /// Queues a packet and never waits: writes what the socket takes at once,
  /// or when the calling thread's send batch ends; the rest is written as
  /// the socket takes it. False when the connection is closed, failed or
  /// was cut for passing the pending bound (the packet is dropped). Any
  /// thread.
  bool Send(TSharedPacket packet);

  /// Receives one chunk and hands it to user (and what the socket already
  /// holds decrypted beyond it), then switches the read watch back on or
  /// queues the next step. The user's work manager (its own worker, a pool
  /// worker, or the main thread under tmSingleSession); one step at a time.
  void ReadStep(const std::shared_ptr<ThxUser>& user);

  /// The socket is writable: writes what it takes; a failed connection is
  /// closed. Main thread.
  void OnWritable();

  /// The disconnect notification: marks the connection closed, ends its
  /// watch, shuts its socket down, drops what was queued and lets the host
  /// end it. Runs once; later calls return at once. Any thread.
  void Close();
  /// Close on the main thread: at once there, posted from elsewhere. Any
  /// thread.
  void CloseOnMainThread();
  /// Cuts a connection that fell too far behind: the host reports it, then
  /// it closes on the main thread as a client error closes it. Any thread.
  void Cut(size_t pending, const std::string& reason);
  /// Closes a connection whose socket refused its peer, on the main thread,
  /// after the host reported it. Any thread.
  void Refuse(const std::string& reason);

  /// The bytes waiting (queued, and the socket's own: OwnUnsent) when the
  /// socket has taken nothing for limit while bytes waited; 0 otherwise. Any
  /// thread.
  size_t Stalled(Clock::time_point now, std::chrono::seconds limit);

 private:
  friend class TNativeSendBatch;

  /// The watch fired with events. Main thread.
  void HandleEvents(unsigned events);
  /// Switches the read watch back on after a read step. The read step's
  /// thread.
  void RearmRead();
  /// Writes what the socket takes now (and what the socket holds of its own,
  /// such as a handshake's answer, even with nothing queued) and switches the
  /// write watch to match. FLock is held. Any thread.
  TOutgoingQueue::TFlush FlushLocked();
  /// The batch that held this connection ends or is flushed: writes what
  /// waited for it. The batching thread.
  void BatchReleased();
  /// Bytes waiting to be written: the queue's and the socket's own. FLock is
  /// held.
  size_t WaitingLocked() const { return FQueue.Pending() + FSocket->OwnUnsent(); }
  /// The stall clock restarts when the socket took bytes since written was
  /// read from it (or the queue shrank from queued). FLock is held.
  void NoteProgressLocked(size_t queued, uint64_t written);

  const std::unique_ptr<TConnectionSocket> FSocket;
  const std::string FAddress;
  const std::string FLimitKey;
  const std::string FLocalAddress;
  const Clock::time_point FAccepted;
  TNativeConnectionHost& FHost;
  MainLoop* const FLoop;
  std::atomic<WatchId> FWatch{0};
  std::atomic<bool> FClosed{false};
  /// The read watch is on (no read step queued). Main thread and read step.
  std::atomic<bool> FReadArmed{true};
  /// A read step is running; checks the one-at-a-time rule in debug builds.
  std::atomic<bool> FReading{false};

  std::mutex FSlotLock;  // guards FSlot
  std::shared_ptr<ThxUser> FSlot;

  // FLock is the connection's one lock. It guards the socket's operations
  // (write, read, shutdown) and the outgoing side below. It is held while
  // bytes go to or come from the socket, so packets never interleave and a
  // transport that shares state between its two directions is safe, and
  // never while anything waits or while code above the connection runs (the
  // user, the server's events, the host, another connection): it is the
  // innermost lock, and only the message loop's own lock (switching the
  // write watch, or the read watch of a parked read) is taken under it.
  std::mutex FLock;
  TOutgoingQueue FQueue;
  bool FWriteArmed = false;        // the write watch is on; set while bytes wait that no batch holds
  bool FHeld = false;              // a send batch holds this connection's first bytes
  bool FReadParked = false;        // the read watch is off until the socket stops holding its reads
  Clock::time_point FLastProgress;  // when the socket last took bytes (or bytes started to wait)
};

/// The calling thread's send batch for the connections of one host. While
/// it is open, a connection whose queue was empty when the thread sent to it
/// is held instead of written; the batch writes the held connections when it
/// ends, when it is flushed, and whenever the bytes it queued pass 1 MiB.
/// Batches nest; only the outermost end writes. Each call concerns the
/// calling thread only.
class TNativeSendBatch {
 public:
  /// A batch holds back at most this many bytes before it writes them.
  static constexpr size_t kMaxHeldBytes = 1024 * 1024;

  static void Begin(const TNativeConnectionHost& host);
  static void End(const TNativeConnectionHost& host);
  static void Flush(const TNativeConnectionHost& host);

 private:
  friend class TNativeConnection;
  /// An open batch of host on the calling thread.
  static bool IsOpen(const TNativeConnectionHost& host);
  /// Holds connection until the batch writes.
  static void Hold(std::shared_ptr<TNativeConnection> connection);
  /// Counts bytes queued while open; writes everything past kMaxHeldBytes.
  static void Queued(const TNativeConnectionHost& host, size_t bytes);
};

}  // namespace hx
