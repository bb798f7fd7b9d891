#include "WidebandPlayer.h"

#include <algorithm>

namespace lumora {

namespace {

constexpr std::chrono::milliseconds kFrame{kWidebandFrameMillis};
// A main thread held up for longer than this many slots does not catch up
// frame by frame: the device ran dry meanwhile, and writing the backlog at
// once would only be cut by its queue limit.
constexpr int64_t kMaxCatchUpSlots = 3;

}  // namespace

TWidebandPlayer::TWidebandPlayer(hx::TunavclWaveOutDevice* device) : FDevice(device) {
  if (FDevice != nullptr) {
    FDevice->pcm_samplesPerSec = kWidebandSampleRate;
    FDevice->pcm_bitsPerSample = 16;
    FDevice->pcm_numChannels = 1;
    FDevice->queueLimitMs = kQueueLimitMs;
    FDevice->prebufferMs = kPrebufferMs;
  }
  FTimer.SetInterval(kTickInterval);
  FTimer.OnTimer = [this](hx::TLoopTimer*) { Tick(Clock::now()); };
}

TWidebandPlayer::~TWidebandPlayer() { FTimer.SetEnabled(false); }

void TWidebandPlayer::Open() {
  if (FDevice != nullptr && !FDevice->active()) FDevice->setActive(true);
}

void TWidebandPlayer::Close() {
  FTimer.SetEnabled(false);
  FPlaying = false;
  FLastFrame.reset();
  FSender.clear();
  FReceiver.Reset();
  if (FDevice != nullptr && FDevice->active()) FDevice->setActive(false);
}

bool TWidebandPlayer::Push(const std::string& sender, const hx::Variant& payload, Clock::time_point now) {
  if (sender != FSender) {
    // Another speaker: its sequence numbers have nothing to do with the
    // last one's.
    FReceiver.Reset();
    FSender = sender;
  }
  if (!FReceiver.Push(payload)) return false;
  FLastFrame = now;
  if (!FPlaying) {
    FPlaying = true;
    FOrigin = now;
    FSlots = 0;
    // One frame of silence ahead of the voice: the device starts playing at
    // once, and the frames that follow find a frame's cushion queued.
    Write(std::vector<int16_t>(kWidebandFrameSamples, 0));
    FTimer.SetEnabled(true);
  }
  Tick(now);
  return true;
}

bool TWidebandPlayer::Receiving(Clock::time_point now) const {
  return FLastFrame && now - *FLastFrame <= kHoldTime;
}

void TWidebandPlayer::Tick(Clock::time_point now) {
  if (!FPlaying) return;
  // The slot that starts at the first frame's arrival is due at once.
  const int64_t due = (now - FOrigin) / kFrame + 1;
  if (due - FSlots > kMaxCatchUpSlots) {
    FSkipped += static_cast<uint64_t>(due - FSlots - 1);
    FSlots = due - 1;
  }
  bool silent = false;
  while (FSlots < due) {
    ++FSlots;
    std::vector<int16_t> samples = FReceiver.Pull();
    if (samples.empty()) {
      ++FSilent;
      silent = true;
      continue;
    }
    silent = false;
    ++FPlayed;
    Write(samples);
  }
  // The sender fell silent and nothing came for a while: stop pacing until
  // the next frame, which starts afresh with its cushion.
  if (silent && !Receiving(now)) {
    FPlaying = false;
    FTimer.SetEnabled(false);
  }
}

void TWidebandPlayer::Write(const std::vector<int16_t>& samples) {
  if (FDevice == nullptr || !FDevice->active() || samples.empty()) return;
  FBytes.resize(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto value = static_cast<uint16_t>(samples[i]);
    FBytes[2 * i] = static_cast<uint8_t>(value & 0xFF);
    FBytes[2 * i + 1] = static_cast<uint8_t>(value >> 8);
  }
  FDevice->write(FBytes.data(), static_cast<uint32_t>(FBytes.size()), 0);
}

}  // namespace lumora
