/*
 * Keeps the Active flag and the availability even when no QSystemTrayIcon is made; the setters
 * then change only the flag or nothing.
 */
#include "TrayIcon.h"

#include <QSystemTrayIcon>

namespace lumora {

TTrayIcon::TTrayIcon(std::optional<bool> available) {
  const bool real = QSystemTrayIcon::isSystemTrayAvailable();
  FAvailable = available.value_or(real);
  // An icon is made only when both the desktop and the override allow it: an override of true
  // without a real notification area makes none, and neither does false with one.
  if (real && FAvailable) {
    FIcon = std::make_unique<QSystemTrayIcon>();
    QObject::connect(FIcon.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::DoubleClick && OnDblClick) OnDblClick();
    });
  }
}

TTrayIcon::~TTrayIcon() = default;

void TTrayIcon::SetActive(bool value) {
  FActive = value;
  if (FIcon) FIcon->setVisible(value);
}

void TTrayIcon::SetHint(const QString& hint) {
  if (FIcon) FIcon->setToolTip(hint);
}

void TTrayIcon::SetIcon(const QIcon& icon) {
  if (FIcon) FIcon->setIcon(icon);
}

}  // namespace lumora
