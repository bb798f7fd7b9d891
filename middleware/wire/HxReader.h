// Readers cut the byte stream of one connection into packets. TByteReader
// handles the length-prefixed packets of every Halvex connection; the server's
// readers for unframed streams derive from the same base.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "HxStream.h"

namespace hx {

/// Progress of the packet being collected: aCur bytes of aTotal (its PacketLength).
using THxOnProgress = std::function<void(int64_t aCur, int64_t aTotal)>;
/// One complete packet, positioned at offset 0. The handler may take the buffer
/// (std::move it out); it then owns it, and the reader starts a new one.
using THxOnPacket = std::function<void(void* owner, std::unique_ptr<TgStream>& packet)>;

/// The abstract reader of one connection's incoming bytes.
///
/// Locking: Feed holds FLock (re-entrant) for its whole run, so one thread at a
/// time consumes a connection's bytes, and OnPacket and OnProgress run with it
/// held. Failed is atomic: Close may be called from any thread, including from
/// inside OnPacket, without the lock.
class ThxVirtualReader {
 public:
  ThxVirtualReader() = default;
  ThxVirtualReader(const ThxVirtualReader&) = delete;
  ThxVirtualReader& operator=(const ThxVirtualReader&) = delete;
  /// Marks the reader failed and frees the packet being collected.
  virtual ~ThxVirtualReader();

  /// Hands received bytes to the reader. Returns false only from the call in
  /// which the reader broke. Safe to call from any thread.
  virtual bool Feed(const uint8_t* data, int64_t count) = 0;
  /// Sets the object handed to OnPacket (the server's user object, or the
  /// client engine). Call before the first Feed.
  virtual void SetOwner(void* owner);
  void* Owner() const { return FOwner; }

  /// The reader ignores all further bytes. Safe from any thread.
  void Close() { FFailed.store(true); }
  bool Failed() const { return FFailed.load(); }
  /// True while Feed runs.
  bool Busy() const { return FBusy.load(); }

  /// Largest accepted PacketLength; 0 means no limit. Applies to every length
  /// field completed after it is set. Safe from any thread.
  int64_t Maximum() const { return FMaximum.load(); }
  void SetMaximum(int64_t maximum) { FMaximum.store(maximum < 0 ? 0 : maximum); }

  /// Why the reader broke ("Halvex: ... (Feed)"); empty while it has not, and
  /// when it was only closed. Safe from any thread.
  std::string FailReason();
  /// Bytes held for the packet being collected (its allocated buffer). Safe
  /// from any thread.
  int64_t BufferCapacity();

  THxOnPacket OnPacket;
  THxOnProgress OnProgress;

 protected:
  /// The frame every Feed shares: bytes fed to a failed reader, or none, are
  /// ignored (true); otherwise consume() runs under FLock with the busy flag
  /// set and gives Feed's result (false: it broke the reader). An exception
  /// from it fails the reader and makes Feed return false (whatever went
  /// wrong, the stream position is lost: the reader cannot resync).
  template <typename Consume>
  bool GuardedFeed(const uint8_t* data, int64_t count, Consume&& consume) {
    if (FFailed.load() || count < 1 || data == nullptr) return true;
    std::lock_guard<std::recursive_mutex> lock(FLock);
    if (FFailed.load()) return true;
    const bool outerBusy = FBusy.exchange(true);
    bool result;
    try {
      result = consume();
    } catch (const std::exception& e) {
      FailWith(std::string("Halvex: Packet could not be handled: ") + e.what() + " (Feed)");
      result = false;
    } catch (...) {
      FailWith("Halvex: Packet could not be handled (Feed)");
      result = false;
    }
    FBusy.store(outerBusy);
    return result;
  }
  /// Marks the reader failed and drops what was being collected.
  virtual void Fail();
  /// Keeps the reason (the first one given), then Fail(). Call with FLock held.
  void FailWith(const std::string& reason);
  /// Hands the collected buffer to OnPacket (positioned at 0) and starts a new
  /// one. The state is reset before the handler runs, so that a handler which
  /// feeds this reader again (same thread, re-entrant lock) finds it between
  /// packets. Returns the buffer if the handler left it.
  std::unique_ptr<TgStream> HandOver();

  std::recursive_mutex FLock;
  std::atomic<bool> FBusy{false};
  std::atomic<bool> FFailed{false};
  void* FOwner = nullptr;
  /// 0 between packets, else the PacketLength of the packet being collected.
  int64_t FExpectedLength = 0;
  /// The packet being collected, its length field included.
  std::unique_ptr<TgStream> FBuffer = std::make_unique<TgStream>();
  std::atomic<int64_t> FMaximum{0};
  std::string FFailReason;  // guarded by FLock
};

/// Cuts length-prefixed packets: a uint32 PacketLength (the whole packet,
/// itself included) followed by the rest of the packet. A length below 4 (too
/// short to hold its own field, or negative as int32) or above the maximum
/// breaks the reader before anything is allocated for it.
///
/// Memory follows the bytes that arrive, never the length field alone: the
/// buffer starts at most kInitialReserve bytes large and doubles as the bytes
/// come, up to the announced length, so a peer that announces 2 GiB and
/// sends a few bytes costs no more than kInitialReserve.
class TByteReader : public ThxVirtualReader {
 public:
  /// The buffer reserved for a packet when its length field is complete (or
  /// the packet's length when it is smaller): a voice block or a message fits
  /// at once; a screen picture grows to its size in a few doublings.
  static constexpr int64_t kInitialReserve = 64 * 1024;

  explicit TByteReader(int64_t maximum = 0) { SetMaximum(maximum); }

  bool Feed(const uint8_t* data, int64_t count) override;

 private:
  void Append(const uint8_t* data, int64_t count);
  void Deliver();
};

}  // namespace hx
