// The conversation with the desktop's screen-cast portal over D-Bus
// (org.freedesktop.portal.ScreenCast on org.freedesktop.portal.Desktop):
// what it offers, a session opened with CreateSession, SelectSources and
// Start, the PipeWire remote of that session, and its end.
//
// Every request of the portal answers twice: the method call returns the
// path of a request object at once, and the request's Response signal later
// carries the outcome (0 success, 1 cancelled by the user, 2 failed) and its
// results. The path is known before the call (it is made of our bus name and
// a token we choose), so the signal is subscribed to first and cannot be
// missed.
//
// Threads: GUI thread only. The requests wait in a local event loop, so the
// program keeps running while the portal's dialog is up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ScreenCapture.h"

namespace hx {

namespace portal {
// AvailableSourceTypes and the "types" option: bit flags.
constexpr uint32_t kSourceMonitor = 1;
constexpr uint32_t kSourceWindow = 2;
constexpr uint32_t kSourceVirtual = 4;
// AvailableCursorModes and the "cursor_mode" option: bit flags, one chosen.
constexpr uint32_t kCursorHidden = 1;
constexpr uint32_t kCursorEmbedded = 2;
constexpr uint32_t kCursorMetadata = 4;
// "persist_mode": 2 keeps the permission until the user revokes it.
constexpr uint32_t kPersistUntilRevoked = 2;
// Response codes.
constexpr uint32_t kResponseSuccess = 0;
constexpr uint32_t kResponseCancelled = 1;
// The interface version that brought cursor modes, and restore tokens.
constexpr uint32_t kVersionCursorModes = 2;
constexpr uint32_t kVersionRestoreTokens = 4;
}  // namespace portal

/// What the portal offers.
struct TPortalInfo {
  uint32_t Version = 0;
  uint32_t SourceTypes = 0;
  uint32_t CursorModes = 0;
};

/// A started sharing: its stream and what was asked for it.
struct TPortalSharing {
  uint32_t NodeId = 0;
  /// Empty when the portal gave none.
  std::string RestoreToken;
  uint32_t CursorMode = 0;
  uint32_t SourceTypes = 0;
};

class TScreenCastPortal {
 public:
  /// Talks to the portal on the bus at busAddress (empty: the session bus).
  /// answerLimit bounds each request's wait for its Response. Raises
  /// EScreenCapture when that bus cannot be reached.
  TScreenCastPortal(const std::string& busAddress, std::chrono::milliseconds answerLimit);
  /// Closes the session.
  ~TScreenCastPortal();
  TScreenCastPortal(const TScreenCastPortal&) = delete;
  TScreenCastPortal& operator=(const TScreenCastPortal&) = delete;

  /// The portal's version and offers, read once. Raises EScreenCapture when
  /// the bus has no screen-cast portal.
  const TPortalInfo& Info();
  /// Opens a session and starts sharing: the source types offered among
  /// monitors and windows, the cursor as metadata where offered or else
  /// hidden, persistence and restoreToken where the version has them. A
  /// session still open is closed first. Raises EScreenCaptureCancelled when
  /// the user cancelled, EScreenCapture on any other failure (the session is
  /// then closed).
  TPortalSharing Start(const std::string& restoreToken);
  /// A new descriptor of the session's PipeWire remote (the caller owns it).
  int OpenPipeWireRemote();
  /// Ends the session, if one is open.
  void Close();
  bool SessionOpen() const;

  /// The desktop ended the session (the user stopped sharing). GUI thread.
  std::function<void()> OnClosed;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace hx
