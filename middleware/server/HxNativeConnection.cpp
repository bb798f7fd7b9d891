#include "HxNativeConnection.h"

#include <errno.h>

#include <cassert>
#include <utility>
#include <vector>

#include "HxUserBase.h"

namespace hx {

namespace {

// The calling thread's open send batch: the host whose connections it
// batches, the connections whose first bytes it holds back, and how many
// bytes it queued while open.
struct TSendBatchState {
  const TNativeConnectionHost* host = nullptr;
  int depth = 0;
  size_t queuedBytes = 0;
  std::vector<std::shared_ptr<TNativeConnection>> held;
};
thread_local TSendBatchState tBatch;

}  // namespace

// ---- The send batch ---------------------------------------------------------------

void TNativeSendBatch::Begin(const TNativeConnectionHost& host) {
  if (tBatch.depth++ == 0) tBatch.host = &host;
}

void TNativeSendBatch::End(const TNativeConnectionHost& host) {
  if (tBatch.depth == 0) return;
  if (tBatch.depth == 1) {
    Flush(host);
    tBatch.host = nullptr;
  }
  --tBatch.depth;
}

void TNativeSendBatch::Flush(const TNativeConnectionHost& host) {
  if (!IsOpen(host)) return;
  std::vector<std::shared_ptr<TNativeConnection>> held;
  held.swap(tBatch.held);
  tBatch.queuedBytes = 0;
  for (const std::shared_ptr<TNativeConnection>& connection : held) connection->BatchReleased();
}

bool TNativeSendBatch::IsOpen(const TNativeConnectionHost& host) { return tBatch.depth > 0 && tBatch.host == &host; }

void TNativeSendBatch::Hold(std::shared_ptr<TNativeConnection> connection) {
  tBatch.held.push_back(std::move(connection));
}

void TNativeSendBatch::Queued(const TNativeConnectionHost& host, size_t bytes) {
  tBatch.queuedBytes += bytes;
  if (tBatch.queuedBytes > kMaxHeldBytes) Flush(host);
}

// ---- The connection ---------------------------------------------------------------

TNativeConnection::TNativeConnection(std::unique_ptr<TConnectionSocket> socket, std::string address,
                                     TNativeConnectionHost& host, MainLoop* loop, std::string limitKey,
                                     std::string localAddress)
    : FSocket(std::move(socket)),
      FAddress(std::move(address)),
      FLimitKey(limitKey.empty() ? FAddress : std::move(limitKey)),
      FLocalAddress(std::move(localAddress)),
      FAccepted(Clock::now()),
      FHost(host),
      FLoop(loop) {
  assert(FSocket);
}

TNativeConnection::~TNativeConnection() = default;

std::shared_ptr<ThxUser> TNativeConnection::User() {
  std::lock_guard<std::mutex> lock(FSlotLock);
  return FSlot;
}

void TNativeConnection::SetUser(std::shared_ptr<ThxUser> user) {
  std::lock_guard<std::mutex> lock(FSlotLock);
  FSlot = std::move(user);
}

std::shared_ptr<ThxUser> TNativeConnection::TakeUser() {
  std::lock_guard<std::mutex> lock(FSlotLock);
  return std::move(FSlot);
}

void TNativeConnection::Start() {
  assert(IsMainThread());
  if (FClosed || FLoop == nullptr) return;
  std::weak_ptr<TNativeConnection> weak = weak_from_this();
  FWatch = FLoop->Watch(FSocket->Descriptor(), weRead, [weak](int, unsigned events) {
    if (std::shared_ptr<TNativeConnection> connection = weak.lock()) connection->HandleEvents(events);
  });
  // A close from another thread may have come between the check and the
  // watch; it found no watch to end, so end it here.
  if (FClosed) {
    FLoop->Unwatch(FWatch);
    return;
  }
  // Bytes queued before the watch existed (a reply from the accept-time
  // log-in) wait for the socket like any others.
  std::lock_guard<std::mutex> lock(FLock);
  if (FWriteArmed) FLoop->EnableWrite(FWatch, true);
}

void TNativeConnection::HandleEvents(unsigned events) {
  assert(IsMainThread());
  if (FClosed) return;
  if (events & weError) {
    // Client error: close the connection; nothing is raised.
    Close();
    return;
  }
  if (events & (weWrite | weHangUp)) {
    OnWritable();
    if (FClosed) return;
  }
  if (!(events & (weRead | weHangUp)) || !FReadArmed) return;
  std::shared_ptr<ThxUser> user = User();
  if (!user) return;
  // The read step switches the watch back on when it is done.
  FReadArmed = false;
  FLoop->EnableRead(FWatch, false);
  FHost.QueueRead(shared_from_this(), user);
}

// ---- Sending ----------------------------------------------------------------------

bool TNativeConnection::Send(TSharedPacket packet) {
  if (FClosed) return false;
  if (!packet || packet->empty()) return true;
  const uint64_t bound = FHost.PendingBound();
  const bool batching = TNativeSendBatch::IsOpen(FHost);
  const size_t size = packet->size();
  size_t pending = 0;
  bool withinBound = true;
  bool hold = false;
  TOutgoingQueue::TFlush result = TOutgoingQueue::TFlush::Drained;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FClosed) return false;
    pending = WaitingLocked() + size;
    withinBound = bound == 0 || pending <= bound;
    if (withinBound) {
      const bool wasEmpty = FQueue.Empty();
      const bool wasIdle = wasEmpty && FSocket->Unsent() == 0;
      FQueue.Push(std::move(packet));
      // With bytes already waiting, whoever waits for the socket (the write
      // watch, or the batch holding the connection) writes these too; an
      // empty queue is written at once on this thread (a voice block leaves
      // without a hop to the loop), or when this thread's batch ends.
      if (wasEmpty) {
        // The stall clock runs from when bytes started to wait: the socket's
        // own bytes may have waited before these.
        if (wasIdle) FLastProgress = Clock::now();
        if (!batching) {
          result = FlushLocked();
        } else if (!FHeld) {
          FHeld = true;
          hold = true;
        }
      }
    }
  }
  if (!withinBound) {
    Cut(pending, "more than " + std::to_string(bound) + " bytes waiting to be written");
    return false;
  }
  if (hold) TNativeSendBatch::Hold(shared_from_this());
  if (result == TOutgoingQueue::TFlush::Failed) {
    // A broken connection: it is closed as a client error would close it.
    CloseOnMainThread();
    return false;
  }
  if (batching) TNativeSendBatch::Queued(FHost, size);
  return true;
}

