// The console's window replaced by a recording view: the log-in dialog's
// answers are scripted, the lists are plain vectors, and every call that the
// data module makes of its window is counted.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "uDM.h"
#include "support/VectorItems.h"

namespace lmadmin::test {

using lumora::test::TVectorItems;

class TTestView : public TConsoleView {
 public:
  bool ShowLoginDialog(TLoginData& data) override {
    ++dialogs;
    offered = data;
    if (duringDialog) {
      // Runs once: what the teacher might do while the dialog is up.
      auto action = std::move(duringDialog);
      duringDialog = nullptr;
      action();
    }
    if (!answer) return false;
    data = *answer;
    return true;
  }
  void ShowError(const std::string& text) override { errors.push_back(text); }
  void UpdateControls() override {
    ++updates;
    shownConnected = connected ? connected() : false;
    shownLoggingIn = loggingIn ? loggingIn() : false;
  }
  TItemList& UserItems() override { return users; }
  TItemList& LogLines() override { return log; }
  void MicrophoneReturned() override { ++microphoneReturned; }
  bool VoiceOn() const override { return voiceOn; }
  TPoint CursorPos() override { return cursor; }
  void ProcessMessages() override {
    ++processed;
    if (duringProcessMessages) {
      auto action = std::move(duringProcessMessages);
      duringProcessMessages = nullptr;
      action();
    }
  }
  void ShowSoundError(const std::string& text) override { soundErrors.push_back(text); }
  bool AskTrustServer(const std::string& host, const std::string& fingerprint) override {
    trustQuestions.push_back({host, fingerprint});
    return trust;
  }

  /// What the dialog answers; nothing: Cancel.
  std::optional<TLoginData> answer;
  /// The answer to the question about a server met for the first time
  /// (false: Cancel), and the questions asked: host and grouped fingerprint.
  bool trust = false;
  std::vector<std::pair<std::string, std::string>> trustQuestions;
  /// Run once while the next dialog is shown, and while the next
  /// ProcessMessages runs.
  std::function<void()> duringDialog;
  std::function<void()> duringProcessMessages;
  /// Read by UpdateControls: the message channel's state, and whether a
  /// log-in is in progress.
  std::function<bool()> connected;
  std::function<bool()> loggingIn;

  TLoginData offered;
  int dialogs = 0;
  int updates = 0;
  bool shownConnected = false;
  bool shownLoggingIn = false;
  std::vector<std::string> errors;
  std::vector<std::string> soundErrors;
  TVectorItems users;
  TVectorItems log;
  int microphoneReturned = 0;
  bool voiceOn = false;
  TPoint cursor{321, 123};
  int processed = 0;
};

}  // namespace lmadmin::test
