// The thread models that the server and the request offer, and the validation
// of their thread count.
#pragma once

#include <cstdint>

#include "HxException.h"

namespace hx {

/// How received packets and queued messages are processed. One byte in a
/// stored form.
enum ThxThreadModel : uint8_t {
  tmSingleThread = 0,   // one dedicated worker per manager, first-in first-out
  tmThreadPooling = 1,  // a fixed pool of ThreadCount workers, one shared queue
  tmSemiPooling = 2,    // a thread per unit; at most ThreadCount stay for reuse
  tmSingleSession = 3,  // no worker: the unit runs on the calling thread
};

/// The text of the thread-count validation of both components.
inline constexpr const char* kThreadCountText = "ThreadCount in ThreadPool have to be more than 1";

/// The request's rule: a ThreadCount below 1 is refused (1 is accepted).
inline void CheckRequestThreadCount(int count) {
  if (count < 1) throw HxException::Format(kThreadCountText, "SetThreadCount");
}

/// The server's rule: only 0, and only under tmThreadPooling, is refused.
inline void CheckServerThreadCount(ThxThreadModel model, int count) {
  if (count == 0 && model == tmThreadPooling) throw HxException::Format(kThreadCountText, "SetThreadCount");
}

}  // namespace hx
