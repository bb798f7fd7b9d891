// TConnectionSocket: the byte operations a server connection performs on its
// socket (gathered write, read, shutdown, close), behind one narrow interface,
// and TPosixSocket, the accepted non-blocking TCP socket that implements it.
//
// The connection (HxNativeConnection.h) is the only user of its socket and
// calls every operation under its one lock, so an implementation needs no
// lock of its own, even one whose two directions share state.
//
// This is where an encrypting transport goes (HxTlsTransport.h): it
// implements this interface around the accepted socket, so the outgoing queue
// above it hands it plain packet bytes and the packet reader above it gets
// plain bytes back. Write encrypts what the queue offers and writes the
// ciphertext to the inner socket; Read reads ciphertext from it and returns
// what decrypts (handshake records it must answer are written from within
// Read). Such a transport keeps one rule of Write: it reports bytes as taken
// only once their ciphertext has gone to the inner socket whole; until then it
// answers EAGAIN, and the queue offers the same bytes again, in the same
// order, when the descriptor is writable. The queue then stays non-empty
// while ciphertext waits, which keeps the write watch on and the stall clock
// running.
//
// A few questions let the connection drive such a transport without knowing
// what it is (a plain socket answers them with the defaults): bytes of its
// own still to write (Unsent: a handshake's answer must reach the peer even
// when nothing is queued, so the connection pushes them and keeps the write
// watch on for them); whether Write can take anything at all (CanWrite: not
// before the handshake is done, and then the write watch stays off, since a
// writable descriptor would not help; the connection writes again after the
// next read); plain bytes already decrypted that the next Read returns without
// the descriptor (Buffered: the read step hands them over at once, since no
// readiness report would come for them); whether the session is encrypted;
// and why the peer was refused.
//
// Such a transport also makes records of its own while it reads (answers to a
// key update, alerts), which no queued byte accounts for. A peer that asks for
// them and never reads must not grow them without end: the transport counts
// them (OwnUnsent), the connection counts them in its pending bound and its
// stall check, and while more than a small amount of them waits the transport
// stops taking bytes from the descriptor (ReadHeld) until the peer reads; the
// connection then leaves its read watch off until the socket has taken them.
// Written lets the connection see that the socket took some of them, which
// its queue cannot show.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace hx {

/// One connection's socket. Not thread-safe: the connection calls it under
/// its lock. Destroying it closes the descriptor.
class TConnectionSocket {
 public:
  virtual ~TConnectionSocket() = default;

  /// The descriptor the message loop watches for readiness.
  virtual int Descriptor() const = 0;
  /// A gathered write that never waits and never raises SIGPIPE: the bytes
  /// taken, or -1 with errno set (EAGAIN/EWOULDBLOCK: nothing taken now).
  /// With count 0 it only writes what the socket holds of its own (Unsent).
  virtual ssize_t Write(const iovec* buffers, int count) = 0;
  /// Receives up to size bytes without waiting: the count, 0 when the peer
  /// closed, or -1 with errno set (EAGAIN/EWOULDBLOCK: nothing there now;
  /// ECONNREFUSED: the peer is refused, Refusal says why).
  virtual ssize_t Read(uint8_t* buffer, size_t size) = 0;
  /// Ends both directions at once; the descriptor stays open until the
  /// socket is destroyed, so a late call never reaches a reused descriptor.
  virtual void Shutdown() = 0;

  /// Bytes of its own waiting for the descriptor that Write has not yet
  /// reported taken (an encrypting transport's ciphertext, its handshake
  /// records included).
  virtual size_t Unsent() const { return 0; }
  /// The part of Unsent that no byte offered by the queue accounts for: the
  /// transport's own records, such as answers to what its peer sent.
  virtual size_t OwnUnsent() const { return 0; }
  /// How many bytes of its own (Unsent) the descriptor has taken so far: a
  /// count that grows whenever some of them go out.
  virtual uint64_t Written() const { return 0; }
  /// Read takes nothing from the descriptor (it answers EAGAIN) until more
  /// of OwnUnsent has gone out.
  virtual bool ReadHeld() const { return false; }
  /// Whether Write can take bytes at all now; false while an encrypting
  /// transport waits for its peer (the first bytes, the handshake).
  virtual bool CanWrite() const { return true; }
  /// Received bytes the next Read returns without reading the descriptor.
  virtual size_t Buffered() const { return 0; }
  /// The last Read took as many bytes from the descriptor as it could hold,
  /// though it returned fewer (an encrypting transport returns the plain
  /// bytes of a full chunk of ciphertext): more is probably waiting.
  virtual bool ReadFilled() const { return false; }
  /// The connection is encrypted: its handshake is done.
  virtual bool Encrypted() const { return false; }
  /// Why the peer was refused (Read failed with ECONNREFUSED); empty
  /// otherwise.
  virtual std::string Refusal() const { return std::string(); }
};

/// An accepted TCP socket in non-blocking mode; owns its descriptor.
class TPosixSocket final : public TConnectionSocket {
 public:
  explicit TPosixSocket(int fd) : FFd(fd) {}
  ~TPosixSocket() override;
  TPosixSocket(const TPosixSocket&) = delete;
  TPosixSocket& operator=(const TPosixSocket&) = delete;

  int Descriptor() const override { return FFd; }
  ssize_t Write(const iovec* buffers, int count) override;
  ssize_t Read(uint8_t* buffer, size_t size) override;
  void Shutdown() override;

 private:
  const int FFd;
};

}  // namespace hx
