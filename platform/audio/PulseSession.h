// One open PulseAudio stream with its own connection and its own loop thread:
// what an active wave device holds. Private to the PulseAudio backend.
//
// Threads: construct, Open, Write and destroy on the main thread. The
// handlers run on the session's loop thread (libpulse's threaded main loop);
// they must not call back into the session.
//
// Locking contract: every libpulse object of a session and the fields marked
// "loop lock" are used only under the threaded main loop's lock, which its
// thread holds while it dispatches.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hx {

class PulseSession {
 public:
  /// How long an activation may wait for the sound server to answer and to
  /// accept the stream, together.
  static constexpr std::chrono::milliseconds kOpenTimeout{2000};

  struct Handlers {
    /// Capture: one block of exactly the block size. Loop thread.
    std::function<void(std::vector<uint8_t>&& block)> onBlock;
    /// The server went away or ended the stream after Open succeeded: a
    /// sentence for the user. Called at most once. Loop thread.
    std::function<void(const std::string& message)> onFailure;
  };

  enum class Direction { Capture, Playback };

  PulseSession() = default;
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;
  /// Stops the loop thread; no handler runs after it returns. Main thread.
  ~PulseSession();

  /// Connects to the default server (never starting one) and opens a stream
  /// on the default device. blockSize is the capture block in bytes (a
  /// multiple of the frame size); playbackLimit is how many bytes playback
  /// keeps queued at most, playbackPrebuffer how many it waits for before it
  /// starts (at most playbackLimit, a multiple of the frame size). Returns false with a sentence for the user when
  /// the server cannot be reached in time or refuses the stream. Main thread.
  bool Open(Direction direction, const std::string& appName, const pa_sample_spec& spec, size_t blockSize,
            size_t playbackLimit, size_t playbackPrebuffer, Handlers handlers, std::string& error);

  /// Playback: queues what fits under the limit, keeping the newest bytes
  /// of data when not all of it fits. Never waits for the server. Returns the
  /// bytes queued. Main thread.
  size_t Write(const uint8_t* data, size_t len);

 private:
  static void OnContextState(pa_context* context, void* self);
  static void OnStreamState(pa_stream* stream, void* self);
  static void OnStreamRead(pa_stream* stream, size_t nbytes, void* self);
  static void OnTimeout(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* self);

  // Waits on the loop's condition until settled() holds or the open timeout
  // fired. Loop lock held.
  template <typename Pred>
  bool WaitLocked(Pred settled);
  // Reports a failure of an established session once. Loop thread.
  void FailLocked(const std::string& message);
  void TeardownLocked();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  Handlers handlers_;
  size_t frame_size_ = 1;
  size_t block_size_ = 0;
  size_t playback_limit_ = 0;
  std::vector<uint8_t> pending_;  // capture bytes short of a block; loop lock
  bool timed_out_ = false;        // loop lock
  bool established_ = false;      // Open succeeded; loop lock
  bool failed_ = false;           // onFailure was called; loop lock
};

/// The sentence for a sound server that cannot be reached or went away.
std::string NoSoundServerMessage(const std::string& reason);

}  // namespace hx
