#include "WidebandPlayer.h"

#include <algorithm>
#include <cstdint>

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
  // The streams keep their counts; what they held is forgotten.
  for (TStream& stream : FStreams) {
    stream.receiver->Reset();
    stream.lastFrame.reset();
  }
  if (FDevice != nullptr && FDevice->active()) FDevice->setActive(false);
}

const TWidebandPlayer::TStream* TWidebandPlayer::Find(const std::string& key) const {
  for (const TStream& stream : FStreams)
    if (stream.key == key) return &stream;
  return nullptr;
}

TWidebandPlayer::TStream& TWidebandPlayer::Stream(const std::string& key) {
  for (TStream& stream : FStreams)
    if (stream.key == key) return stream;
  if (FStreams.size() < kMaxStreams) {
    FStreams.push_back(TStream{key, std::make_unique<TWidebandReceiver>(), std::nullopt});
    return FStreams.back();
  }
  // Full: the stream heard from least recently makes room. Its sequence
  // numbers have nothing to do with the new sender's.
  TStream* oldest = &FStreams.front();
  for (TStream& stream : FStreams)
    if (!stream.lastFrame || (oldest->lastFrame && *stream.lastFrame < *oldest->lastFrame)) oldest = &stream;
  oldest->key = key;
  oldest->receiver->Reset();
  oldest->lastFrame.reset();
  return *oldest;
}

bool TWidebandPlayer::Push(const std::string& stream, const hx::Variant& payload, Clock::time_point now) {
  // A malformed payload makes no stream.
  if (!ReadWidebandFrame(payload)) return false;
  TStream& s = Stream(stream);
  if (!s.receiver->Push(payload)) return false;
  s.lastFrame = now;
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

bool TWidebandPlayer::Receiving(const std::string& stream, Clock::time_point now) const {
  const TStream* s = Find(stream);
  return s != nullptr && s->lastFrame && now - *s->lastFrame <= kHoldTime;
}

std::optional<TPointer> TWidebandPlayer::Pointer(const std::string& stream) const {
  const TStream* s = Find(stream);
  return s != nullptr ? s->receiver->Pointer() : std::nullopt;
}

const TWidebandReceiver* TWidebandPlayer::Receiver(const std::string& stream) const {
  const TStream* s = Find(stream);
  return s != nullptr ? s->receiver.get() : nullptr;
}

TJitterBuffer::TStats TWidebandPlayer::Stats() const {
  TJitterBuffer::TStats sum;
  for (const TStream& stream : FStreams) {
    const TJitterBuffer::TStats& s = stream.receiver->Stats();
    sum.received += s.received;
    sum.played += s.played;
    sum.concealed += s.concealed;
    sum.duplicates += s.duplicates;
    sum.stale += s.stale;
    sum.dropped += s.dropped;
    sum.restarts += s.restarts;
  }
  return sum;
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
  std::vector<int32_t> mix;
  while (FSlots < due) {
    ++FSlots;
    // Every stream gives its next 20 ms (a stream that is silent gives
    // nothing); what they give together is mixed.
    std::vector<int16_t> samples;
    int voices = 0;
    for (TStream& stream : FStreams) {
      std::vector<int16_t> own = stream.receiver->Pull();
      if (own.empty()) continue;
      if (++voices == 1) {
        samples = std::move(own);
        continue;
      }
      if (voices == 2) mix.assign(samples.begin(), samples.end());
      for (size_t i = 0; i < own.size() && i < mix.size(); ++i) mix[i] += own[i];
    }
    if (voices >= 2)
      for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(std::clamp<int32_t>(mix[i], INT16_MIN, INT16_MAX));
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
