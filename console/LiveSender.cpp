#include "LiveSender.h"

#include <cstdio>

#include "MainLoop.h"

namespace lmadmin {

namespace {

// The sender's timer: pointer moves on a still screen, lossless refreshes,
// pictures, the rates and a silent server are looked at this often.
constexpr std::chrono::milliseconds kTick{50};
constexpr std::chrono::milliseconds kRefreshEvery{250};

std::string RateText(double frames, double bytes) {
  char text[96];
  std::snprintf(text, sizeof text, "Live: %.0f fps, %.1f Mbit/s", frames, bytes * 8 / 1e6);
  return text;
}

}  // namespace

uint64_t TLiveSender::NowMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

TLiveSender::TLiveSender(TCallbacks callbacks)
    : FCallbacks(std::move(callbacks)),
      FSelf(std::make_shared<TLiveSender*>(this)),
      FEncoder(static_cast<uint32_t>(NowMicros() & 0x7FFFFFFF) | 1) {
  const Clock::time_point now = Clock::now();
  FLastAnswer = FLastChange = FLastRefresh = FRateStart = now;
  FLastPicture = now - kPictureMaxGap;  // the first change may be pictured at once
  FThread = std::thread([this] { Worker(); });
  FTimer.SetInterval(kTick);
  FTimer.OnTimer = [this](hx::TLoopTimer*) { Tick(); };
  FTimer.SetEnabled(true);
}

TLiveSender::~TLiveSender() {
  FTimer.SetEnabled(false);
  *FSelf = nullptr;  // results still posted find nobody
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStop = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
}

// ---- Frames in --------------------------------------------------------------------------------

void TLiveSender::Frame(const hx::TBitmap24& screen) {
  if (FFinished) return;
  // Only the newest screen waits; an older one it replaces is never sent.
  FPending = screen;
  FPendingMicros = NowMicros();
  TakeNext();
}

void TLiveSender::TakeNext() {
  if (FBusy || FFinished || FServerSilent || FInFlight >= kMaxInFlight) return;
  const Clock::time_point now = Clock::now();
  const bool reset = FResetWanted && now - FLastReset >= kResetGap && (FPending || FLatest.Width > 0);
  if (!FPending && !reset) return;
  TJob job;
  if (FPending) {
    FLatest = std::move(*FPending);
    FPending.reset();
    job.captureMicros = FPendingMicros;
  } else {
    job.captureMicros = NowMicros();  // the still screen, again
  }
  job.screen = FLatest;
  if (reset) {
    job.reset = true;
    FResetWanted = false;
    FLastReset = now;
    ++FResetsSent;
  }
  FPointer = FCallbacks.pointer ? FCallbacks.pointer() : std::make_pair(-1, -1);
  job.pointerX = FPointer.first;
  job.pointerY = FPointer.second;
  StartJob(std::move(job));
}

void TLiveSender::StartJob(TJob job) {
  FBusy = true;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FJob = std::move(job);
  }
  FWake.notify_one();
}

void TLiveSender::Worker() {
  for (;;) {
    TJob job;
    {
      std::unique_lock<std::mutex> lock(FLock);
      FWake.wait(lock, [this] { return FStop || FJob.has_value(); });
      if (FStop) return;
      job = std::move(*FJob);
      FJob.reset();
    }
    TLiveEncoder::TOutput output;
    const Clock::time_point now = Clock::now();
    try {
      if (job.reset) FEncoder.RequestReset();
      output = job.screen ? FEncoder.Encode(*job.screen, job.pointerX, job.pointerY, job.captureMicros, now)
                          : FEncoder.Refresh(job.pointerX, job.pointerY, job.captureMicros, now);
    } catch (const std::exception&) {
      output = {};  // a tile the libraries refused: that frame is lost, the next one goes on
    }
    std::weak_ptr<TLiveSender*> self = FSelf;
    hx::PostToMainThread([self, output = std::move(output)]() mutable {
      if (std::shared_ptr<TLiveSender*> alive = self.lock(); alive && *alive) (*alive)->JobDone(std::move(output));
    });
  }
}

// ---- Frames out --------------------------------------------------------------------------------

