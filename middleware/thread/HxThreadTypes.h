// The validation of the thread count that the server and the request offer
// with their thread models (ThxThreadModel, in HxType.h).
#pragma once

#include <cstdint>

#include "HxException.h"
#include "HxType.h"

namespace hx {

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
