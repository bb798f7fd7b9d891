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

// What both devices hold: the stream's name, the open session and the
// liveness token of the calls it posts to the main thread.
template <typename Device>
class PulseDevice : public Device {
 public:
  explicit PulseDevice(std::string appName) : app_name_(std::move(appName)) {}

  /// The open session failed. Main thread.
  void Failed(const std::string& message) { this->DeviceFailed(message); }

 protected:
  // Opens a session whose failures reach Failed while token is open; keeps
  // both on success.
  bool OpenSession(PulseSession::Direction direction, const pa_sample_spec& spec, size_t block, size_t limit,
                   size_t prebuffer, PulseSession::Handlers handlers, const std::shared_ptr<Liveness>& token,
                   std::string& error) {
    handlers.onFailure = [this, token](const std::string& message) {
      PostToMainThread([this, token, message] {
        if (token->open) Failed(message);
      });
    };
    auto session = std::make_unique<PulseSession>();
    if (!session->Open(direction, app_name_, spec, block, limit, prebuffer, std::move(handlers), error)) {
      token->open = false;
      return false;
    }
    token_ = token;
    session_ = std::move(session);
    return true;
  }

  void DoClose() override {
    // Calls already posted find the token closed; destroying the session
    // stops its loop thread before the next activation can start one.
    if (token_) token_->open = false;
    token_.reset();
    session_.reset();
  }

  std::string app_name_;
  std::shared_ptr<Liveness> token_;
  std::unique_ptr<PulseSession> session_;
};

// Capture from the default source. The device id is not used: PulseAudio's
// default source is the one the user chose in the desktop's sound settings.
class PulseWaveIn final : public PulseDevice<TunavclWaveInDevice> {
 public:
  using PulseDevice::PulseDevice;
  ~PulseWaveIn() override {
    if (active()) setActive(false);
  }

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
    return OpenSession(PulseSession::Direction::Capture, spec, block, 0, 0, std::move(handlers), token, error);
  }
};

// Playback on the default sink.
class PulseWaveOut final : public PulseDevice<TunavclWaveOutDevice> {
 public:
  using PulseDevice::PulseDevice;
  ~PulseWaveOut() override {
    if (active()) setActive(false);
  }

  uint32_t write(const void* data, uint32_t len, int) override {
    if (!active() || !session_ || data == nullptr || len == 0) return 0;
    return uint32_t(session_->Write(static_cast<const uint8_t*>(data), len));
  }

 protected:
  bool DoOpen(std::string& error) override {
    pa_sample_spec spec;
    if (!SampleSpecOf(*this, spec, error)) return false;
    size_t frame = pa_frame_size(&spec);
    // At most queueLimitMs waits in the server for playback, so the delay of
    // a played voice cannot grow.
    size_t limit = pa_usec_to_bytes(pa_usec_t(std::max(queueLimitMs, 1)) * PA_USEC_PER_MSEC, &spec);
    limit -= limit % frame;
    if (limit == 0) limit = frame;
    size_t prebuffer = pa_usec_to_bytes(pa_usec_t(std::max(prebufferMs, 0)) * PA_USEC_PER_MSEC, &spec);
    prebuffer -= prebuffer % frame;
    if (prebuffer == 0) prebuffer = frame;
    return OpenSession(PulseSession::Direction::Playback, spec, 0, limit, std::min(prebuffer, limit), {},
                       std::make_shared<Liveness>(), error);
  }
};

}  // namespace

std::unique_ptr<TunavclWaveInDevice> NewWaveInDevice(const std::string& appName) {
  return std::make_unique<PulseWaveIn>(appName);
}

std::unique_ptr<TunavclWaveOutDevice> NewWaveOutDevice(const std::string& appName) {
  return std::make_unique<PulseWaveOut>(appName);
}

TWaveDevices NewWaveDevices(const std::string& appName) {
  return {NewWaveInDevice(appName), NewWaveOutDevice(appName), NewWaveOutDevice(appName)};
}

}  // namespace hx