void TLiveSender::JobDone(TLiveEncoder::TOutput output) {
  FBusy = false;
  if (FFinished) return;
  const Clock::time_point now = Clock::now();
  if (output.changedTiles > 0) {
    FChangedSincePicture = true;
    FLastChange = now;
  }
  if (output.tiles > 0) {
    ++FFramesThisSecond;
    ++FFramesSent;
  }
  for (size_t i = 0; i < output.frames.size(); ++i) {
    std::vector<uint8_t>& frame = output.frames[i];
    FBytesThisSecond += static_cast<int64_t>(frame.size());
    if (FAwaited.empty()) FLastAnswer = now;  // the wait for an answer starts now
    FAwaited.push_back(output.sequences[i]);
    ++FInFlight;
    FCallbacks.sendFrame(std::move(frame));
  }
  TakeNext();
}

void TLiveSender::Answered(uint32_t sequence, bool refused) {
  // Every frame up to the answered one has been dealt with (the server
  // answers in order); a stray answer changes nothing. A refusal of a frame
  // the server could not read names none: it answers the oldest.
  if (refused && sequence == 0 && !FAwaited.empty()) sequence = FAwaited.front();
  bool found = false;
  for (uint32_t awaited : FAwaited) found = found || awaited == sequence;
  if (!found) return;
  if (refused) FResetWanted = true;
  while (!FAwaited.empty()) {
    const uint32_t front = FAwaited.front();
    FAwaited.pop_front();
    --FInFlight;
    if (front == sequence) break;
  }
  FLastAnswer = Clock::now();
  // A server that was only slow answers after all: the frames go on.
  FServerSilent = false;
  TakeNext();
}

void TLiveSender::Tick() {
  if (FFinished) return;
  const Clock::time_point now = Clock::now();
  if (!FServerSilent && !FAwaited.empty() && now - FLastAnswer > kSilentServer) {
    FServerSilent = true;
    if (FCallbacks.status)
      FCallbacks.status("The class server does not show the live screen; the students get a picture every few "
                        "seconds.");
  }
  // The whole screen again after a refusal, once the gap allows it.
  if (FResetWanted) TakeNext();
  // The pointer on a still screen, and the JPEG tiles that settled.
  if (!FBusy && !FServerSilent && !FPending && FInFlight < kMaxInFlight && FEncoder.Started()) {
    const std::pair<int32_t, int32_t> pointer = FCallbacks.pointer ? FCallbacks.pointer() : std::make_pair(-1, -1);
    if (pointer != FPointer || now - FLastRefresh >= kRefreshEvery) {
      FLastRefresh = now;
      FPointer = pointer;
      TJob job;
      job.pointerX = pointer.first;
      job.pointerY = pointer.second;
      job.captureMicros = NowMicros();
      StartJob(std::move(job));
    }
  }
  // A picture while the screen changes, at most every kPictureMaxGap and at
  // least kPictureMinGap apart, and one when it has settled.
  if (FChangedSincePicture && now - FLastPicture >= kPictureMinGap &&
      (now - FLastPicture >= kPictureMaxGap || now - FLastChange >= kSettled))
    SendPictureNow();
  if (now - FRateStart >= std::chrono::seconds(1)) {
    const double seconds = std::chrono::duration<double>(now - FRateStart).count();
    FRate = FFramesThisSecond / seconds;
    FByteRate = static_cast<double>(FBytesThisSecond) / seconds;
    FFramesThisSecond = 0;
    FBytesThisSecond = 0;
    FRateStart = now;
    if (FCallbacks.status && !FServerSilent) FCallbacks.status(RateText(FRate, FByteRate));
  }
}

void TLiveSender::SendPictureNow() {
  if (FLatest.Width <= 0 || !FCallbacks.sendPicture) return;
  FChangedSincePicture = false;
  FLastPicture = Clock::now();
  FBytesThisSecond += static_cast<int64_t>(FCallbacks.sendPicture(FLatest));
  ++FPicturesSent;
}

void TLiveSender::Finish() {
  if (FFinished) return;
  FFinished = true;
  FTimer.SetEnabled(false);
  // The encoding thread ends first: the encoder is this thread's from now on.
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStop = true;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
  if (FEncoder.Started()) FCallbacks.sendFrame(FEncoder.End());
  // The screen as it was last sent, for peers of pictures and later students.
  if (FPending) FLatest = std::move(*FPending);
  if (FLatest.Width > 0) SendPictureNow();
}

}  // namespace lmadmin
