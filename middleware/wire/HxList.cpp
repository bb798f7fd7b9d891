/*
 * Implements TmList, an ordered list of named, typed items (TRefInfo), and its packet form. Add*
 * replace any item with the same ASCII-case-insensitive name and number new items from nextId_.
 * Append keeps the item's own id and any duplicates. The getters check an item's type and size
 * before reading its bytes. A packet is a header filled by FillListHeader, followed by an item
 * block. SaveToStream writes the block straight behind the header, unless compression or a send
 * hook needs the body in memory first. LoadFromStream checks the header, expands and unwraps the
 * body in the reverse order, then parses it with a bounds-checked cursor and an optional decoding
 * budget.
 */
#include "HxList.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "HxBufferStream.h"
#include "HxByteSinks.h"
#include "HxException.h"
#include "HxPacket.h"
#include "HxPacketFormat.h"
#include "HxZCompress.h"

namespace hx {

namespace {

constexpr size_t kInitialCapacity = 32;
// TRefInfo::Size is an int32_t, so no item may hold more bytes than that type can count.
constexpr int64_t kMaxItemSize = std::numeric_limits<int32_t>::max();
// The packet length field in the header is a uint32_t.
constexpr int64_t kMaxPacketLength = std::numeric_limits<uint32_t>::max();

// Only A to Z are folded, so other bytes, including non-ASCII ones, must match exactly.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A size of zero or less gives an empty block whose get() is null.
TItemData AllocateData(int64_t size) {
  if (size <= 0) return TItemData();
  return TItemData::Allocate(static_cast<size_t>(size));
}

template <typename T>
T LoadLittle(const uint8_t* p) {
  T value;
  // memcpy avoids unaligned reads from packet bytes.
  std::memcpy(&value, p, sizeof value);
  return TStream::FromLittleEndian(value);
}

template <typename T>
void StoreLittle(uint8_t* p, T value) {
  // The same conversion serves both directions, since swapping the bytes twice restores them; on a
  // little-endian host it does nothing.
  value = TStream::FromLittleEndian(value);
  std::memcpy(p, &value, sizeof value);
}

/// Reads little-endian fields from a block; every read is checked against the
/// bytes that remain, so a lying length can never reach past the block.
class TByteCursor {
 public:
  // A negative size is treated as an empty block.
  TByteCursor(const uint8_t* data, int64_t size) : p_(data), left_(size < 0 ? 0 : size) {}

  template <typename T>
  bool Read(T& value) {
    // A short read fails without moving the cursor.
    if (left_ < static_cast<int64_t>(sizeof(T))) return false;
    value = LoadLittle<T>(p_);
    p_ += sizeof(T);
    left_ -= sizeof(T);
    return true;
  }
  bool Take(int64_t count, const uint8_t*& out) {
    // Hands back a pointer into the block without copying; a negative count is refused like an
    // oversized one.
    if (count < 0 || count > left_) return false;
    out = p_;
    p_ += count;
    left_ -= count;
    return true;
  }
  int64_t Left() const { return left_; }

