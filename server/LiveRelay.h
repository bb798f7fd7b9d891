// TLiveRelay: the server's side of the live screen. It keeps the teacher's
// current screen as a map of encoded tiles, each with the version at which
// it last changed, and for every student that asked for the live screen the
// version of each tile that student holds.
//
// Pacing: a student has at most one update on its way. When it draws an
// update it answers "@LIVEACK"; only then does it get the next one, made of
// every tile that changed since what it holds, each in its newest form. So a
// slow student (a slow network or a slow machine) gets fewer updates that
// carry more, its queue never holds more than one of them (at most
// kLiveUpdateBudget bytes of tiles), and a fast student never waits for a
// slow one. A student that joins during the live screen gets the whole
// screen at once (in parts of the budget when it is large). Receivers that
// hold the same tiles get the very same update, built once.
//
// Start-overs: "@LIVEACK" 0 asks for the whole screen again (a student that
// lost its canvas). One is honoured at once when the receiver was last sent
// the whole screen at least kRestartInterval ago; one that comes sooner is
// deferred, never dropped, and honoured when its time is up: by the next
// frame or acknowledgement, or by Tick, which the owner calls a few times a
// second, since a still screen sends no frames. Until then the receiver gets
// nothing else (the whole screen follows). So one student cannot pull the
// whole screen more than once a second; apart from a start-over, nothing is
// sent that the receiver already holds.
//
// Receivers are known by their object's control block, held weakly: a new
// object at the address of one that has gone is a new receiver, never the
// heir of the old one's state.
//
// Moves: the map keeps every tile the teacher sends, those a frame's move
// explains too (with the mark taken off), so it is always the complete
// screen, and the server never decodes a tile. A receiver that holds
// exactly the version before the newest frame, and that frame carries a
// move, gets the move and only the tiles the move does not explain; any
// other receiver gets whole tiles as above, so one that lags converges to
// the same screen. The frame's patches (the parts of tiles the move does not
// bring) go only with its move; the map holds those tiles whole.
//
// Threads: every call is safe from any thread (the teacher's frames come on
// the teacher's worker, the acknowledgements on each student's). One lock
// guards the map and the receivers; the send callback is called after it is
// left, on the calling thread, and must not wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LiveScreen.h"

namespace lumora {

/// The most the server keeps of one live screen's tiles; a frame that would
/// make the map larger is refused (a 3840 x 2160 screen of noise kept without
/// loss is about 25 MB).
constexpr size_t kMaxLiveMapBytes = 64u * 1024 * 1024;

/// One update for one or more receivers: the "LIVE" payload and its sequence
/// (the map's version). The sender may keep what it builds from the payload
/// in packet, once (under once), for every receiver of the same update.
struct TLiveUpdate {
  std::vector<uint8_t> payload;
  uint32_t sequence = 0;
  size_t tiles = 0;
  std::once_flag once;
  std::shared_ptr<const void> packet;
};

class TLiveRelay {
 public:
  using Clock = std::chrono::steady_clock;
  /// The least time between two start-overs of one receiver.
  static constexpr std::chrono::seconds kRestartInterval{1};

  /// A receiver, as the application knows it (the server's user); held
  /// weakly.
  using TReceiver = std::shared_ptr<void>;
  using TSend = std::function<void(const TReceiver& receiver, const std::shared_ptr<TLiveUpdate>& update)>;

  explicit TLiveRelay(TSend send, size_t updateBudget = kLiveUpdateBudget, size_t maxMapBytes = kMaxLiveMapBytes);
  TLiveRelay(const TLiveRelay&) = delete;
  TLiveRelay& operator=(const TLiveRelay&) = delete;

