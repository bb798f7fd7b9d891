/*
 * Keeps an ordered list of named variant parameters and converts it to and from a byte stream,
 * either directly or as a named stream item of a TmList. Each parameter sits behind a unique_ptr,
 * so references handed out by Add, Items and Find survive later appends. LoadFromStream reads the
 * fields in the order SaveToStream writes them. It checks each count and length against the bytes
 * left, and charges the decode budget, before anything is allocated.
 */
#include "HxParams.h"

#include <string>

#include "HxException.h"
#include "HxList.h"
#include "HxPacketFormat.h"
#include "HxStream.h"

namespace hx {

namespace {

// Every decoding fault is raised as a format exception tagged with the loader's name, so callers
// see one kind of error for any malformed input.
[[noreturn]] void ThrowMalformed(const std::string& what) {
  throw HxException::Format(what, "ThxParams.LoadFromStream");
}

template <typename T>
T ReadChecked(TStream& stream, const char* field) {
  // Checking the remaining bytes first turns a truncated stream into a format error that names the
  // field, instead of the plain read error ReadBuffer would raise.
  if (stream.Remaining() < static_cast<int64_t>(sizeof(T))) {
    ThrowMalformed(std::string("Parameter list ends inside ") + field);
  }
  return stream.ReadValue<T>();
}

}  // namespace

ThxParam& ThxParams::Items(int index) {
  // The non-const overload reuses the const one so the bounds check exists once; the cast is sound
  // because the object itself is non-const here.
  return const_cast<ThxParam&>(static_cast<const ThxParams*>(this)->Items(index));
}

const ThxParam& ThxParams::Items(int index) const {
  if (index < 0 || index >= Count()) {
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  }
  return *params_[static_cast<size_t>(index)];
}

ThxParam& ThxParams::Add(std::string_view name, const Variant& value, uint8_t paramType) {
  auto param = std::make_unique<ThxParam>();
  param->Name = name;
  param->Value = value;
  param->ParamType = paramType;
  params_.push_back(std::move(param));
  return *params_.back();
}

ThxParam& ThxParams::AddValue(std::string_view name, const Variant& value) {
  return Add(name, value, 1);
}

ThxParam* ThxParams::Find(std::string_view name) {
  return const_cast<ThxParam*>(static_cast<const ThxParams*>(this)->Find(name));
}

// A linear scan from the front, so when names repeat the parameter added first wins.
const ThxParam* ThxParams::Find(std::string_view name) const {
  for (const auto& param : params_) {
    if (SameNameAscii(param->Name, name)) return param.get();
  }
  return nullptr;
}

Variant ThxParams::GetValue(std::string_view name, const Variant& defaultValue) const {
  const ThxParam* param = Find(name);
  return param ? param->Value : defaultValue;
}

void ThxParams::SaveToStream(TStream& stream) const {
  stream.WriteValue<uint32_t>(static_cast<uint32_t>(params_.size()));
  for (const auto& param : params_) {
    stream.WriteValue<uint8_t>(param->DataType);
    WriteString(stream, param->Name);
    stream.WriteValue<int32_t>(param->Size);
    stream.WriteValue<uint8_t>(param->ParamType);
    SaveVariant(param->Value, stream);
  }
}

void ThxParams::LoadFromStream(TStream& stream, THxDecodeBudget* budget) {
  Clear();
  THxDecodeBudget own;  // one budget for the whole list when the caller gives none
  THxDecodeBudget& used = budget ? *budget : own;
  const uint32_t count = ReadChecked<uint32_t>(stream, "the count");
  // A parameter takes at least kMinParamSize bytes; a larger count is refused
  // before anything is reserved for it, and so is one over budget.
  if (count > stream.Remaining() / kMinParamSize) ThrowMalformed("Invalid parameter count");
  used.Charge(count, int64_t{count} * kDecodedParamSize);
  params_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    auto param = std::make_unique<ThxParam>();
    param->DataType = ReadChecked<uint8_t>(stream, "a parameter");
    // The reference is taken before the move because moving the unique_ptr keeps the object's
    // address. Pushing the half-read parameter first is what lets the list keep it when a later
    // field throws.
    ThxParam& added = *param;
    params_.push_back(std::move(param));
    const uint32_t nameLength = ReadChecked<uint32_t>(stream, "a parameter");
    // The name length is checked against the bytes left before the string is resized, so a huge
    // announced length raises instead of allocating.
    if (nameLength > stream.Remaining()) ThrowMalformed("Invalid parameter name length");
    used.Charge(0, nameLength);
    added.Name.resize(nameLength);
    stream.ReadBuffer(added.Name.data(), nameLength);
    added.Size = ReadChecked<int32_t>(stream, "a parameter");
    added.ParamType = ReadChecked<uint8_t>(stream, "a parameter");
    added.Value = LoadVariant(stream, &used);
  }
}

void ThxParams::SaveToList(std::string_view name, TmList& list) const {
  TMemoryStream encoded;
  SaveToStream(encoded);
  list.AddStream(name, &encoded);
}

void ThxParams::LoadFromList(std::string_view name, const TmList& list, THxDecodeBudget* budget) {
  // Clearing first means an absent or empty item leaves an empty list rather than the old
  // contents.
  Clear();
  TMemoryStream encoded;
  list.GetStreamByName(name, encoded);
  if (encoded.Size() > 0) {
    // Decoding starts at the item's first byte, whatever position filling the stream left behind.
    encoded.SetPosition(0);
    LoadFromStream(encoded, budget);
  }
}

}  // namespace hx
