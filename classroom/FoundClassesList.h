// TFoundClassesList: the classes found on the local network, for the log-in
// dialogs of the student program and the console (ClassDiscovery.h). One
// line per class: its name, host and port, and its fingerprint's first
// groups; choosing one hands its host to the dialog, which still takes any
// host typed by hand. While nothing is found a line says so, or says why
// nothing can be found.
//
// Where the computer has system-wide pins, only classes whose fingerprint is
// one of them are listed, and the browser keeps no others: anybody can
// announce a class of any name.
//
// GUI thread; the message loop (QtLoop) must run for the browser's reports.
#pragma once

#include <QListWidget>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ClassDiscovery.h"

namespace lumora {

class TServerPins;

class TFoundClassesList : public QListWidget {
 public:
  /// browse: starts the platform's browser at once, with the system-wide pins
  /// of TServerPins() and the lab defaults' class as the preferred one.
  explicit TFoundClassesList(QWidget* parent = nullptr, bool browse = true);
  ~TFoundClassesList() override;

  /// Filters by the system-wide pins of pins, here and in the browser (none
  /// when they cannot be read: then nothing is listed, since a pin that
  /// cannot be read must not count as none).
  void SetPins(const TServerPins& pins);
  /// The class chosen by itself when it is found and nothing was chosen yet.
  void SetPreferredClass(const std::string& name);
  /// Replaces the browser (tests); null: browsing stops.
  void SetBrowser(std::unique_ptr<TClassBrowser> browser);

  /// Shows what the browser found, filtered and sorted.
  void ShowFound(const std::vector<TFoundClass>& found);
  /// Shows why nothing can be found (empty: nothing to say).
  void ShowProblem(const std::string& text);

  /// The classes listed now, in their order in the list.
  const std::vector<TFoundClass>& Listed() const { return FListed; }
  /// The line a listed class is shown with.
  static QString LineOf(const TFoundClass& found);

  /// The user chose a class (or it was chosen as the preferred one): the host
  /// to join.
  std::function<void(const std::string& host)> OnChosen;

 private:
  void Refill();
  /// What the browser keeps: the system-wide pins, if any.
  TPinFilter PinFilter() const;
  void Chosen(QListWidgetItem* item);

  std::unique_ptr<TClassBrowser> FBrowser;
  std::vector<TFoundClass> FFound;
  std::vector<TFoundClass> FListed;
  std::set<std::string> FSystemPins;
  bool FPinsUnreadable = false;
  std::string FPreferred;
  std::string FProblem;
  bool FChosen = false;
};

}  // namespace lumora
