// TmList: the ordered list of named, typed items that every Halvex message is.
// Serialising a list gives one list packet; loading a packet gives the list back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HxStream.h"
#include "HxStreamBase.h"
#include "HxType.h"
#include "HxVariant.h"

namespace hx {

/// The data block of an item: owned by the item like a unique pointer, freed
/// with std::free (so that a detached TgStream buffer can be adopted without
/// copying), and shared with the byte arrays that GetVariant decodes from it,
/// which read their bytes in place and may outlive the list, and with the byte
/// array that AddVariant carries without copying. The bytes of an item in a
/// list are not to be changed.
using TItemData = ByteBlock;

/// One item of a TmList.
struct TRefInfo {
  /// Item name; lookups ignore ASCII letter case.
  std::string Name;
  /// The list's next Id when the item was added; carried on the wire only.
  int32_t Id = 0;
  /// Value of a string item (type 3).
  std::string Text;
  /// One of ThxItemType, or any other code received from a peer.
  uint8_t ItemType = itBuffer;
  /// Bytes in Data; the text length for a string item; -1 for a reference item.
  int32_t Size = 0;
  /// The value of every type other than 3 and 8 (null when Size is 0).
  TItemData Data;
  /// The 4-byte value of a reference item (type 8).
  uint32_t Reference = 0;

  const uint8_t* Bytes() const { return Data.get(); }
};

/// Bytes a decoding budget counts for each item object of a list loaded with
/// it (its name and data are counted besides).
constexpr int64_t kDecodedItemSize = sizeof(TRefInfo);

/// The ordered, named item list. Not thread-safe: one thread uses a list at a time.
class TmList {
 public:
  /// An empty list; with a component, its send and receive hooks are copied.
  explicit TmList(const THXStreamBase* component = nullptr);
  TmList(const TmList&) = delete;
  TmList& operator=(const TmList&) = delete;
  TmList(TmList&&) = default;
  TmList& operator=(TmList&&) = default;
  ~TmList();

  /// Compress the body when serialising (see MinCompressSize).
  bool Compress = false;
  /// The body must be larger than this to be compressed; 0 means any size.
  uint32_t MinCompressSize = 20480;
  TOnListSTream OnSendStream;
  TOnListSTream OnReceiveStream;

  /// Copies the component's OnSendStream and OnReceiveStream.
  void AssignHooks(const THXStreamBase& component);

  // Adding replaces: any item of the same name is removed first, and the new
  // item goes to the end with Id = next Id.
  void AddByte(std::string_view name, uint8_t value);
  void AddInteger(std::string_view name, int32_t value);
  void AddString(std::string_view name, std::string_view value);
  /// Copies the stream's whole content from offset 0; a null stream adds nothing.
  void AddStream(std::string_view name, TStream* stream);
  void AddInt64(std::string_view name, int64_t value);
  /// OLE Automation date (days since 30 December 1899).
  void AddDateTime(std::string_view name, double value);
  /// Stores the value's variant encoding (a byte array that already sits
  /// behind its encoding header is shared, not copied).
  void AddVariant(std::string_view name, const Variant& value);
  /// Appends an item as it stands (Id kept, no replacement, next Id unchanged),
  /// the way a loaded packet's items are appended.
  void Append(TRefInfo item);

  /// Index of the first item named name (ASCII case ignored), or -1.
  int Find(std::string_view name) const;
  int Count() const { return static_cast<int>(items_.size()); }
  const TRefInfo& Items(int index) const;
  int32_t NextId() const { return nextId_; }

  void Delete(int index);
  /// Does nothing when the name is absent.
  void DeleteByName(std::string_view name);
  /// Removes every item and restarts Ids at 0.
  void Clear();
  /// Removes every item, keeping the next Id.
  void ClearItems();

  // Typed getters raise hx::Exception "Incompatible data type" when the item
  // has another type, and HxException when its block is too short for the type.
  uint8_t GetByte(int index) const;
  int32_t GetInteger(int index) const;
  const std::string& GetString(int index) const;
  int64_t GetInt64(int index) const;
  /// Decodes with a fresh budget of the process-wide DecodeLimits().
  Variant GetVariant(int index) const;
  /// Decodes charging budget (the budget of the packet the list came from).
  Variant GetVariant(int index, THxDecodeBudget& budget) const;
  /// Writes a stream item's bytes at the stream's position.
  void GetStream(int index, TStream& stream) const;
  /// Copies a raw buffer item (type 0) into memory, which must hold Size bytes
  /// (memorySize smaller than Size raises HxException).
  void GetBuffer(int index, void* memory, size_t memorySize) const;
  /// Loads a nested list item into list; the load's result is not reported.
  void GetList(int index, TmList& list) const;

  // By name: the default when the name is absent.
  uint8_t GetByteByName(std::string_view name, uint8_t defaultValue) const;
  int32_t GetIntegerByName(std::string_view name, int32_t defaultValue) const;
  std::string GetStringByName(std::string_view name, std::string_view defaultValue) const;
  int64_t GetInt64ByName(std::string_view name, int64_t defaultValue) const;
  Variant GetVariantByName(std::string_view name, const Variant& defaultValue) const;
  Variant GetVariantByName(std::string_view name, const Variant& defaultValue, THxDecodeBudget& budget) const;
  /// The type tag that the encoding of the variant item named name starts
  /// with (see HxVariantFormat.h), read without decoding the value; nothing
  /// when the name is absent, the item is not a variant or is too short.
  std::optional<uint32_t> VariantTagByName(std::string_view name) const;
  /// Leaves the stream untouched when the name is absent.
  void GetStreamByName(std::string_view name, TStream& stream) const;
  /// Raises hx::Exception "Invalid name of buffer" when the name is absent.
  void GetBufferByName(std::string_view name, void* memory, size_t memorySize) const;
  /// Clears list, then loads the nested list item when the name is present.
  void GetListByName(std::string_view name, TmList& list) const;

  /// Clears target, then moves every item of source (with its Id, in order)
  /// to target; source ends empty.
  static void MoveItems(TmList& source, TmList& target);

  /// Appends one list packet at the stream's position (compressed and passed
  /// through OnSendStream as set up).
  void SaveToStream(TStream& stream) const;
  /// Clears the list and reads the packet that the stream holds from offset 0.
  /// False when it is not a valid list packet (the list then holds the items
  /// read so far). A body that does not expand raises EZCompressionError.
  /// With a budget, the items are charged to it (kDecodedItemSize each, with
  /// their names and data) and a list over budget raises EDecodeLimitError.
  bool LoadFromStream(TStream& stream, THxDecodeBudget* budget = nullptr);

  /// Writes the item block (the uncompressed body) at the stream's position.
  void WriteItemBlock(TStream& stream) const;
  /// Size in bytes of the item block WriteItemBlock writes.
  int64_t ItemBlockSize() const;
  /// Appends the items of an item block; false when it is malformed. With a
  /// budget, as LoadFromStream.
  bool ReadItemBlock(const uint8_t* data, int64_t size, THxDecodeBudget* budget = nullptr);

 private:
  void AddItem(std::string_view name, uint8_t type, const void* data, int64_t size);
  void AddItem(TRefInfo&& item);
  const TRefInfo& Typed(int index, uint8_t type) const;
  void ResetCapacity();

  std::vector<TRefInfo> items_;
  int32_t nextId_ = 0;
};

/// Case-insensitive comparison of ASCII letters; other bytes compare exactly.
bool SameNameAscii(std::string_view a, std::string_view b);

}  // namespace hx
