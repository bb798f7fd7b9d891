// The choice of backend for the session.
#include "CaptureBackend.h"

#include <QGuiApplication>

#include <cstdlib>
#include <cstring>

#include "CaptureBackends.h"

namespace hx {

// Qt's platform name is checked first, so a program Qt runs natively on Wayland goes to the portal
// whatever the environment says.
TCaptureKind SessionCaptureKind() {
  if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) return TCaptureKind::Portal;
  const char* session = std::getenv("XDG_SESSION_TYPE");
  // An unset XDG_SESSION_TYPE, or any value but exactly "wayland", chooses X11.
  return session && std::strcmp(session, "wayland") == 0 ? TCaptureKind::Portal : TCaptureKind::X11;
}

std::unique_ptr<TCaptureBackend> NewCaptureBackend(TCaptureOptions options) {
  const TCaptureKind kind = options.Kind == TCaptureKind::Auto ? SessionCaptureKind() : options.Kind;
  if (kind == TCaptureKind::Portal) return NewPortalCapture(std::move(options));
  // The X11 backend takes none of the options.
  return NewX11Capture();
}

}  // namespace hx
