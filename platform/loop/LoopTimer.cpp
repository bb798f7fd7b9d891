#include "LoopTimer.h"

namespace hx {

void TLoopTimer::SetInterval(std::chrono::milliseconds value) {
  FInterval = value;
  if (FEnabled) {
    SetEnabled(false);
    SetEnabled(true);
  }
}

void TLoopTimer::SetEnabled(bool value) {
  if (value == FEnabled) return;
  MainLoop* loop = MainLoop::Current();
  if (!value) {
    FEnabled = false;
    if (FTimer != 0 && loop != nullptr) loop->StopTimer(FTimer);
    FTimer = 0;
    return;
  }
  if (loop == nullptr) return;
  FEnabled = true;
  FTimer = loop->StartTimer(FInterval, [this] { Fire(); });
}

void TLoopTimer::Fire() {
  // A tick that was already due when the timer was stopped does nothing.
  if (FEnabled && OnTimer) OnTimer(this);
}

}  // namespace hx
