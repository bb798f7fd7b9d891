// Answers a modal dialog from a test: the window under test opens it with
// exec(), which runs its own event loop, so the answer is scheduled before
// and given once the dialog is up.
#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace lumora::test {

/// Runs action on the modal dialog of type T once it is shown.
template <typename T>
void WhenShown(std::function<void(T&)> action) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, action] {
    if (auto* dialog = dynamic_cast<T*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      action(*dialog);
    }
  });
  timer->start();
}

}  // namespace lumora::test