void TNativeConnection::NoteProgressLocked(size_t queued, uint64_t written) {
  if (FQueue.Pending() != queued || FSocket->Written() != written) FLastProgress = Clock::now();
}

TOutgoingQueue::TFlush TNativeConnection::FlushLocked() {
  const size_t before = FQueue.Pending();
  const uint64_t written = FSocket->Written();
  TOutgoingQueue::TFlush result =
      FQueue.Flush(FHost.PieceSize(), [this](const iovec* buffers, int count) { return FSocket->Write(buffers, count); });
  // An encrypting transport's own bytes (a handshake's answer) go out even
  // when nothing is queued that would carry them.
  if (result == TOutgoingQueue::TFlush::Drained && FSocket->Unsent() > 0 && FSocket->Write(nullptr, 0) < 0 &&
      errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    result = TOutgoingQueue::TFlush::Failed;
  NoteProgressLocked(before, written);
  // The watch is on while the descriptor's readiness would let bytes out:
  // not while a transport waits for its peer's handshake instead.
  const bool wantWrite = result != TOutgoingQueue::TFlush::Failed &&
                         (FSocket->Unsent() > 0 || (result == TOutgoingQueue::TFlush::Blocked && FSocket->CanWrite()));
  if (wantWrite != FWriteArmed) {
    FWriteArmed = wantWrite;
    if (FLoop && FWatch != 0) FLoop->EnableWrite(FWatch, wantWrite);
  }
  // A parked read goes on once the socket reads again.
  if (FReadParked && !FSocket->ReadHeld() && result != TOutgoingQueue::TFlush::Failed) {
    FReadParked = false;
    RearmRead();
  }
  return result;
}

void TNativeConnection::BatchReleased() {
  TOutgoingQueue::TFlush result;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FHeld = false;
    if (FClosed) return;
    result = FlushLocked();
  }
  if (result == TOutgoingQueue::TFlush::Failed) CloseOnMainThread();
}

void TNativeConnection::OnWritable() {
  assert(IsMainThread());
  TOutgoingQueue::TFlush result;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FClosed) return;
    result = FlushLocked();
  }
  if (result == TOutgoingQueue::TFlush::Failed) Close();
}

bool TNativeConnection::IsEncrypted() {
  std::lock_guard<std::mutex> lock(FLock);
  return !FClosed && FSocket->Encrypted();
}

size_t TNativeConnection::Stalled(Clock::time_point now, std::chrono::seconds limit) {
  std::lock_guard<std::mutex> lock(FLock);
  const size_t waiting = WaitingLocked();
  if (waiting == 0 || now - FLastProgress < limit) return 0;
  return waiting;
}

// ---- Receiving --------------------------------------------------------------------

