// TLiveSender: the console's live screen while it is on. Frames of the
// screen come from the capture backend's stream on the GUI thread; an
// encoding thread finds the tiles that changed and encodes them
// (TLiveEncoder); the GUI thread sends the "@LIVE" frames to the server.
//
// Pacing: the server answers every "@LIVE" with "LIVE_OK". At most
// kMaxInFlight frames wait for their answer; meanwhile only the newest
// screen is kept, so a slow server or network makes the console send fewer
// frames that carry more, never a growing queue. A server that never answers
// (one that does not know the live screen) gets no more frames after the
// first ones; the sender says so, and the pictures go on. A late answer
// (a server that was only slow) starts the frames again.
//
// A frame the server refused may have left its map without some tiles: the
// next frame is then the whole screen again (a reset), at most one every
// kResetGap so that a server that refuses every screen is not flooded.
//
// Pictures: while the screen changes, the sender asks for a full picture
// ("PIC" and "@VPICT", sent by the window) at most every kPictureMaxGap and
// never more often than every kPictureMinGap, and once more when the screen
// has settled, so that peers that only know pictures, and students who join
// later, start from a recent one.
//
// Threads: construct, destroy and call everything on the GUI thread; the
// encoding thread only encodes and hands its result back to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LiveEncoder.h"
#include "LoopTimer.h"
#include "ScreenCapture.h"

namespace lmadmin {

class TLiveSender {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxInFlight = 2;
  static constexpr std::chrono::milliseconds kPictureMinGap{2000};
  static constexpr std::chrono::milliseconds kPictureMaxGap{5000};
  /// A screen that stayed this long after changing is settled.
  static constexpr std::chrono::milliseconds kSettled{500};
  /// No "LIVE_OK" for this long: the server does not take the live screen.
  static constexpr std::chrono::milliseconds kSilentServer{3000};
  /// Resets after refusals are at least this far apart.
  static constexpr std::chrono::milliseconds kResetGap{1000};

  struct TCallbacks {
    /// Sends one "@LIVE" payload to the server.
    std::function<void(std::vector<uint8_t> frame)> sendFrame;
    /// Sends the screen as a picture to all and to the server; the bytes
    /// of its payload.
    std::function<size_t(const hx::TBitmap24& screen)> sendPicture;
    /// The pointer's position in the screen's pixels; -1, -1 for none.
    std::function<std::pair<int32_t, int32_t>()> pointer;
    /// A line for the status bar (the rates, or why live frames stopped).
    std::function<void(const std::string& text)> status;
  };

  explicit TLiveSender(TCallbacks callbacks);
  /// Stops the encoding thread; sends nothing more.
  ~TLiveSender();
  TLiveSender(const TLiveSender&) = delete;
  TLiveSender& operator=(const TLiveSender&) = delete;

  /// A frame of the screen from the stream (the capture time is now).
  void Frame(const hx::TBitmap24& screen);
  /// "LIVE_OK" from the server: it took the frame of this sequence, or
  /// refused it (0: a frame it could not read).
  void Answered(uint32_t sequence, bool refused = false);
  /// Ends the live screen: the end frame and a last picture of the screen.
  void Finish();

  // ---- Observers -----------------------------------------------------------------------
  /// Frames with tiles sent per second and bytes sent per second (frames and
  /// pictures), over the last second.
  double FramesPerSecond() const { return FRate; }
  double BytesPerSecond() const { return FByteRate; }
  int64_t FramesSent() const { return FFramesSent; }
  int64_t PicturesSent() const { return FPicturesSent; }
  /// Whole screens sent again after a refusal.
  int64_t ResetsSent() const { return FResetsSent; }
  bool ServerSilent() const { return FServerSilent; }

  /// Microseconds of the steady clock (shared by the processes of a
  /// machine), as the frames carry them.
  static uint64_t NowMicros();

 private:
  struct TJob {
    std::optional<hx::TBitmap24> screen;  // none: refresh only
    int32_t pointerX = -1, pointerY = -1;
    uint64_t captureMicros = 0;
    bool reset = false;  // every tile, a new screen for the server
  };
  void Worker();
  void StartJob(TJob job);
  void JobDone(TLiveEncoder::TOutput output);
  void Tick();
  void TakeNext();
  void SendPictureNow();

  TCallbacks FCallbacks;
  hx::TLoopTimer FTimer;
  /// Lets a result posted by the worker find out whether the sender is gone.
  std::shared_ptr<TLiveSender*> FSelf;

  // GUI thread.
  bool FBusy = false;          // a job is on the encoding thread
  std::optional<hx::TBitmap24> FPending;  // the newest screen not yet given to it
  uint64_t FPendingMicros = 0;
  hx::TBitmap24 FLatest;       // the newest screen given to it, for pictures
  int FInFlight = 0;
  std::deque<uint32_t> FAwaited;  // the sequences sent and not yet answered
  Clock::time_point FLastAnswer;
  bool FServerSilent = false;
  bool FChangedSincePicture = false;
  Clock::time_point FLastChange;
  Clock::time_point FLastPicture;
  Clock::time_point FLastRefresh;
  std::pair<int32_t, int32_t> FPointer{-1, -1};
  bool FFinished = false;
  bool FResetWanted = false;   // a frame was refused: the next one is a reset
  Clock::time_point FLastReset;
  int64_t FResetsSent = 0;
  // The rates: what was sent in the current second.
  Clock::time_point FRateStart;
  int FFramesThisSecond = 0;
  int64_t FBytesThisSecond = 0;
  double FRate = 0;
  double FByteRate = 0;
  int64_t FFramesSent = 0;
  int64_t FPicturesSent = 0;

  // The encoding thread and what it shares with the GUI thread.
  std::mutex FLock;
  std::condition_variable FWake;
  std::optional<TJob> FJob;  // guarded by FLock
  bool FStop = false;        // guarded by FLock
  TLiveEncoder FEncoder;     // the encoding thread's (and Finish's, once it stopped)
  std::thread FThread;
};

}  // namespace lmadmin
