/*
 * Drives activation through the backend's DoOpen and DoClose, and sends open and runtime failures
 * to onError at most once between successful opens.
 */
#include "WaveDevice.h"

namespace hx {

void TunavclWaveDevice::setActive(bool value) {
  if (value == FActive) return;
  if (!value) {
    FActive = false;
    DoClose();
    return;
  }
  std::string error;
  if (!DoOpen(error)) {
    ReportError(error);
    return;
  }
  FActive = true;
  // Reset only after a successful open, so that the next failure is reported again.
  FErrorReported = false;
}

void TunavclWaveDevice::DeviceFailed(const std::string& error) {
  if (FActive) {
    FActive = false;
    DoClose();
  }
  ReportError(error);
}

void TunavclWaveDevice::ReportError(const std::string& error) {
  if (FErrorReported) return;
  FErrorReported = true;
  if (onError) onError(this, error);
}

}  // namespace hx
