// The console's window replaced by a recording view: the log-in dialog's
// answers are scripted, the lists are plain vectors, and every call that the
// data module makes of its window is counted.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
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
    if (!answer) return false;
    data = *answer;
    return true;
  }
  void ShowError(const std::string& text) override { errors.push_back(text); }
  void UpdateControls() override {
    ++updates;
    shownConnected = connected ? connected() : false;
  }
  TItemList& UserItems() override { return users; }
  TItemList& LogLines() override { return log; }
  void MicrophoneReturned() override { ++microphoneReturned; }
  bool VoiceOn() const override { return voiceOn; }
  TPoint CursorPos() override { return cursor; }
  void ProcessMessages() override { ++processed; }
  void ShowSoundError(const std::string& text) override { soundErrors.push_back(text); }

  /// What the dialog answers; nothing: Cancel.
  std::optional<TLoginData> answer;
  /// Reads the message channel's state for UpdateControls.
  std::function<bool()> connected;

  TLoginData offered;
  int dialogs = 0;
  int updates = 0;
  bool shownConnected = false;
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
