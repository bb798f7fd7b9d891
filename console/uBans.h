// TfrmBans: the console's ban list ("Bans"): the students the teacher banned
// in this run of the server, each with the addresses it was seen from, and
// a button that lifts the chosen ban (for example when thin clients share a
// banned student's address). The dialog only shows and asks: the window
// hands it the lists the server sends and passes its lifts to the data
// module, which sends them. GUI thread.
#pragma once

#include <QDialog>

#include <cstdint>
#include <functional>
#include <vector>

#include "Classroom.h"

class QLabel;
class QListWidget;
class QPushButton;

namespace lmadmin {

class TfrmBans : public QDialog {
 public:
  explicit TfrmBans(QWidget* parent = nullptr);

  /// Shows the list the server sent (oldest ban first).
  void ShowBans(const std::vector<lumora::TBanEntry>& bans);
  /// The bans shown, in their rows' order.
  const std::vector<lumora::TBanEntry>& Bans() const { return FBans; }
  /// "Lift": the number of the chosen ban. Set by the window.
  std::function<void(uint32_t number)> OnLift;

  /// The state above the list: asking, none, or how many.
  QLabel* lblState = nullptr;
  QListWidget* lstBans = nullptr;
  QPushButton* btnLift = nullptr;
  QPushButton* btnClose = nullptr;

 private:
  void btnLiftClick();
  void UpdateButtons();

  std::vector<lumora::TBanEntry> FBans;
};

}  // namespace lmadmin
