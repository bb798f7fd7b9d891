// The two backends behind TCaptureBackend, made by NewCaptureBackend.
#pragma once

#include <memory>

#include "CaptureBackend.h"

namespace hx {

std::unique_ptr<TCaptureBackend> NewX11Capture();
std::unique_ptr<TCaptureBackend> NewPortalCapture(TCaptureOptions options);

}  // namespace hx