  struct TTaken {
    bool ok = false;
    /// Why the frame was refused.
    std::string problem;
    /// The teacher's sequence of the frame.
    uint32_t sequence = 0;
  };
  /// The teacher's "@LIVE": a reset frame starts a new screen, a frame
  /// changes tiles and the pointer of the running one, an end frame ends it.
  /// Each receiver that waits for nothing gets what changed.
  TTaken TeacherFrame(const uint8_t* data, size_t size, Clock::time_point now = Clock::now());
  /// Ends the live screen (the teacher ended it or left): the receivers that
  /// saw it are told, and the map is let go.
  void End();
  /// "@LIVEACK" of receiver at now: it has drawn the update of this
  /// sequence; 0 asks for the whole screen (a start-over). The first one
  /// subscribes the receiver.
  void Ack(const TReceiver& receiver, uint32_t sequence, Clock::time_point now = Clock::now());
  /// Honours the deferred start-overs whose time is up at now.
  void Tick(Clock::time_point now = Clock::now());
  /// The receiver left; its state goes.
  void Leave(const TReceiver& receiver);
  /// Forgets the live screen and every receiver, telling nobody (the server
  /// stopped: every connection has ended).
  void Clear();

  // ---- Observers (tests, logs) --------------------------------------------------------
  bool Live() const;
  uint32_t Version() const;
  size_t MapBytes() const;
  size_t ReceiverCount() const;
  /// Updates built so far (one for all receivers that got the same).
  uint64_t UpdatesBuilt() const;
  /// Updates sent so far, counted per receiver.
  uint64_t UpdatesSent() const;
  /// Of those, the ones that carried a move.
  uint64_t MovesSent() const;
  /// Start-overs honoured, and those that came too soon and were deferred.
  uint64_t RestartsHonoured() const;
  uint64_t RestartsDeferred() const;

 private:
  struct TTile {
    uint32_t version = 0;  // 0: not known yet
    std::shared_ptr<const std::vector<uint8_t>> record;
    bool explained = false;  // by the move of its version's frame
  };
  struct TReceiverState {
    std::weak_ptr<void> who;
    uint32_t session = 0;  // the screen whose tiles it holds; 0: none
    std::vector<uint32_t> have;
    uint32_t pointerVersion = 0;
    bool waiting = false;
    uint32_t awaited = 0;
    /// The map version it holds every tile of once it has drawn what was
    /// sent to it; 0 when it holds only part of one.
    uint32_t complete = 0;
    /// It asked for the whole screen again and has not got it yet.
    bool restartWanted = false;
    /// When it was last sent the whole screen.
    std::optional<Clock::time_point> restarted;
  };
  enum class TUpdateKind : uint32_t { Tiles = 0xFFFFFFFE, Reset = 0xFFFFFFFF, Move = 0xFFFFFFFD };
  using TSends = std::vector<std::pair<TReceiver, std::shared_ptr<TLiveUpdate>>>;

  /// What receiver r should get at now, if anything; marks it as waiting.
  /// FLock is held.
  void Decide(TReceiverState& r, TSends& sends, Clock::time_point now);
  std::shared_ptr<TLiveUpdate> Build(TUpdateKind kind, const std::vector<uint32_t>& indexes);
  void Deliver(TSends& sends);
  /// A copy of one of the fields below, read under FLock (the observers).
  template <typename T>
  T Locked(const T& field) const {
    std::lock_guard<std::mutex> lock(FLock);
    return field;
  }

  const TSend FSend;
  const size_t FBudget;
  const size_t FMaxMapBytes;

  mutable std::mutex FLock;  // guards everything below
  bool FLive = false;
  uint32_t FSession = 0;
  TLiveHeader FShape;  // width, height, tile side, pointer, capture time
  uint32_t FVersion = 0;
  uint32_t FPointerVersion = 0;
  /// The newest frame's move, when it had one (its version is FVersion),
  /// and its patches (records as they came), sent only with the move.
  std::optional<TLiveMove> FMove;
  std::vector<std::vector<uint8_t>> FPatches;
  size_t FPatchBytes = 0;
  std::vector<TTile> FTiles;
  size_t FMapBytes = 0;
  std::map<std::weak_ptr<void>, TReceiverState, std::owner_less<std::weak_ptr<void>>> FReceivers;
  // Updates built for the current version, shared by receivers that hold the
  // same tiles: the key is the tile indexes and the kind of update.
  uint32_t FCacheVersion = 0;
  std::vector<std::pair<std::vector<uint32_t>, std::shared_ptr<TLiveUpdate>>> FCache;
  uint64_t FBuilt = 0;
  uint64_t FSent = 0;
  uint64_t FMovesSent = 0;
  uint64_t FRestartsHonoured = 0;
  uint64_t FRestartsDeferred = 0;
};

}  // namespace lumora
