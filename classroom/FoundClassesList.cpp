/*
 * Lists the classes a browser reports, keeping only those that match the computer's system-wide
 * pins, and passes the host of the class the user picks to OnChosen. SetPins stores the pins, or
 * marks them unreadable, and hands the same filter to the browser. The browser's OnChanged and
 * OnProblem callbacks feed ShowFound and ShowProblem. Every change ends in Refill, which rebuilds
 * FListed and the widget's rows from the stored state. Each row keeps its index into FListed,
 * which Chosen reads back. The preferred class is picked once by itself, and only until FChosen
 * has been set.
 */
#include "FoundClassesList.h"

#include <exception>

#include "HxTlsIdentity.h"
#include "LabDefaults.h"
#include "ServerPins.h"

namespace lumora {

namespace {

// Passes the explicit size, so the whole byte string is converted, not just the part before a zero
// byte.
QString FromStd(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The data role that holds a class's index in FListed (absent: a note).
constexpr int kIndexRole = Qt::UserRole + 1;

}  // namespace

TFoundClassesList::TFoundClassesList(QWidget* parent, bool browse) : QListWidget(parent) {
  setToolTip("Classes that announce themselves on this network. Choose one, or type the teacher's computer.");
  // Clicks and activations (keyboard or double click) both lead to Chosen, which ignores rows that
  // are not classes.
  connect(this, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { Chosen(item); });
  connect(this, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { Chosen(item); });
  // Without browsing there are no pins and no browser, so Refill shows the "No class found." note.
  if (!browse) {
    Refill();
    return;
  }
  // The pins are set before the browser exists, so SetBrowser hands the finished filter to the
  // browser before it starts.
  SetPins(TServerPins());
  try {
    SetPreferredClass(ReadLabDefaults(LabDefaultsFile()).className);
  } catch (const std::exception&) {
    // The pins' filter above already lists nothing when the file is unreadable.
  }
  SetBrowser(MakeClassBrowser());
}

TFoundClassesList::~TFoundClassesList() = default;

void TFoundClassesList::SetPins(const TServerPins& pins) {
  try {
    FSystemPins = pins.SystemFingerprints();
    FPinsUnreadable = false;
  } catch (const std::exception& e) {
    FSystemPins.clear();
    FPinsUnreadable = true;
    // The error text becomes the note Refill shows, and ShowProblem will not overwrite it while
    // the pins stay unreadable.
    FProblem = e.what();
  }
  if (FBrowser) FBrowser->SetPinFilter(PinFilter());
  Refill();
}

// Returns std::nullopt when there is nothing to filter by, and an empty set when nothing is to be
// kept.
TPinFilter TFoundClassesList::PinFilter() const {
  // Pins that cannot be read keep nothing, as they list nothing.
  if (FPinsUnreadable) return std::set<std::string>();
  if (FSystemPins.empty()) return std::nullopt;
  return FSystemPins;
}

void TFoundClassesList::SetPreferredClass(const std::string& name) {
  FPreferred = name;
  Refill();
}

void TFoundClassesList::SetBrowser(std::unique_ptr<TClassBrowser> browser) {
  FBrowser = std::move(browser);
  if (!FBrowser) return;
  // The callbacks capture this; FBrowser is a member, so the browser is destroyed together with
  // the list.
  FBrowser->OnChanged = [this](const std::vector<TFoundClass>& found) { ShowFound(found); };
  FBrowser->OnProblem = [this](const std::string& text) { ShowProblem(text); };
  // The browser drops what the list would not show before it keeps it.
  FBrowser->SetPinFilter(PinFilter());
  FBrowser->Start();
  Refill();
}

void TFoundClassesList::ShowFound(const std::vector<TFoundClass>& found) {
  FFound = found;
  Refill();
}

void TFoundClassesList::ShowProblem(const std::string& text) {
  if (FPinsUnreadable) return;  // that problem comes first
  FProblem = text;
  Refill();
}

// Example: name "Room 101", host "fe80::1", port 4000 gives "Room 101 — [fe80::1]:4000", followed
// by the first 19 characters of the formatted fingerprint and an ellipsis when there is a
// fingerprint.
QString TFoundClassesList::LineOf(const TFoundClass& found) {
  // An IPv6 address is written in brackets before its port.
  const std::string host = HostToJoin(found);
  const std::string where = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  QString line = FromStd(found.name) + QString::fromUtf8(" \u2014 ") + FromStd(where) + ":" +
                 QString::number(found.port);
  if (!found.fingerprint.empty()) {
    // The first groups, enough to tell classes apart; the whole fingerprint
    // is in the tool tip and is checked at the first connection.
    line += "  " + FromStd(hx::FormatFingerprint(found.fingerprint).substr(0, 19)) + QString::fromUtf8(" \u2026");
  }
  return line;
}

void TFoundClassesList::Refill() {
  FListed = FPinsUnreadable ? std::vector<TFoundClass>() : ListedClasses(FFound, FSystemPins);
  // The blocker stays alive for the whole rebuild, including the preferred row's setCurrentRow
  // below, so rebuilding sends no selection signals.
  const QSignalBlocker quiet(this);
  clear();
  int preferred = -1;
  for (size_t i = 0; i < FListed.size(); ++i) {
    const TFoundClass& found = FListed[i];
    auto* item = new QListWidgetItem(LineOf(found), this);
    // Chosen maps a row back to its class through this index, so FListed must stay as it is until
    // the next rebuild.
    item->setData(kIndexRole, static_cast<int>(i));
    QString tip = "Host: " + FromStd(found.host);
    for (const std::string& address : found.addresses) tip += "\n" + FromStd(address);
    tip += "\nFingerprint: " +
           (found.fingerprint.empty() ? QString("none (the server does not encrypt)")
                                      : FromStd(hx::FormatFingerprint(found.fingerprint)));
    item->setToolTip(tip);
    // Picks the first listed class whose name matches exactly, letter case included.
    if (!FPreferred.empty() && found.name == FPreferred && preferred < 0) preferred = static_cast<int>(i);
  }
  // The note gives a reason in this order: a stored problem, then classes that the pins filtered
  // out, then still searching or no browser.
  if (FListed.empty()) {
    QString note;
    if (!FProblem.empty()) {
      note = FromStd(FProblem);
    } else if (!FFound.empty()) {
      note = "No class here matches the server pinned on this computer.";
    } else {
      note = FBrowser ? QString("Looking for classes on this network\u2026") : QString("No class found.");
    }
    auto* item = new QListWidgetItem(note, this);
    // The note has no index data and no item flags, so it cannot be selected and Chosen ignores
    // it.
    item->setFlags(Qt::NoItemFlags);
    item->setToolTip(note);
  }
  // The row is chosen by calling Chosen directly, because the blocker suppresses signals. Once
  // FChosen is set, later refills no longer override the user's choice.
  if (preferred >= 0 && !FChosen) {
    setCurrentRow(preferred);
    Chosen(item(preferred));
  }
}

void TFoundClassesList::Chosen(QListWidgetItem* item) {
  if (item == nullptr) return;
  const QVariant index = item->data(kIndexRole);
  if (!index.isValid()) return;
  const int i = index.toInt();
  // Rejects stale indices, so a row can never reach past FListed.
  if (i < 0 || static_cast<size_t>(i) >= FListed.size()) return;
  FChosen = true;
  if (OnChosen) OnChosen(HostToJoin(FListed[static_cast<size_t>(i)]));
}

}  // namespace lumora
