// Business objects: named server-side operations that clients run with
// "BOEXEC". A manager (TBOManager) holds a collection of items (TBOItem), each
// with a name, a note and a handler; a name that no item has goes to the
// manager's own handler.
//
// The request's "BONAME" is a name with optional argument text:
// "name(arg1, arg2)" runs the item "name" (letter case ignored) with the
// arguments split as comma text; text without a closing bracket is looked up
// whole as the name.
//
// Threads: "BOEXEC" runs on the requesting user's worker, so handlers are
// called from several threads at once and guard their own state. The
// manager's lock covers only the name split and the item lookup; handlers run
// outside it. Change the items while no request runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HxServerComponent.h"

namespace hx {

class ThxUser;
class ThxParams;
class TBOItem;
class TCustomBOLink;

/// A result table of the data services. The data services are not part of
/// this engine: a business object that returns one is answered with
/// "Invalid data error.". Freed by the server when AutoFreeDataset stays true.
class TDataSet {
 public:
  virtual ~TDataSet() = default;
};

/// The handler of one item. sParams holds the arguments of "BONAME", aParams
/// the request's parameters, aResult the parameters to send back.
using TBOExecute = std::function<bool(TBOItem* Sender, ThxUser* aUser, const std::vector<std::string>& sParams,
                                      ThxParams* aParams, ThxParams* aResult, TDataSet*& aDataset,
                                      bool& AutoFreeDataset)>;
/// The manager's handler for names that no item has.
using TBOExecuteEx = std::function<bool(TCustomBOLink* Sender, ThxUser* aUser, const std::string& aName,
                                        const std::vector<std::string>& sParams, ThxParams* aParams,
                                        ThxParams* aResult, TDataSet*& aDataset, bool& AutoFreeDataset)>;

/// One business object.
class TBOItem {
 public:
  std::string Name;
  std::string Note;
  TBOExecute OnExecute;

  /// Name + " - " + Note, or "TBOItem" when both are empty.
  std::string DisplayName() const;
};

/// The items of a manager, in order.
class TBOLinks {
 public:
  TBOLinks() = default;
  TBOLinks(const TBOLinks& other) { Assign(other); }
  TBOLinks& operator=(const TBOLinks& other) {
    if (this != &other) Assign(other);
    return *this;
  }

  /// Appends an empty item and returns it.
  TBOItem& Add();
  int Count() const { return static_cast<int>(FItems.size()); }
  TBOItem& Items(int index) { return *FItems.at(static_cast<size_t>(index)); }
  const TBOItem& Items(int index) const { return *FItems.at(static_cast<size_t>(index)); }
  void Delete(int index);
  void Clear() { FItems.clear(); }
  /// Replaces the items with copies of other's.
  void Assign(const TBOLinks& other);
  /// The first item whose Name equals name ignoring letter case, or null.
  TBOItem* Find(const std::string& name);

 private:
  std::vector<std::unique_ptr<TBOItem>> FItems;
};

/// Splits a "BONAME" text into the name and its arguments: with an opening
/// bracket and a later closing one, the name is the trimmed text before the
/// first "(" and the arguments are the comma text up to the last ")";
/// otherwise the whole trimmed text is the name and there are no arguments.
void SplitBOName(const std::string& text, std::string& name, std::vector<std::string>& args);

/// Splits comma text: items are separated by commas or blanks, double quotes
/// enclose an item that holds either (a doubled quote stands for one), and an
/// empty item between two commas stays.
std::vector<std::string> SplitCommaText(const std::string& text);

/// A business-object manager without published members.
class TCustomBOLink : public THxServerComponent {
 public:
  /// The items (change them while no request runs).
  TBOLinks& BOItems() { return FBOItems; }
  /// Assigning copies the items.
  void SetBOItems(const TBOLinks& items);
  /// For names that no item has.
  TBOExecuteEx OnExecute;

  /// Runs the business object named by text (name with optional argument
  /// text); false when there is none or it has no handler. Exceptions of
  /// handlers reach the caller.
  bool Execute(const std::string& text, ThxUser* aUser, ThxParams* aParams, ThxParams* aResult,
               TDataSet*& aDataset, bool& AutoFreeDataset);

 private:
  std::mutex FLock;  // guards the lookup
  TBOLinks FBOItems;
};

/// The manager that a server's BOManager property takes.
class TBOManager : public TCustomBOLink {};

}  // namespace hx
