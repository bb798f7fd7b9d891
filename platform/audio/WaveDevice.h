// The wave devices: PCM capture and playback on the system's default sound
// input and output, with the properties and events the console relies on.
//
// TunavclWaveInDevice and TunavclWaveOutDevice are the narrow interface; a
// backend derives from them. NewWaveInDevice/NewWaveOutDevice give the
// PulseAudio backend (which also serves PipeWire desktops); tests use the
// doubles of TestWaveDevice.h.
//
// Threads: construct, destroy, set properties, activate and write on the main
// thread (the thread of the message loop). onDataAvailable and onError run on
// the main thread too: a capture backend reads on a thread of its own and
// posts each block to the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace hx {

/// What a wave device has in common: the PCM format, the device and
/// activation. The format properties are read when the device is activated.
class TunavclWaveDevice {
 public:
  TunavclWaveDevice() = default;
  TunavclWaveDevice(const TunavclWaveDevice&) = delete;
  TunavclWaveDevice& operator=(const TunavclWaveDevice&) = delete;
  virtual ~TunavclWaveDevice() = default;

  /// Samples per second, bits per sample (8: unsigned, 16: signed little
  /// endian) and channels.
  int pcm_samplesPerSec = 8000;
  int pcm_bitsPerSample = 16;
  int pcm_numChannels = 1;
  /// -1: the system's default device.
  int deviceId = -1;

  /// True while the device is open.
  bool active() const { return FActive; }
  /// Opens (true) or closes (false) the device. A device that cannot be
  /// opened stays inactive and reports why through onError; it does not
  /// raise, so a program without sound keeps working. Main thread.
  void setActive(bool value);

  /// The device could not be opened or failed while open (the sound server
  /// cannot be reached, went away, refused the format). Reported once until
  /// the device opens successfully again. Main thread.
  std::function<void(TunavclWaveDevice* sender, const std::string& message)> onError;

 protected:
  /// Backend: opens the device with the current format; on failure returns
  /// false and sets error to a sentence for the user.
  virtual bool DoOpen(std::string& error) = 0;
  /// Backend: closes the device; nothing is delivered or played afterwards.
  virtual void DoClose() = 0;
  /// Backend: the open device failed; closes it and reports (main thread).
  void DeviceFailed(const std::string& error);

 private:
  void ReportError(const std::string& error);
  bool FActive = false;
  bool FErrorReported = false;
};

/// Capture from the default input.
class TunavclWaveInDevice : public TunavclWaveDevice {
 public:
  /// Bytes per delivered block; 360 bytes are 100 ms at 3600 8-bit samples
  /// per second, which keeps the delay low.
  uint32_t blockSize = 360;
  /// A captured block: the bytes are valid only during the call. Main thread.
  std::function<void(TunavclWaveInDevice* sender, const void* data, uint32_t len)> onDataAvailable;
};

/// Playback on the default output.
class TunavclWaveOutDevice : public TunavclWaveDevice {
 public:
  /// How much sound the backend keeps queued at most (older bytes of a write
  /// that does not fit are dropped), and how much it waits for before it
  /// starts playing, also again after it ran dry; in milliseconds, read when
  /// the device opens. The defaults suit the classic 100 ms blocks; a player
  /// of 20 ms frames sets both smaller.
  int queueLimitMs = 200;
  int prebufferMs = 40;
  /// Queues len bytes for playback, in the order given. A missing buffer, a
  /// zero length or an inactive device play nothing. Backends keep at most
  /// queueLimitMs queued and drop the oldest rest, so the delay cannot grow.
  /// flags is not used (the console passes 0). Returns the bytes queued.
  /// Main thread.
  virtual uint32_t write(const void* data, uint32_t len, int flags) = 0;
};

/// The PulseAudio backends. appName names the stream in the sound server's
/// mixer ("Lumora Admin").
std::unique_ptr<TunavclWaveInDevice> NewWaveInDevice(const std::string& appName);
std::unique_ptr<TunavclWaveOutDevice> NewWaveOutDevice(const std::string& appName);

/// A capture and a playback device, as a program's data module holds them:
/// the PulseAudio pair on a desktop, test doubles in the tests.
struct TWaveDevices {
  std::unique_ptr<TunavclWaveInDevice> in;
  std::unique_ptr<TunavclWaveOutDevice> out;
  /// The playback of the wideband voice, a stream of its own beside the
  /// classic one (16 kHz frames with a short queue); none: frames are
  /// decoded but not played. Optional, so that a pair may still be given
  /// as {in, out}.
  std::unique_ptr<TunavclWaveOutDevice> wideOut = nullptr;
};
/// The PulseAudio devices, every stream named appName.
TWaveDevices NewWaveDevices(const std::string& appName);

}  // namespace hx
