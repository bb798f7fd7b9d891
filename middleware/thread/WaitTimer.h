// The delay routine: waits a given time while the main thread's messages keep
// flowing.
#pragma once

#include <functional>

namespace hx {

/// Waits milliseconds by the clock. On the main thread the loop's messages
/// are processed as they arrive meanwhile (the thread sleeps on the loop in
/// between); on any other thread, or without a loop, it simply blocks. With
/// a test callback it checks the callback about every millisecond and
/// returns true as soon as it holds; otherwise false when the time is up.
bool Delay(int milliseconds, const std::function<bool()>& test = {});

}  // namespace hx
