#include "PulseSession.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <cassert>
#include <utility>

namespace hx {

namespace {

constexpr char kWorksOn[] = ". The console works on without sound.";

// libpulse's reason for the context's last failure.
std::string ContextReason(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

bool ContextSettled(pa_context_state_t state) {
  return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
}

bool StreamSettled(pa_stream_state_t state) { return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state); }

// Bytes for the given milliseconds of sound, whole frames, at least one frame.
uint32_t BytesFor(const pa_sample_spec& spec, int ms) {
  size_t frame = pa_frame_size(&spec);
  size_t bytes = pa_usec_to_bytes(pa_usec_t(ms) * PA_USEC_PER_MSEC, &spec);
  bytes -= bytes % frame;
  return uint32_t(std::max(bytes, frame));
}

// Capture fragments are small so that a block is handed on soon after its
// last sample was taken.
constexpr int kCaptureFragmentMs = 20;

}  // namespace

std::string NoSoundServerMessage(const std::string& reason) {
  return "No sound server could be reached: " + reason + kWorksOn;
}

PulseSession::~PulseSession() {
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_lock(loop_);
  TeardownLocked();
  pa_threaded_mainloop_unlock(loop_);
  // Joins the loop thread: no handler runs after this.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void PulseSession::TeardownLocked() {
  // Handlers are cleared first so that the disconnect is not taken for a
  // failure.
  if (stream_ != nullptr) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
}

template <typename Pred>
bool PulseSession::WaitLocked(Pred settled) {
  while (!settled()) {
    if (timed_out_) return false;
    pa_threaded_mainloop_wait(loop_);
  }
  return true;
}

bool PulseSession::Open(Direction direction, const std::string& appName, const pa_sample_spec& spec,
                        size_t blockSize, size_t playbackLimit, size_t playbackPrebuffer, Handlers handlers,
                        std::string& error) {
  assert(loop_ == nullptr);
  handlers_ = std::move(handlers);
  frame_size_ = pa_frame_size(&spec);
  block_size_ = blockSize;
  playback_limit_ = playbackLimit;

  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) {
    error = NoSoundServerMessage("the sound library could not start");
    return false;
  }
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, appName.c_str());
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), appName.c_str(), props);
  if (context_ == nullptr) {
    pa_proplist_free(props);
    error = NoSoundServerMessage("the sound library could not start");
    return false;
  }
  pa_context_set_state_callback(context_, &PulseSession::OnContextState, this);
  // Never start a server of our own: a console without sound works on.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error = NoSoundServerMessage(ContextReason(context_));
    pa_proplist_free(props);
    return false;
  }
  if (pa_threaded_mainloop_start(loop_) < 0) {
    error = NoSoundServerMessage("the sound library could not start its thread");
    pa_proplist_free(props);
    return false;
  }

  pa_threaded_mainloop_lock(loop_);
  // One deadline for connecting and for opening the stream: a server that
  // accepts the connection and then says nothing must not hang activation.
  pa_time_event* timer = pa_context_rttime_new(
      context_, pa_rtclock_now() + pa_usec_t(kOpenTimeout.count()) * PA_USEC_PER_MSEC, &PulseSession::OnTimeout, this);
  auto finish = [&](bool ok) {
    if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    if (ok) established_ = true;
    pa_threaded_mainloop_unlock(loop_);
    pa_proplist_free(props);
    return ok;
  };
  const std::string noAnswer = "no answer within " + std::to_string(kOpenTimeout.count() / 1000) + " seconds";

  if (!WaitLocked([&] { return ContextSettled(pa_context_get_state(context_)); })) {
    error = NoSoundServerMessage(noAnswer);
    return finish(false);
  }
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
    error = NoSoundServerMessage(ContextReason(context_));
    return finish(false);
  }

  const bool capture = direction == Direction::Capture;
  stream_ = pa_stream_new_with_proplist(context_, capture ? "Microphone" : "Voice", &spec, nullptr, props);
  if (stream_ == nullptr) {
    error = "The sound server refused the sound format: " + ContextReason(context_) + kWorksOn;
    return finish(false);
  }
  pa_stream_set_state_callback(stream_, &PulseSession::OnStreamState, this);

  pa_buffer_attr attr;
  attr.maxlength = uint32_t(-1);
  attr.tlength = uint32_t(-1);
  attr.prebuf = uint32_t(-1);
  attr.minreq = uint32_t(-1);
  attr.fragsize = uint32_t(-1);
  int rc;
  if (capture) {
    pa_stream_set_read_callback(stream_, &PulseSession::OnStreamRead, this);
    attr.fragsize = BytesFor(spec, kCaptureFragmentMs);
    rc = pa_stream_connect_record(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY);
  } else {
    // The playback limit is the whole delay the server may add, its device
    // buffer included (adjusted latency); Write keeps the stream's own
    // queue within the part the server leaves for it.
    attr.tlength = uint32_t(playbackLimit);
    attr.prebuf = std::min<uint32_t>(attr.tlength, uint32_t(std::max(playbackPrebuffer, frame_size_)));
    rc = pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
  }
  if (rc < 0) {
    error = "The sound server refused the sound stream: " + ContextReason(context_) + kWorksOn;
    return finish(false);
  }
  if (!WaitLocked([&] { return StreamSettled(pa_stream_get_state(stream_)); })) {
    error = NoSoundServerMessage(noAnswer);
    return finish(false);
  }
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)))
      error = NoSoundServerMessage(ContextReason(context_));
    else
      error = "The sound server refused the sound stream: " + ContextReason(context_) + kWorksOn;
    return finish(false);
  }
  return finish(true);
}

