// The playing side of the wideband voice, as the console and the student
// program use it: "WVOC" payloads go through a TWidebandReceiver (jitter
// buffer and Opus concealment) of their sender's stream, and every 20 ms the
// next frame is written to a playback device of its own, opened at 16 kHz
// with a short queue made for 20 ms frames.
//
// Streams: a listener names each sender's stream (TVoiceSource, VoiceRole.h:
// one per role where the server marks roles, else one per sender name). Each
// stream has its own jitter buffer and decoder, so the teacher's frames and
// the microphone holder's never restart each other's sequence; what the
// streams give for the same 20 ms is mixed. At most kMaxStreams are kept;
// a new one takes the place of the one heard from least recently.
//
// The playback is paced by the clock: when the first frame comes after a
// silence, one frame of silence is written ahead of it (the cushion that
// absorbs a late timer), and from then on one frame for every 20 ms that
// passed. The device holds at most kQueueLimitMs and starts playing once
// kPrebufferMs is queued, so it adds 20 to 40 ms to the jitter buffer's delay
// instead of the classic playback's 40 ms prebuffer and 200 ms queue.
//
// While frames keep coming (the last one at most kHoldTime ago) the caller
// does not play the classic stream; when they stop, it plays the classic one
// again.
//
// Threads: main thread only (its timer runs on the message loop).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HxVariant.h"
#include "LoopTimer.h"
#include "WaveDevice.h"
#include "WidebandFrame.h"
#include "JitterBuffer.h"
#include "WidebandReceiver.h"

namespace lumora {

class TWidebandPlayer {
 public:
  using Clock = std::chrono::steady_clock;

  /// Frames that came within this time keep the classic stream quiet.
  static constexpr std::chrono::milliseconds kHoldTime{200};
  /// The playback device's queue limit and prebuffer.
  static constexpr int kQueueLimitMs = 60;
  static constexpr int kPrebufferMs = kWidebandFrameMillis;
  /// How often the timer looks whether a frame is due.
  static constexpr std::chrono::milliseconds kTickInterval{10};
  /// Streams kept at most (the teacher's, the microphone holder's, and room
  /// for a server that marks no roles).
  static constexpr size_t kMaxStreams = 4;

  /// device (may be null: frames are decoded and counted, nothing is played)
  /// is set to 16 kHz, 16-bit mono with the short queue; it stays the
  /// caller's. Raises std::runtime_error when the codec cannot be set up.
  explicit TWidebandPlayer(hx::TunavclWaveOutDevice* device);
  ~TWidebandPlayer();
  TWidebandPlayer(const TWidebandPlayer&) = delete;
  TWidebandPlayer& operator=(const TWidebandPlayer&) = delete;

  /// Opens the device (a device that cannot be opened reports it through its
  /// onError once; frames are still taken).
  void Open();
  /// Stops playing, forgets what every stream holds and closes the device.
  void Close();

  /// A "WVOC" payload of stream, received at now. False when the payload is
  /// malformed: nothing of it is kept and it does not count as a frame that
  /// came.
  bool Push(const std::string& stream, const hx::Variant& payload, Clock::time_point now = Clock::now());
  /// A frame of any stream came within kHoldTime before now.
  bool Receiving(Clock::time_point now = Clock::now()) const;
  /// A frame of stream came within kHoldTime before now: that sender's
  /// classic stream stays quiet.
  bool Receiving(const std::string& stream, Clock::time_point now = Clock::now()) const;
  /// Writes the frames due at now. The timer calls it; tests call it with
  /// their own clock.
  void Tick(Clock::time_point now);

  /// The pointer of stream's newest frame that carried one.
  std::optional<TPointer> Pointer(const std::string& stream) const;
  /// The receiver of stream, or null before its first frame.
  const TWidebandReceiver* Receiver(const std::string& stream) const;
  /// The jitter buffers' counts, summed over the streams.
  TJitterBuffer::TStats Stats() const;
  /// Streams heard from so far (at most kMaxStreams).
  size_t StreamCount() const { return FStreams.size(); }
  /// 20 ms slots written to the device (decoded, concealed or mixed), and
  /// those in which no stream had anything to play.
  uint64_t FramesPlayed() const { return FPlayed; }
  uint64_t SilentSlots() const { return FSilent; }
  /// Slots skipped because the main thread was held up for longer than the
  /// queue could bridge.
  uint64_t SkippedSlots() const { return FSkipped; }
  /// The frames are being paced out (the timer runs).
  bool Playing() const { return FPlaying; }

 private:
  struct TStream {
    std::string key;
    std::unique_ptr<TWidebandReceiver> receiver;
    std::optional<Clock::time_point> lastFrame;
  };
  const TStream* Find(const std::string& key) const;
  /// The stream of key, made (in place of the least recent one when full).
  TStream& Stream(const std::string& key);
  void Write(const std::vector<int16_t>& samples);

  hx::TunavclWaveOutDevice* FDevice;
  std::vector<TStream> FStreams;
  hx::TLoopTimer FTimer;
  std::optional<Clock::time_point> FLastFrame;  // of any stream
  Clock::time_point FOrigin{};
  int64_t FSlots = 0;  // 20 ms slots handled since FOrigin
  bool FPlaying = false;
  uint64_t FPlayed = 0;
  uint64_t FSilent = 0;
  uint64_t FSkipped = 0;
  std::vector<uint8_t> FBytes;
};

}  // namespace lumora
