/*
 * Builds the fixed-layout "Bans" dialog and keeps the server's list in FBans so that row i of
 * lstBans is always FBans[i]. ShowBans replaces both the rows and the heading. A click on Lift
 * hands the chosen entry's number to OnLift and disables the button; a later ShowBans clears the
 * selection, so Lift stays off until a row is chosen again.
 */
#include "uBans.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

namespace lmadmin {

namespace {

QString FromStd(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

/// One row: the name, then where it was seen from.
QString RowText(const lumora::TBanEntry& ban) {
  QStringList addresses;
  for (const std::string& address : ban.addresses) addresses << FromStd(address);
  // For example, a ban named "ann" seen from "a1" and "a2" shows as "ann — a1, a2"; a ban with no
  // addresses shows "ann — no address".
  return QString("%1 \u2014 %2").arg(FromStd(ban.name), addresses.isEmpty() ? "no address" : addresses.join(", "));
}

}  // namespace

TfrmBans::TfrmBans(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Bans");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(340, 260);

  lblState = new QLabel("Asking the server\u2026", this);
  lblState->setGeometry(12, 6, 316, 50);
  lblState->setWordWrap(true);
  lstBans = new QListWidget(this);
  lstBans->setGeometry(12, 60, 316, 148);
  lstBans->setSelectionMode(QAbstractItemView::SingleSelection);

  btnLift = new QPushButton("&Lift", this);
  btnLift->setGeometry(156, 220, 80, 28);
  btnLift->setToolTip("Lets the chosen student and its addresses log in again");
  btnClose = new QPushButton("Close", this);
  btnClose->setGeometry(248, 220, 80, 28);
  btnClose->setDefault(true);
  connect(btnLift, &QPushButton::clicked, this, &TfrmBans::btnLiftClick);
  connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
  connect(lstBans, &QListWidget::itemSelectionChanged, this, &TfrmBans::UpdateButtons);
  UpdateButtons();
}

void TfrmBans::ShowBans(const std::vector<lumora::TBanEntry>& bans) {
  FBans = bans;
  lstBans->clear();
  for (const lumora::TBanEntry& ban : FBans) lstBans->addItem(RowText(ban));
  // One entry reads "One student is banned…"; three read "3 students are banned…".
  const QString who = FBans.size() == 1 ? QString("One student is") : QString("%1 students are").arg(FBans.size());
  lblState->setText(FBans.empty() ? QString("Nobody is banned.")
                                  : who + " banned until the server program ends, by name and by the addresses "
                                          "each was seen from.");
  UpdateButtons();
}

void TfrmBans::btnLiftClick() {
  const int row = lstBans->currentRow();
  // currentRow can stay set after the selection is cleared, so the current item must also be
  // selected; the bound check keeps the row inside FBans.
  if (row < 0 || static_cast<size_t>(row) >= FBans.size() || !lstBans->currentItem()->isSelected()) return;
  // The server answers with the list as it is then; until it comes, the row
  // cannot be lifted twice.
  btnLift->setEnabled(false);
  // Without an OnLift handler the button stays disabled until the selection changes again.
  if (OnLift) OnLift(FBans[static_cast<size_t>(row)].number);
}

void TfrmBans::UpdateButtons() { btnLift->setEnabled(!lstBans->selectedItems().isEmpty()); }

}  // namespace lmadmin