size_t PulseSession::Write(const uint8_t* data, size_t len) {
  if (loop_ == nullptr || data == nullptr || len == 0) return 0;
  pa_threaded_mainloop_lock(loop_);
  size_t queued = 0;
  if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
    size_t writable = pa_stream_writable_size(stream_);
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
    if (writable != size_t(-1) && attr != nullptr) {
      // What the server still holds is its target length less what it asked
      // for; the room is what brings that up to the limit.
      size_t held = attr->tlength > writable ? attr->tlength - writable : 0;
      size_t room = playback_limit_ > held ? std::min(playback_limit_ - held, writable) : 0;
      room -= room % frame_size_;
      // The server takes whole frames only; a trailing partial frame is cut.
      size_t whole = len - len % frame_size_;
      size_t take = std::min(whole, room);
      if (take > 0 && pa_stream_write(stream_, data + (whole - take), take, nullptr, 0, PA_SEEK_RELATIVE) == 0)
        queued = take;
    }
  }
  pa_threaded_mainloop_unlock(loop_);
  return queued;
}

void PulseSession::FailLocked(const std::string& message) {
  if (!established_ || failed_) return;
  failed_ = true;
  if (handlers_.onFailure) handlers_.onFailure(message);
}

void PulseSession::OnContextState(pa_context* context, void* selfp) {
  auto* self = static_cast<PulseSession*>(selfp);
  pa_context_state_t state = pa_context_get_state(context);
  if (!PA_CONTEXT_IS_GOOD(state)) self->FailLocked(NoSoundServerMessage(ContextReason(context)));
  pa_threaded_mainloop_signal(self->loop_, 0);
}

void PulseSession::OnStreamState(pa_stream* stream, void* selfp) {
  auto* self = static_cast<PulseSession*>(selfp);
  pa_stream_state_t state = pa_stream_get_state(stream);
  if (!PA_STREAM_IS_GOOD(state)) {
    pa_context* context = pa_stream_get_context(stream);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
      self->FailLocked(NoSoundServerMessage(ContextReason(context)));
    else
      self->FailLocked("The sound server ended the sound stream: " + ContextReason(context) + kWorksOn);
  }
  pa_threaded_mainloop_signal(self->loop_, 0);
}

void PulseSession::OnStreamRead(pa_stream* stream, size_t, void* selfp) {
  auto* self = static_cast<PulseSession*>(selfp);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    size_t n = 0;
    if (pa_stream_peek(stream, &data, &n) < 0 || n == 0) return;
    // data is null for a hole in the recording: nothing was captured there.
    if (data != nullptr) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      // Invariant: pending_ holds less than one block between calls.
      while (n > 0) {
        size_t take = std::min(n, self->block_size_ - self->pending_.size());
        self->pending_.insert(self->pending_.end(), bytes, bytes + take);
        bytes += take;
        n -= take;
        if (self->pending_.size() == self->block_size_) {
          std::vector<uint8_t> block;
          block.swap(self->pending_);
          if (self->handlers_.onBlock) self->handlers_.onBlock(std::move(block));
        }
      }
    }
    pa_stream_drop(stream);
  }
}

void PulseSession::OnTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* selfp) {
  auto* self = static_cast<PulseSession*>(selfp);
  self->timed_out_ = true;
  pa_threaded_mainloop_signal(self->loop_, 0);
}

}  // namespace hx
