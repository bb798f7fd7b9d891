// The notification-area icon of the server window: an Active switch, a hint,
// an icon and a double-click event. Where the desktop has no notification
// area, the icon keeps its Active state but shows nothing; Available() tells
// the window so that it can offer another way back.
#pragma once

#include <QIcon>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QSystemTrayIcon;

namespace lumora {

class TTrayIcon {
 public:
  /// available overrides what the desktop reports (tests simulate a
  /// notification area with it; nothing is shown then unless one exists).
  explicit TTrayIcon(std::optional<bool> available = std::nullopt);
  ~TTrayIcon();
  TTrayIcon(const TTrayIcon&) = delete;
  TTrayIcon& operator=(const TTrayIcon&) = delete;

  bool Active() const { return FActive; }
  /// Shows or hides the icon. GUI thread.
  void SetActive(bool value);
  bool Available() const { return FAvailable; }
  void SetHint(const QString& hint);
  void SetIcon(const QIcon& icon);

  /// Raised on a double click on the icon. GUI thread.
  std::function<void()> OnDblClick;

 private:
  bool FActive = false;
  bool FAvailable = false;
  std::unique_ptr<QSystemTrayIcon> FIcon;  // only where the desktop has a notification area
};

}  // namespace lumora