 private:
  const uint8_t* p_;
  int64_t left_;
};

[[noreturn]] void ThrowIncompatible() { throw Exception("Incompatible data type"); }

// Items from Append or a packet may hold fewer bytes than their type needs; for example, an
// itInteger item of size 2 raises "Item data is too short".
void RequireSize(const TRefInfo& item, int64_t needed, const char* operation) {
  if (item.Size < needed) throw HxException::Format("Item data is too short", operation);
}

void FillListHeader(uint8_t* header, uint32_t packetLength, bool isCompress, bool isCrypt, uint32_t bodyLength) {
  // Zeroing first leaves every header byte that no field sets at 0.
  std::memset(header, 0, kListHeaderSize);
  StoreLittle<uint32_t>(header, packetLength);
  StoreLittle<uint32_t>(header + 4, kPacketKindList);
  StoreLittle<uint32_t>(header + kListMagicOffset, kListMagic);
  header[kListIsCompressOffset] = isCompress ? 1 : 0;
  header[kListIsCryptOffset] = isCrypt ? 1 : 0;
  StoreLittle<uint32_t>(header + kListBodyLengthOffset, bodyLength);
}

void WriteListHeader(TStream& stream, uint32_t packetLength, bool isCompress, bool isCrypt,
                     uint32_t bodyLength) {
  uint8_t header[kListHeaderSize];
  FillListHeader(header, packetLength, isCompress, isCrypt, bodyLength);
  stream.WriteBuffer(header, kListHeaderSize);
}

// The item block goes either to a stream or straight into memory sized by
// ItemBlockSize; one writer serves both.
using wire_detail::PutString;
using StreamOut = wire_detail::StreamSink;
// The sink gets exactly the size from ItemBlockSize, so PutItemBlock and ItemBlockSize must count
// the same bytes.
struct MemoryOut : wire_detail::MemorySink {
  MemoryOut(uint8_t* out, int64_t size) : MemorySink(out, size, "Item block larger than its size") {}
};

// The layout of each item is: id, name, type byte, then the text, a reference or a uint32 size
// with the data. ItemBlockSize and ReadItemBlock follow the same layout.
template <typename Out>
void PutItemBlock(const std::vector<TRefInfo>& items, Out& out) {
  static const uint8_t kReserved[kItemBlockReservedSize] = {};
  out.Put(kReserved, kItemBlockReservedSize);
  out.template Value<uint32_t>(static_cast<uint32_t>(items.size()));
  for (const TRefInfo& item : items) {
    out.template Value<int32_t>(item.Id);
    PutString(out, item.Name);
    out.template Value<uint8_t>(item.ItemType);
    if (item.ItemType == itString) {
      PutString(out, item.Text);
    } else if (item.ItemType == itReference) {
      out.template Value<uint32_t>(item.Reference);
    } else {
      // A negative Size on a data item is written as length 0 with no bytes.
      int32_t size = item.Size > 0 ? item.Size : 0;
      out.template Value<uint32_t>(static_cast<uint32_t>(size));
      out.Put(item.Bytes(), size);
    }
  }
}

uint32_t CheckedPacketLength(int64_t bodySize) {
  // The header counts toward the uint32 packet length, so a body within kListHeaderSize of the
  // limit is already refused.
  if (bodySize + kListHeaderSize > kMaxPacketLength) {
    throw HxException::Format("Packet is too large", "SaveToStream");
  }
  return static_cast<uint32_t>(bodySize + kListHeaderSize);
}

}  // namespace

bool SameNameAscii(std::string_view a, std::string_view b) {
  // A difference in length settles the result before any character is compared.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

TmList::TmList(const THXStreamBase* component) {
  items_.reserve(kInitialCapacity);
  // Without a component the send and receive hooks stay empty.
  if (component) AssignHooks(*component);
}

TmList::~TmList() = default;

void TmList::AssignHooks(const THXStreamBase& component) {
  OnSendStream = component.OnSendStream;
  OnReceiveStream = component.OnReceiveStream;
}

// ---- Adding and removing -------------------------------------------------------

void TmList::AddItem(TRefInfo&& item) {
  // Every item of that name goes, so a list built by Add* never holds two.
  for (size_t i = items_.size(); i-- > 0;) {
    // Walking from the end means an erase never shifts an item that has not been checked yet.
    if (SameNameAscii(items_[i].Name, item.Name)) items_.erase(items_.begin() + static_cast<ptrdiff_t>(i));
  }
  // Ids keep increasing across Delete and ClearItems; only Clear starts them again at 0.
  item.Id = nextId_++;
  items_.push_back(std::move(item));
}

void TmList::AddItem(std::string_view name, uint8_t type, const void* data, int64_t size) {
  // Refused before the narrowing to int32_t below.
  if (size > kMaxItemSize) throw HxException::Format("Item is too large", "Add");
  TRefInfo item;
  item.Name = name;
  item.ItemType = type;
  item.Size = static_cast<int32_t>(size);
  item.Data = AllocateData(size);
  // With size 0, Data is empty and data is not read.
  if (size > 0) std::memcpy(item.Data.get(), data, static_cast<size_t>(size));
  AddItem(std::move(item));
}

void TmList::AddByte(std::string_view name, uint8_t value) { AddItem(name, itByte, &value, 1); }

void TmList::AddInteger(std::string_view name, int32_t value) {
  uint8_t bytes[4];
  // Stored little-endian, so the item bytes are the same on any host.
  StoreLittle<int32_t>(bytes, value);
  AddItem(name, itInteger, bytes, sizeof bytes);
}

void TmList::AddString(std::string_view name, std::string_view value) {
  if (static_cast<int64_t>(value.size()) > kMaxItemSize) {
    throw HxException::Format("Item is too large", "AddString");
  }
  TRefInfo item;
  item.Name = name;
  item.ItemType = itString;
  // String items keep their text in Text, not Data; Size only mirrors its length.
  item.Text = value;
  item.Size = static_cast<int32_t>(value.size());
  AddItem(std::move(item));
}

void TmList::AddStream(std::string_view name, TStream* stream) {
  // A null stream adds nothing and leaves any existing item of that name in place.
  if (!stream) return;
  int64_t size = stream->Size();
  if (size > kMaxItemSize) throw HxException::Format("Item is too large", "AddStream");
  TRefInfo item;
  item.Name = name;
  item.ItemType = itStream;
  item.Size = static_cast<int32_t>(size);
  item.Data = AllocateData(size);
  // A stream with its bytes in one block is copied from its start whatever its position; both
  // paths leave the position at the end.
  if (const uint8_t* memory = StreamMemory(*stream)) {
    if (size > 0) std::memcpy(item.Data.get(), memory, static_cast<size_t>(size));
    stream->SetPosition(size);
  } else {
    stream->SetPosition(0);
    stream->ReadBuffer(item.Data.get(), size);
  }
  AddItem(std::move(item));
}

void TmList::AddInt64(std::string_view name, int64_t value) {
  uint8_t bytes[8];
  StoreLittle<int64_t>(bytes, value);
  AddItem(name, itInt64, bytes, sizeof bytes);
}

void TmList::AddDateTime(std::string_view name, double value) {
  uint8_t bytes[8];
  std::memcpy(bytes, &value, sizeof bytes);
  // Reversing the eight bytes on a big-endian host puts them in little-endian order.
  if constexpr (std::endian::native != std::endian::little) {
    for (int i = 0; i < 4; ++i) std::swap(bytes[i], bytes[7 - i]);
  }
  AddItem(name, itDateTime, bytes, sizeof bytes);
}

void TmList::AddVariant(std::string_view name, const Variant& value) {
  if (value.IsByteArray()) {
    // A byte array whose bytes already sit behind their encoding header (one
    // decoded from a packet, or built from memory) is carried as it is.
    TItemData shared = value.ByteStorage().EncodedBlock();
    // The item's bytes are the header plus the array's bytes, which is the span EncodedBlock
    // covers.
    const int64_t size = kByteArrayHeaderSize + static_cast<int64_t>(value.ByteStorage().size());
    // An empty EncodedBlock or one too large for an item falls through to encoding the value anew.
    if (shared && size <= kMaxItemSize) {
      TRefInfo item;
      item.Name = name;
      item.ItemType = itVariant;
      item.Size = static_cast<int32_t>(size);
      item.Data = std::move(shared);
      AddItem(std::move(item));
      return;
    }
  }
  // Otherwise sized first, then encoded straight into the item's block: one
  // allocation and one copy of the value's bytes.
  const int64_t size = EncodedVariantSize(value);
  if (size > kMaxItemSize) throw HxException::Format("Item is too large", "AddVariant");
  TRefInfo item;
  item.Name = name;
  item.ItemType = itVariant;
  item.Size = static_cast<int32_t>(size);
  item.Data = AllocateData(size);
  EncodeVariant(value, item.Data.get(), size);
  AddItem(std::move(item));
}

// Unlike AddItem, nothing is replaced and the item's Id is kept as given.
void TmList::Append(TRefInfo item) {
  // Keep the item self-consistent so that it serialises exactly as it reads.
  if (item.ItemType == itString) {
    if (static_cast<int64_t>(item.Text.size()) > kMaxItemSize) {
      throw HxException::Format("Item is too large", "Append");
    }
    item.Size = static_cast<int32_t>(item.Text.size());
    item.Data.reset();
  } else if (item.ItemType == itReference) {
    // A reference carries no data; Size -1 marks that, as ReadItemBlock does.
    item.Size = -1;
    item.Data.reset();
  } else if (item.Size < 0 || (item.Size > 0 && !item.Data)) {
    throw HxException::Format("Item size does not match its data", "Append");
  }
  items_.push_back(std::move(item));
}

int TmList::Find(std::string_view name) const {
  // First match wins; duplicates from Append or a packet behind it are reachable only by index.
  for (size_t i = 0; i < items_.size(); ++i) {
    if (SameNameAscii(items_[i].Name, name)) return static_cast<int>(i);
  }
  return -1;
}

const TRefInfo& TmList::Items(int index) const {
  if (index < 0 || index >= Count()) {
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  }
  return items_[static_cast<size_t>(index)];
}

void TmList::Delete(int index) {
  Items(index);  // bounds check
  items_.erase(items_.begin() + index);
}

void TmList::DeleteByName(std::string_view name) {
  int index = Find(name);
  // A name that is not present is ignored.
  if (index >= 0) Delete(index);
}

void TmList::ResetCapacity() {
  // The list shrinks only when it has grown past the initial reserve; the swap releases the old
  // storage.
  if (items_.capacity() > kInitialCapacity) {
    std::vector<TRefInfo> fresh;
    fresh.reserve(kInitialCapacity);
    items_.swap(fresh);
  }
}

void TmList::Clear() {
  // Clear also restarts ids at 0; ClearItems keeps nextId_.
  ClearItems();
  nextId_ = 0;
}

void TmList::ClearItems() {
  items_.clear();
  ResetCapacity();
}

void TmList::MoveItems(TmList& source, TmList& target) {
  // Without this check, target.Clear() would empty the source too.
  if (&source == &target) return;
  target.Clear();
  // Items move with their ids. The target's nextId_ is reset by Clear, and the source keeps its
  // own.
  target.items_ = std::move(source.items_);
  source.items_ = std::vector<TRefInfo>();
  source.items_.reserve(kInitialCapacity);
}

// ---- Getters -------------------------------------------------------------------

const TRefInfo& TmList::Typed(int index, uint8_t type) const {
  // A bad index raises first, then a type mismatch raises "Incompatible data type".
  const TRefInfo& item = Items(index);
  if (item.ItemType != type) ThrowIncompatible();
  return item;
}

uint8_t TmList::GetByte(int index) const {
  const TRefInfo& item = Typed(index, itByte);
  RequireSize(item, 1, "GetByte");
  return item.Bytes()[0];
}

int32_t TmList::GetInteger(int index) const {
  const TRefInfo& item = Typed(index, itInteger);
  RequireSize(item, 4, "GetInteger");
  return LoadLittle<int32_t>(item.Bytes());
}

// No size check is needed: the text lives in Text, whatever Size says.
const std::string& TmList::GetString(int index) const { return Typed(index, itString).Text; }

int64_t TmList::GetInt64(int index) const {
  const TRefInfo& item = Typed(index, itInt64);
  RequireSize(item, 8, "GetInt64");
  return LoadLittle<int64_t>(item.Bytes());
}

Variant TmList::GetVariant(int index) const {
  const TRefInfo& item = Typed(index, itVariant);
  // Byte arrays share the item's block instead of copying it.
  return DecodeVariant(item.Bytes(), item.Size, item.Data.Share());
}

Variant TmList::GetVariant(int index, THxDecodeBudget& budget) const {
  const TRefInfo& item = Typed(index, itVariant);
  // Same as above, but everything decoded is charged to the caller's budget.
  return DecodeVariant(item.Bytes(), item.Size, item.Data.Share(), nullptr, &budget);
}

void TmList::GetStream(int index, TStream& stream) const {
  const TRefInfo& item = Typed(index, itStream);
  // Appends at the stream's current position; the stream is not cleared first.
  stream.WriteBuffer(item.Bytes(), item.Size);
}

void TmList::GetBuffer(int index, void* memory, size_t memorySize) const {
  const TRefInfo& item = Typed(index, itBuffer);
  // For example, an item of size 16 and an 8-byte buffer raise "Buffer is too small"; nothing is
  // copied.
  if (static_cast<uint64_t>(item.Size) > memorySize) {
    throw HxException::Format("Buffer is too small", "GetBuffer");
  }
  if (item.Size > 0) std::memcpy(memory, item.Bytes(), static_cast<size_t>(item.Size));
}

void TmList::GetList(int index, TmList& list) const {
  const TRefInfo& item = Typed(index, itList);
  // The nested packet is read in place from the item's bytes.
  TBufferStream packet(item.Bytes(), item.Size);
  if (&list == this) {
    // Loading clears the target, which would free the bytes being read.
    TmList nested;
    // The temporary list gets the same hooks, so a nested packet is unwrapped as the target would
    // unwrap it.
    nested.OnSendStream = OnSendStream;
    nested.OnReceiveStream = OnReceiveStream;
    nested.LoadFromStream(packet);
    list.Clear();
    MoveItems(nested, list);
    return;
  }
  list.LoadFromStream(packet);
}

uint8_t TmList::GetByteByName(std::string_view name, uint8_t defaultValue) const {
  int index = Find(name);
  // A missing name gives the default, but an item of another type still raises through GetByte.
  return index < 0 ? defaultValue : GetByte(index);
}

int32_t TmList::GetIntegerByName(std::string_view name, int32_t defaultValue) const {
  int index = Find(name);
  return index < 0 ? defaultValue : GetInteger(index);
}

std::string TmList::GetStringByName(std::string_view name, std::string_view defaultValue) const {
  int index = Find(name);
  return index < 0 ? std::string(defaultValue) : GetString(index);
}

int64_t TmList::GetInt64ByName(std::string_view name, int64_t defaultValue) const {
  int index = Find(name);
  return index < 0 ? defaultValue : GetInt64(index);
}

Variant TmList::GetVariantByName(std::string_view name, const Variant& defaultValue) const {
  int index = Find(name);
  return index < 0 ? defaultValue : GetVariant(index);
}

Variant TmList::GetVariantByName(std::string_view name, const Variant& defaultValue,
                                 THxDecodeBudget& budget) const {
  int index = Find(name);
  return index < 0 ? defaultValue : GetVariant(index, budget);
}

std::optional<uint32_t> TmList::VariantTagByName(std::string_view name) const {
  int index = Find(name);
  if (index < 0) return std::nullopt;
  const TRefInfo& item = items_[static_cast<size_t>(index)];
  // Items that are absent, not variants, shorter than four bytes or without data give no tag.
  if (item.ItemType != itVariant || item.Size < 4 || item.Bytes() == nullptr) return std::nullopt;
  const uint8_t* p = item.Bytes();
  // The first four bytes, read little-endian without decoding the value; bytes 01 00 00 00 give 1.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void TmList::GetStreamByName(std::string_view name, TStream& stream) const {
  int index = Find(name);
  // A missing name leaves the stream untouched, whereas GetBufferByName raises and GetListByName
  // clears the target list.
  if (index >= 0) GetStream(index, stream);
}

void TmList::GetBufferByName(std::string_view name, void* memory, size_t memorySize) const {
  int index = Find(name);
  if (index < 0) throw Exception("Invalid name of buffer");
  GetBuffer(index, memory, memorySize);
}

void TmList::GetListByName(std::string_view name, TmList& list) const {
  int index = Find(name);
  if (index < 0) {
    list.Clear();
    return;
  }
  GetList(index, list);
}

// ---- The item block --------------------------------------------------------------

int64_t TmList::ItemBlockSize() const {
  int64_t total = kItemBlockHeaderSize;
  for (const TRefInfo& item : items_) {
    // Per item: 4 bytes for the id, 4 for the name length, the name, and 1 for the type. An item
    // "ab" holding an integer adds 11 + 4 + 4 = 19 bytes.
    total += 4 + 4 + static_cast<int64_t>(item.Name.size()) + 1;
    if (item.ItemType == itString) {
      total += 4 + static_cast<int64_t>(item.Text.size());
    } else if (item.ItemType == itReference) {
      total += 4;
    } else {
      total += 4 + (item.Size > 0 ? item.Size : 0);
    }
  }
  return total;
}

void TmList::WriteItemBlock(TStream& stream) const {
  // A memory stream is extended by exactly the block size and written in place.
  if (auto* memory = dynamic_cast<TMemoryStream*>(&stream)) {
    const int64_t size = ItemBlockSize();
    MemoryOut out(memory->Extend(size), size);
    PutItemBlock(items_, out);
    return;
  }
  StreamOut out(stream);
  PutItemBlock(items_, out);
}

bool TmList::ReadItemBlock(const uint8_t* data, int64_t size, THxDecodeBudget* budget) {
  TByteCursor cursor(data, size);
  const uint8_t* bytes = nullptr;
  uint32_t count = 0;
  // The reserved bytes are skipped without being checked.
  if (!cursor.Take(kItemBlockReservedSize, bytes) || !cursor.Read(count)) return false;
  // Each item takes at least kMinItemSize bytes: a larger count is a lie, and
  // checking it first keeps the reservation below from trusting it.
  if (count > cursor.Left() / kMinItemSize) return false;
  // The item objects are charged before they are reserved; each item's name
  // and data as it is read.
  if (budget) budget->Charge(0, int64_t{count} * kDecodedItemSize);
  items_.reserve(items_.size() + count);
  for (uint32_t i = 0; i < count; ++i) {
    // Each item is read where it will stay; a malformed one is not kept.
    uint32_t nameLength = 0, length = 0;
    int32_t id = 0;
    uint8_t type = 0;
    const uint8_t* name = nullptr;
    if (!cursor.Read(id) || !cursor.Read(nameLength) || !cursor.Take(nameLength, name) || !cursor.Read(type)) {
      // Returning false keeps the items already read; the item being read has not been added yet.
      return false;
    }
    uint32_t reference = 0;
    if (type == itReference) {
      if (!cursor.Read(reference)) return false;
    } else if (!cursor.Read(length) || length > kMaxItemSize || !cursor.Take(length, bytes)) {
      return false;
    }
    // Charged before the name and data are copied, so an over-budget item raises EDecodeLimitError
    // before its memory is taken.
    if (budget) budget->Charge(0, int64_t{nameLength} + (type == itReference ? 0 : int64_t{length}));
    TRefInfo& item = items_.emplace_back();
    item.Id = id;
    item.Name.assign(reinterpret_cast<const char*>(name), nameLength);
    item.ItemType = type;
    if (type == itReference) {
      item.Reference = reference;
      item.Size = -1;
    } else {
      item.Size = static_cast<int32_t>(length);
      if (type == itString) {
        item.Text.assign(reinterpret_cast<const char*>(bytes), length);
      } else {
        // The data is copied out of the packet, so items never refer to the input's memory.
        item.Data = AllocateData(length);
        if (length > 0) std::memcpy(item.Data.get(), bytes, length);
      }
    }
  }
  return true;
}

// ---- Packets --------------------------------------------------------------------

void TmList::SaveToStream(TStream& stream) const {
  const int64_t blockSize = ItemBlockSize();
  // A MinCompressSize of 0 means always compress; otherwise, with 1024, a block of 1024 bytes
  // stays plain and one of 1025 is compressed.
  const bool isCompress = Compress && (MinCompressSize == 0 || blockSize > MinCompressSize);

  if (!isCompress && !OnSendStream) {
    // The usual case: the body goes straight behind the header, sized in advance.
    const uint32_t packetLength = CheckedPacketLength(blockSize);
    if (auto* memory = dynamic_cast<TMemoryStream*>(&stream)) {
      // The stream grows by the whole packet, and the header and body are written into it in
      // place.
      uint8_t* packet = memory->Extend(packetLength);
      FillListHeader(packet, packetLength, false, false, static_cast<uint32_t>(blockSize));
      MemoryOut out(packet + kListHeaderSize, blockSize);
      PutItemBlock(items_, out);
      return;
    }
    WriteListHeader(stream, packetLength, false, false, static_cast<uint32_t>(blockSize));
    WriteItemBlock(stream);
    return;
  }

  // Held by unique_ptr because the hook gets the pointer itself and may replace the stream or
  // leave none.
  auto body = std::make_unique<TMemoryStream>();
  body->Reserve(blockSize);
  WriteItemBlock(*body);
  body->SetPosition(0);
  bool isCrypt = false;
  if (OnSendStream) {
    // The hook sees the plain item block before compression, and the isCrypt it leaves goes into
    // the header.
    OnSendStream(body, isCompress, isCrypt);
    if (!body) throw HxException::Format("Send hook left no stream", "SaveToStream");
  }
  if (isCompress) {
    auto packed = std::make_unique<TMemoryStream>();
    body->SetPosition(0);
    CompressStream(*body, *packed, TZCompressionLevel::zcFastest);
    body = std::move(packed);
  }
  // The length is taken after the hook and compression, from what will actually be written.
  const uint32_t packetLength = CheckedPacketLength(body->Size());
  WriteListHeader(stream, packetLength, isCompress, isCrypt, static_cast<uint32_t>(body->Size()));
  stream.WriteBuffer(body->Memory(), body->Size());
}

bool TmList::LoadFromStream(TStream& stream, THxDecodeBudget* budget) {
  Clear();
  // The packet is read from the stream's start, not from its current position.
  const int64_t streamSize = stream.Size();
  if (streamSize < kListHeaderSize) return false;

  // A stream that keeps its bytes in one block is parsed in place.
  const uint8_t* packet = StreamMemory(stream);
  TMemoryStream copy;
  if (!packet) {
    stream.SetPosition(0);
    copy.CopyFrom(stream, streamSize);
    packet = copy.Memory();
  }

  const uint32_t packetLength = LoadLittle<uint32_t>(packet);
  if (LoadLittle<uint32_t>(packet + 4) != kPacketKindList) return false;
  // The length must cover the header and fit the stream; for example, a length of 100 in an
  // 80-byte stream is refused.
  if (packetLength > streamSize || packetLength < kListHeaderSize) return false;
  if (LoadLittle<uint32_t>(packet + kListMagicOffset) != kListMagic) return false;
  const bool isCompress = packet[kListIsCompressOffset] != 0;
  const bool isCrypt = packet[kListIsCryptOffset] != 0;
  const uint32_t bodyLength = LoadLittle<uint32_t>(packet + kListBodyLengthOffset);
  // The body must lie inside the packet; bytes after it are ignored.
  if (bodyLength > packetLength - kListHeaderSize) return false;
  const uint8_t* body = packet + kListHeaderSize;
  // The position moves past the packet even when parsing the body fails below.
  stream.SetPosition(packetLength);

  // A crypt flag with no receive hook is ignored, and the body is parsed as it stands.
  const bool useHook = isCrypt && OnReceiveStream;
  // Reading in place is fine even from the temporary copy, because ReadItemBlock copies every
  // item's bytes.
  if (!isCompress && !useHook) return ReadItemBlock(body, bodyLength, budget);

  auto expanded = std::make_unique<TMemoryStream>();
  if (isCompress) {
    TBufferStream packed(body, bodyLength);
    // MaxExpandedBody caps how far the body may grow.
    DecompressStream(packed, *expanded, MaxExpandedBody());
  } else {
    // The body is copied so the hook gets a stream of its own to read and replace.
    expanded->WriteBuffer(body, bodyLength);
  }
  if (useHook) {
    expanded->SetPosition(0);
    bool crypt = isCrypt;
    OnReceiveStream(expanded, isCompress, crypt);
    // A hook that leaves no stream makes the load fail with an empty list.
    if (!expanded) return false;
  }
  return ReadItemBlock(expanded->Memory(), expanded->Size(), budget);
}

}  // namespace hx
