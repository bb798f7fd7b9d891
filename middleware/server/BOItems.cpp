/*
 * Keeps a list of named items and runs one from text such as "Name(a, b)". The text is split into
 * a trimmed name and comma-separated arguments, and the name is matched against the items with
 * SameNameAscii. The item's handler is called, or the link's own OnExecute when no item has that
 * name. The list is replaced by deep copies and read under FLock.
 */
#include "BOItems.h"

#include "HxList.h"

namespace hx {

namespace {

// IsBlank excludes NUL; Trim, unlike it, treats every byte up to space as blank, NUL included.
bool IsBlank(char c) { return c >= 1 && c <= ' '; }

std::string Trim(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

}  // namespace

std::string TBOItem::DisplayName() const {
  // An item whose name and note are both empty shows as "TBOItem". Otherwise, name "Orders" with
  // an empty note gives "Orders - ".
  if (Name.empty() && Note.empty()) return "TBOItem";
  return Name + " - " + Note;
}

TBOItem& TBOLinks::Add() {
  FItems.push_back(std::make_unique<TBOItem>());
  return *FItems.back();
}

void TBOLinks::Delete(int index) {
  if (index >= 0 && index < Count()) FItems.erase(FItems.begin() + index);
}

// The copies are built first and then swapped in, so a throw while copying leaves the list
// unchanged.
void TBOLinks::Assign(const TBOLinks& other) {
  std::vector<std::unique_ptr<TBOItem>> copies;
  copies.reserve(other.FItems.size());
  for (const auto& item : other.FItems) copies.push_back(std::make_unique<TBOItem>(*item));
  FItems.swap(copies);
}

TBOItem* TBOLinks::Find(const std::string& name) {
  for (const auto& item : FItems)
    if (SameNameAscii(item->Name, name)) return item.get();
  return nullptr;
}

// For example, `a,"x""y", ,` gives four items: a, x"y, an empty item, and the empty item after the
// final comma. Empty text gives none.
std::vector<std::string> SplitCommaText(const std::string& text) {
  std::vector<std::string> items;
  size_t p = 0;
  const size_t n = text.size();
  while (p < n && IsBlank(text[p])) ++p;
  while (p < n) {
    std::string item;
    if (text[p] == '"') {
      // A quoted item: up to the closing quote; a doubled quote is one quote.
      ++p;
      while (p < n) {
        if (text[p] == '"') {
          if (p + 1 < n && text[p + 1] == '"') {
            item += '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += text[p++];
      }
    } else {
      const size_t start = p;
      while (p < n && static_cast<unsigned char>(text[p]) > ' ' && text[p] != ',') ++p;
      item = text.substr(start, p - start);
    }
    items.push_back(std::move(item));
    while (p < n && IsBlank(text[p])) ++p;
    if (p < n && text[p] == ',') {
      // A comma that ends the text still separates an empty last item.
      if (p + 1 == n) items.emplace_back();
      do {
        ++p;
      } while (p < n && IsBlank(text[p]));
    }
  }
  return items;
}

void SplitBOName(const std::string& text, std::string& name, std::vector<std::string>& args) {
  args.clear();
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  // The name is what comes before the first '(' and the args come from between it and the last
  // ')'. For example, "Sum( 1, 2 ) x" gives Sum and [1, 2]. Without such a pair, the whole trimmed
  // text is the name and there are no args.
  if (open != std::string::npos && close != std::string::npos && close > open) {
    name = Trim(text.substr(0, open));
    args = SplitCommaText(text.substr(open + 1, close - open - 1));
  } else {
    name = Trim(text);
  }
}

void TCustomBOLink::SetBOItems(const TBOLinks& items) {
  std::lock_guard<std::mutex> lock(FLock);
  FBOItems.Assign(items);
}

bool TCustomBOLink::Execute(const std::string& text, ThxUser* aUser, ThxParams* aParams, ThxParams* aResult,
                            TDataSet*& aDataset, bool& AutoFreeDataset) {
  std::string name;
  std::vector<std::string> args;
  TBOItem* item = nullptr;
  TBOExecute itemHandler;
  {
    // The split and the lookup run under FLock; only the handler is copied out, and it is called
    // after the lock is released.
    std::lock_guard<std::mutex> lock(FLock);
    SplitBOName(text, name, args);
    item = FBOItems.Find(name);
    if (item) itemHandler = item->OnExecute;
  }
  if (item) {
    // A found item without a handler fails; the manager's handler is only
    // for names that no item has.
    if (!itemHandler) return false;
    return itemHandler(item, aUser, args, aParams, aResult, aDataset, AutoFreeDataset);
  }
  if (OnExecute) return OnExecute(this, aUser, name, args, aParams, aResult, aDataset, AutoFreeDataset);
  return false;
}

}  // namespace hx
