// The question both programs ask on first contact with a class server: the
// host and its certificate's fingerprint in groups of four hex digits (as the
// server shows it in its window and log), with the buttons "Trust" (Alt+T)
// and "Cancel", which is the default and answers Escape, so that a hurried
// Enter trusts nothing.
#pragma once

#include <QString>

class QMessageBox;
class QWidget;

namespace hx {

/// The question as a message box owned by parent, not shown yet. Its buttons
/// are named "btnTrust" and "btnCancel". GUI thread.
QMessageBox* NewTrustQuestion(QWidget* parent, const QString& title, const QString& host,
                              const QString& fingerprint);
/// Shows the question modally; true when Trust was chosen. GUI thread.
bool AskTrustServer(QWidget* parent, const QString& title, const QString& host, const QString& fingerprint);

}  // namespace hx
