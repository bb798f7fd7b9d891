// TdataList: named entries, each with a kind byte and a variant value. A
// plug-in service call returns its results in one (TpiList).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "HxVariant.h"

namespace hx {

class TStream;

/// The data attached to one entry of a TdataList.
struct TsListItem {
  uint8_t Kind = 0;
  Variant Value;
};

/// An ordered string list whose entries carry a TsListItem. Names need not be
/// unique. Not thread-safe.
class TdataList {
 public:
  int Count() const { return static_cast<int>(entries_.size()); }
  const std::string& Names(int index) const;
  TsListItem& Items(int index);
  const TsListItem& Items(int index) const;

  /// Appends an entry; returns its index.
  int Add(std::string_view name, uint8_t kind, const Variant& value);
  /// Index of the first entry named name (ASCII letter case ignored), or -1.
  int IndexOf(std::string_view name) const;
  void Delete(int index);
  void Clear() { entries_.clear(); }

  /// Writes magic, flag 0 (plain), body length and the body at the stream's position.
  void SaveToStream(TStream& stream) const;
  /// Clears, then reads a saved data list from the stream's position. A body
  /// flagged as compressed is expanded with zlib. Malformed input raises
  /// HxException (or EZCompressionError for a body that does not expand).
  void LoadFromStream(TStream& stream);

 private:
  struct Entry {
    std::string Name;
    TsListItem Item;
  };
  std::vector<Entry> entries_;
};

/// The plug-in data list.
using TpiList = TdataList;

}  // namespace hx
