// The PulseAudio backends of the wave devices. Each active device holds a
// PulseSession: its own connection and stream, served by libpulse's loop
// thread. Captured blocks and failures cross to the main thread as posted
// calls that carry the session's liveness token, so a call posted just before
// the device closed (or was destroyed) finds the token closed and does
// nothing.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MainLoop.h"
#include "PulseSession.h"
#include "WaveDevice.h"

namespace hx {

namespace {

// At most this much sound waits in the server for playback, so the delay of
// a played voice cannot grow.
constexpr int kPlaybackLimitMs = 200;

// Whether the calls posted by one open session may still reach the device.
// Read and written on the main thread only.
struct Liveness {
  bool open = true;
};

// The libpulse format for the device's pcm_ properties, or a sentence saying
// why there is none.
bool SampleSpecOf(const TunavclWaveDevice& device, pa_sample_spec& spec, std::string& error) {
  switch (device.pcm_bitsPerSample) {
    case 8: spec.format = PA_SAMPLE_U8; break;
    case 16: spec.format = PA_SAMPLE_S16LE; break;
    default:
      error = "The sound format is not supported: " + std::to_string(device.pcm_bitsPerSample) +
              " bits per sample (8 or 16 are).";
      return false;
  }
  if (device.pcm_samplesPerSec <= 0 || device.pcm_numChannels <= 0) {
    error = "The sound format is not supported: " + std::to_string(device.pcm_samplesPerSec) +
            " samples per second, " + std::to_string(device.pcm_numChannels) + " channels.";
    return false;
  }
  spec.rate = uint32_t(device.pcm_samplesPerSec);
  spec.channels = uint8_t(std::min(device.pcm_numChannels, 255));
  if (!pa_sample_spec_valid(&spec) || int(spec.channels) != device.pcm_numChannels) {
    error = "The sound format is not supported: " + std::to_string(device.pcm_samplesPerSec) +
            " samples per second, " + std::to_string(device.pcm_numChannels) + " channels.";
    return false;
  }
  return true;
}

// Posts a session failure to the device; ignored once the session closed.
template <typename Device>
std::function<void(const std::string&)> FailureHandler(Device* device, const std::shared_ptr<Liveness>& token) {
  return [device, token](const std::string& message) {
    PostToMainThread([device, token, message] {
      if (token->open) device->Failed(message);
    });
  };
}

// Capture from the default source. The device id is not used: PulseAudio's
// default source is the one the user chose in the desktop's sound settings.
class PulseWaveIn final : public TunavclWaveInDevice {
 public:
  explicit PulseWaveIn(std::string appName) : app_name_(std::move(appName)) {}
  ~PulseWaveIn() override {
    if (active()) setActive(false);
  }

  /// The open session failed. Main thread.
  void Failed(const std::string& message) { DeviceFailed(message); }

 protected:
  bool DoOpen(std::string& error) override {
    pa_sample_spec spec;
    if (!SampleSpecOf(*this, spec, error)) return false;
    size_t frame = pa_frame_size(&spec);
    size_t block = blockSize - blockSize % frame;
    if (block == 0) block = frame;

    auto token = std::make_shared<Liveness>();
    PulseSession::Handlers handlers;
    handlers.onBlock = [this, token](std::vector<uint8_t>&& bytes) {
      PostToMainThread([this, token, bytes = std::move(bytes)] {
        if (token->open && onDataAvailable) onDataAvailable(this, bytes.data(), uint32_t(bytes.size()));
      });
    };
    handlers.onFailure = FailureHandler(this, token);
    auto session = std::make_unique<PulseSession>();
    if (!session->Open(PulseSession::Direction::Capture, app_name_, spec, block, 0, std::move(handlers), error)) {
      token->open = false;
      return false;
    }
    token_ = std::move(token);
    session_ = std::move(session);
    return true;
  }

  void DoClose() override {
    // Blocks already posted find the token closed; destroying the session
    // stops the capture thread before the next activation can start one.
    if (token_) token_->open = false;
    token_.reset();
    session_.reset();
  }

 private:
  std::string app_name_;
  std::shared_ptr<Liveness> token_;
  std::unique_ptr<PulseSession> session_;
};

// Playback on the default sink.
class PulseWaveOut final : public TunavclWaveOutDevice {
 public:
  explicit PulseWaveOut(std::string appName) : app_name_(std::move(appName)) {}
  ~PulseWaveOut() override {
    if (active()) setActive(false);
  }

  uint32_t write(const void* data, uint32_t len, int) override {
    if (!active() || !session_ || data == nullptr || len == 0) return 0;
    return uint32_t(session_->Write(static_cast<const uint8_t*>(data), len));
  }

  /// The open session failed. Main thread.
  void Failed(const std::string& message) { DeviceFailed(message); }

 protected:
  bool DoOpen(std::string& error) override {
    pa_sample_spec spec;
    if (!SampleSpecOf(*this, spec, error)) return false;
    size_t frame = pa_frame_size(&spec);
    size_t limit = pa_usec_to_bytes(pa_usec_t(kPlaybackLimitMs) * PA_USEC_PER_MSEC, &spec);
    limit -= limit % frame;
    if (limit == 0) limit = frame;

    auto token = std::make_shared<Liveness>();
    PulseSession::Handlers handlers;
    handlers.onFailure = FailureHandler(this, token);
    auto session = std::make_unique<PulseSession>();
    if (!session->Open(PulseSession::Direction::Playback, app_name_, spec, 0, limit, std::move(handlers), error)) {
      token->open = false;
      return false;
    }
    token_ = std::move(token);
    session_ = std::move(session);
    return true;
  }

  void DoClose() override {
    if (token_) token_->open = false;
    token_.reset();
    session_.reset();
  }

 private:
  std::string app_name_;
  std::shared_ptr<Liveness> token_;
  std::unique_ptr<PulseSession> session_;
};

}  // namespace

std::unique_ptr<TunavclWaveInDevice> NewWaveInDevice(const std::string& appName) {
  return std::make_unique<PulseWaveIn>(appName);
}

std::unique_ptr<TunavclWaveOutDevice> NewWaveOutDevice(const std::string& appName) {
  return std::make_unique<PulseWaveOut>(appName);
}

}  // namespace hx
