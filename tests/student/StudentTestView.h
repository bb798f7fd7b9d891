// The student window replaced by a recording view: the log-in dialog's
// answers are scripted, the user list is a plain vector, and every call the
// data module makes of its window is recorded.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "StudentDM.h"
#include "support/VectorItems.h"

namespace lmstudent::test {

using lumora::test::TVectorItems;

class TTestView : public TStudentView {
 public:
  bool ShowLoginDialog(TLoginData& data, const std::string& reason) override {
    ++dialogs;
    offered = data;
    offeredReason = reason;
    if (!answer) return false;
    data = *answer;
    return true;
  }
  void ShowStatus(const std::string& text) override { status.push_back(text); }
  void ShowRefusal(const std::string& text) override { refusals.push_back(text); }
  void UpdateControls() override { ++updates; }
  TItemList& UserItems() override { return users; }
  void ShowPicture(const hx::TBitmap24& picture) override { pictures.push_back(picture); }
  void ShowPointer(int32_t x, int32_t y) override { pointer = {x, y}; }
  void ShowProgress(int64_t cur, int64_t total) override { progress.emplace_back(cur, total); }
  void ShowLiveScreen(const hx::TBitmap24& canvas, bool resized) override {
    ++liveFrames;
    liveResized += resized ? 1 : 0;
    liveLast = canvas;
  }
  void ShowLiveRate(double framesPerSecond) override { liveRates.push_back(framesPerSecond); }
  void ShowOnAir(bool value) override { onAir.push_back(value); }
  void ShowSoundError(const std::string& text) override { soundErrors.push_back(text); }
  bool AskTrustServer(const std::string& host, const std::string& fingerprint) override {
    trustQuestions.push_back({host, fingerprint});
    return trust;
  }

  std::string LastStatus() const { return status.empty() ? std::string() : status.back(); }

  /// What the dialog answers; nothing: Cancel.
  std::optional<TLoginData> answer;
  /// The answer to the question about a server met for the first time
  /// (false: Cancel), and the questions asked: host and grouped fingerprint.
  bool trust = false;
  std::vector<std::pair<std::string, std::string>> trustQuestions;
  TLoginData offered;
  std::string offeredReason;
  int dialogs = 0;
  int updates = 0;
  std::vector<std::string> status;
  std::vector<std::string> refusals;
  std::vector<std::string> soundErrors;
  TVectorItems users;
  std::vector<hx::TBitmap24> pictures;
  std::pair<int32_t, int32_t> pointer{-1, -1};
  std::vector<std::pair<int64_t, int64_t>> progress;
  std::vector<bool> onAir;
  int liveFrames = 0;
  int liveResized = 0;
  hx::TBitmap24 liveLast;
  std::vector<double> liveRates;
};

}  // namespace lmstudent::test
