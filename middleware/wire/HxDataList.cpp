/*
 * Implements TdataList's indexed access and its saved form. Names is the one bounds check, and
 * Items and Delete call it before touching entries_. SaveToStream builds the whole body in a
 * memory stream first so that its length is known for the header (magic, a flag byte, a uint32
 * body length). LoadFromStream reverses this, expanding the body when the flag byte is non-zero,
 * then reads each entry's name, kind byte and variant in order, so duplicate names survive a round
 * trip.
 */
#include "HxDataList.h"

#include <limits>
#include <string>

#include "HxBufferStream.h"
#include "HxException.h"
#include "HxList.h"
#include "HxPacket.h"
#include "HxPacketFormat.h"
#include "HxStream.h"
#include "HxZCompress.h"

namespace hx {

namespace {

// Every load failure is reported as an HxException under the operation name
// TdataList.LoadFromStream.
[[noreturn]] void ThrowMalformed(const std::string& what) {
  throw HxException::Format(what, "TdataList.LoadFromStream");
}

}  // namespace

// A negative index or one at or past Count() raises Exception naming the index; for example, index
// 3 on a two-entry list gives "List index out of bounds (3)".
const std::string& TdataList::Names(int index) const {
  if (index < 0 || index >= Count()) {
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  }
  return entries_[static_cast<size_t>(index)].Name;
}

TsListItem& TdataList::Items(int index) {
  // The name is discarded; the call is made only for its throw on a bad index.
  Names(index);  // bounds check
  return entries_[static_cast<size_t>(index)].Item;
}

const TsListItem& TdataList::Items(int index) const {
  Names(index);
  return entries_[static_cast<size_t>(index)].Item;
}

// No check for an existing entry of that name is made, so Add can create duplicates; the new entry
// is always last.
int TdataList::Add(std::string_view name, uint8_t kind, const Variant& value) {
  entries_.push_back(Entry{std::string(name), TsListItem{kind, value}});
  return Count() - 1;
}

// The first match wins, so an entry behind an earlier one of the same name is reachable only by
// index.
int TdataList::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (SameNameAscii(entries_[i].Name, name)) return static_cast<int>(i);
  }
  return -1;
}

void TdataList::Delete(int index) {
  Names(index);
  entries_.erase(entries_.begin() + index);
}

void TdataList::SaveToStream(TStream& stream) const {
  TMemoryStream body;
  body.WriteValue<uint32_t>(static_cast<uint32_t>(entries_.size()));
  for (const Entry& entry : entries_) {
    WriteString(body, entry.Name);
    body.WriteValue<uint8_t>(entry.Item.Kind);
    SaveVariant(entry.Item.Value, body);
  }
  // Checked before anything is written, so an oversized list leaves the target stream untouched.
  if (body.Size() > std::numeric_limits<uint32_t>::max()) {
    throw HxException::Format("Data list is too large", "TdataList.SaveToStream");
  }
  stream.WriteValue<uint32_t>(kDataListMagic);
  // SaveToStream always writes the plain flag and never compresses.
  stream.WriteValue<uint8_t>(0);
  stream.WriteValue<uint32_t>(static_cast<uint32_t>(body.Size()));
  stream.WriteBuffer(body.Memory(), body.Size());
}

void TdataList::LoadFromStream(TStream& stream) {
  // Entries are appended as they are read, so a load that throws partway leaves the entries
  // completed before the failure.
  Clear();
  if (stream.Remaining() < kDataListHeaderSize) ThrowMalformed("Data list is truncated");
  if (stream.ReadValue<uint32_t>() != kDataListMagic) ThrowMalformed("Invalid data list format");
  const bool compressed = stream.ReadValue<uint8_t>() != 0;
  const uint32_t bodyLength = stream.ReadValue<uint32_t>();
  // The body length is bounded by the input that remains, so the buffer below can never be larger
  // than what arrived.
  if (bodyLength > stream.Remaining()) ThrowMalformed("Data list is truncated");

  TMemoryStream raw;
  raw.SetSize(bodyLength);
  stream.ReadBuffer(raw.Memory(), bodyLength);
  TMemoryStream expanded;
  TMemoryStream* body = &raw;
  if (compressed) {
    raw.SetPosition(0);
    // MaxExpandedBody caps how far a compressed body may grow.
    DecompressStream(raw, expanded, MaxExpandedBody());
    body = &expanded;
  }

  TBufferStream in(body->Memory(), body->Size());
  if (in.Remaining() < 4) ThrowMalformed("Data list is truncated");
  const uint32_t count = in.ReadValue<uint32_t>();
  // Each entry needs at least kMinDataListEntrySize bytes, so a count above what the remaining
  // bytes could hold is refused before reserve trusts it.
  if (count > in.Remaining() / kMinDataListEntrySize) ThrowMalformed("Invalid data list count");
  entries_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (in.Remaining() < 4) ThrowMalformed("Data list is truncated");
    const uint32_t nameLength = in.ReadValue<uint32_t>();
    // The name length is checked against the bytes left before the string is sized for it.
    if (nameLength > in.Remaining()) ThrowMalformed("Invalid data list name length");
    Entry entry;
    entry.Name.resize(nameLength);
    in.ReadBuffer(entry.Name.data(), nameLength);
    if (in.Remaining() < 1) ThrowMalformed("Data list is truncated");
    entry.Item.Kind = in.ReadValue<uint8_t>();
    entry.Item.Value = LoadVariant(in);
    entries_.push_back(std::move(entry));
  }
}

}  // namespace hx