void TNativeConnection::ReadStep(const std::shared_ptr<ThxUser>& user) {
  // One step at a time: the watch stays off, and no next step is queued,
  // until this one is done.
  [[maybe_unused]] const bool overlapping = FReading.exchange(true);
  assert(!overlapping);
  enum class TNext { Nothing, Rearm, Park, Queue, Close, Refuse } next = TNext::Nothing;
  std::string refusal;
  if (!user->IsClosed() && !FClosed) {
    uint8_t buffer[kReadChunk];
    while (true) {
      ssize_t n;
      int error = 0;
      bool buffered = false;
      bool filled = false;
      bool held = false;
      TOutgoingQueue::TFlush flushed = TOutgoingQueue::TFlush::Drained;
      {
        std::lock_guard<std::mutex> lock(FLock);
        const bool idle = FQueue.Empty() && FSocket->Unsent() == 0;
        const uint64_t written = FSocket->Written();
        n = FSocket->Read(buffer, sizeof buffer);
        if (n < 0) error = errno;
        if (error == ECONNREFUSED) refusal = FSocket->Refusal();
        held = n < 0 && (error == EAGAIN || error == EWOULDBLOCK) && FSocket->ReadHeld();
        // Reading may have made bytes of the socket's own that wait now (the
        // stall clock starts), or written some that waited.
        if (idle && FSocket->Unsent() > 0) {
          FLastProgress = Clock::now();
        } else {
          NoteProgressLocked(FQueue.Pending(), written);
        }
        buffered = n > 0 && FSocket->Buffered() > 0;
        filled = static_cast<size_t>(n) == kReadChunk || (n > 0 && FSocket->ReadFilled());
        // An encrypting transport may have an answer for its peer's
        // handshake that the socket did not take, or may just have become
        // able to write what waited for the handshake: either goes now, as
        // the write watch is off while a transport waits for its peer. A
        // batch that holds the connection writes it itself.
        if (!FClosed && (FSocket->Unsent() > 0 || (!FQueue.Empty() && !FWriteArmed && !FHeld && FSocket->CanWrite())))
          flushed = FlushLocked();
      }
      if (flushed == TOutgoingQueue::TFlush::Failed) {
        next = TNext::Close;
      } else if (n > 0) {
        user->DataReceived(buffer, n);
        // Bytes the transport decrypted beyond this chunk are handed over
        // now: no readiness report would come for them.
        if (buffered && !FClosed && !user->IsClosed()) continue;
        // A full chunk means more is probably waiting (a picture arriving):
        // on a worker the next step goes straight behind this one instead of
        // through the loop, so a large packet does not pay a hop to the main
        // thread per chunk. Each step still receives one chunk only.
        next = filled && !IsMainThread() && !FClosed && !user->IsClosed()
                   ? TNext::Queue
                   : TNext::Rearm;
      } else if (held) {
        next = TNext::Park;
      } else if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
        next = TNext::Rearm;
      } else if (n < 0 && error == ECONNREFUSED && !refusal.empty()) {
        next = TNext::Refuse;
      } else {
        // The peer closed (0) or the connection failed: the close is noticed
        // on the main thread, like every end that the peer causes.
        next = TNext::Close;
      }
      break;
    }
  }
  FReading = false;
  switch (next) {
    case TNext::Nothing:
      break;
    case TNext::Queue:
      if (FHost.QueueRead(shared_from_this(), user)) break;
      RearmRead();
      break;
    case TNext::Rearm:
      RearmRead();
      break;
    case TNext::Park: {
      // The watch stays off until a write lets the socket read again
      // (FlushLocked); unless that already happened since the read.
      bool rearm = false;
      {
        std::lock_guard<std::mutex> lock(FLock);
        if (!FClosed) {
          rearm = !FSocket->ReadHeld();
          FReadParked = !rearm;
        }
      }
      if (rearm) RearmRead();
      break;
    }
    case TNext::Close:
      CloseOnMainThread();
      break;
    case TNext::Refuse:
      Refuse(refusal);
      break;
  }
}

void TNativeConnection::RearmRead() {
  if (FClosed) return;
  FReadArmed = true;
  if (FLoop && FWatch != 0) FLoop->EnableRead(FWatch, true);
}

// ---- Closing ----------------------------------------------------------------------

void TNativeConnection::Close() {
  if (FClosed.exchange(true)) return;
  if (FLoop && FWatch != 0) FLoop->Unwatch(FWatch);
  // Ends the peer's side at once; the descriptor itself is closed with the
  // connection object. What was still queued for it is dropped.
  {
    std::lock_guard<std::mutex> lock(FLock);
    FSocket->Shutdown();
    FQueue.Clear();
    FWriteArmed = false;
  }
  FHost.Closed(shared_from_this());
}

void TNativeConnection::CloseOnMainThread() {
  if (IsMainThread()) {
    Close();
    return;
  }
  std::shared_ptr<TNativeConnection> self = shared_from_this();
  PostToMainThread([self] { self->Close(); });
}

void TNativeConnection::Refuse(const std::string& reason) {
  std::shared_ptr<TNativeConnection> self = shared_from_this();
  auto refuse = [self, reason] {
    if (self->FClosed) return;
    self->FHost.Refused(*self, reason);
    self->Close();
  };
  if (IsMainThread()) {
    refuse();
  } else {
    PostToMainThread(refuse);
  }
}

void TNativeConnection::Cut(size_t pending, const std::string& reason) {
  if (FClosed) return;
  FHost.ReportSlow(*this, pending, reason);
  CloseOnMainThread();
}

}  // namespace hx
