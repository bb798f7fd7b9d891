#include "HxVariantCoding.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "HxBufferStream.h"
#include "HxByteSinks.h"
#include "HxException.h"
#include "HxStream.h"

namespace hx {
namespace {

using wire_detail::CountSink;
using wire_detail::MemorySink;
using wire_detail::PutString;
using wire_detail::StreamSink;

std::string Hex4(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X", code);
  return text;
}

// ---- Writing ----------------------------------------------------------------------
// One encoder serves three sinks: a stream, a count of the bytes, and a block
// of memory sized by that count.

template <typename Sink>
void PutWide(Sink& out, const std::u16string& text) {
  uint32_t bytes = static_cast<uint32_t>(text.size() * 2);
  out.template Value<uint32_t>(bytes);
  if (bytes == 0) return;
  if constexpr (std::endian::native == std::endian::little) {
    out.Put(text.data(), bytes);
  } else {
    for (char16_t unit : text) out.template Value<uint16_t>(unit);
  }
}

template <typename Sink>
void Encode(const Variant& value, Sink& out) {
  VarType type = value.Type();
  if (type == varSingle || type == varDecimal) type = varDouble;
  out.template Value<uint32_t>(type);
  switch (type) {
    case varEmpty:
    case varNull:
      return;
    case varSmallint:
    case varShortInt:
      out.template Value<uint16_t>(static_cast<uint16_t>(value.AsInteger()));
      return;
    case varByte:
      out.template Value<uint8_t>(static_cast<uint8_t>(value.AsInteger()));
      return;
    case varWord:
    case varLongWord:
      out.template Value<uint32_t>(value.AsCardinal());
      return;
    case varInteger:
      out.template Value<int32_t>(value.AsInteger());
      return;
    case varDouble:
      out.template Value<double>(value.AsDouble());
      return;
    case varDate:
      out.template Value<double>(value.AsDate());
      return;
    case varCurrency:
      out.template Value<int64_t>(value.AsCurrency());
      return;
    case varBoolean:
      out.template Value<uint8_t>(value.AsBoolean() ? 1 : 0);
      return;
    case varOleStr:
    case varStrArg:
      PutWide(out, value.AsWideString());
      return;
    case varString:
      PutString(out, value.AsString());
      return;
    case varInt64:
      PutString(out, std::to_string(value.AsInt64()));
      return;
    case varByteArray:
      // A byte array whose low bound is not 0 is written rebased to 0: all of its bytes.
      try {
        const ByteView bytes = value.Bytes();
        if (bytes.size() > std::numeric_limits<uint32_t>::max()) throw EWriteError();
        out.template Value<uint32_t>(static_cast<uint32_t>(bytes.size()));
        out.Put(bytes.data(), static_cast<int64_t>(bytes.size()));
      } catch (const std::exception&) {
        throw HxException("Error on saving byte array");
      }
      return;
    default:
      break;
  }
  if (type >= kArrayTagFirst && type <= kArrayTagLast) {
    out.template Value<int32_t>(value.LowBound());
    out.template Value<int32_t>(value.HighBound());
    for (const auto& element : value.Elements()) Encode(element, out);
    return;
  }
  throw HxException("Invalid data format to save: $" + Hex4(type));
}

// ---- Reading ----------------------------------------------------------------------

/// Reads little-endian fields from a block in place. Running out of bytes
/// raises EReadError, as a stream does.
class Reader {
 public:
  Reader(const uint8_t* data, int64_t size, const std::shared_ptr<const void>& owner)
      : begin_(data), p_(data), left_(size < 0 ? 0 : size), owner_(owner) {}

  template <typename T>
  T Value() {
    T value;
    std::memcpy(&value, Take(sizeof value), sizeof value);
    return TStream::FromLittleEndian(value);
  }
  const uint8_t* Take(int64_t count) {
    if (count > left_) {
      p_ += left_;  // like a stream, a short read leaves the position at the end
      left_ = 0;
      throw EReadError();
    }
    const uint8_t* at = p_;
    p_ += count;
    left_ -= count;
    return at;
  }
  // Checks a length read from the input against the bytes that remain, so that
  // nothing is allocated for data that is not there.
  void CheckLength(uint64_t length, const char* what) const {
    if (length > static_cast<uint64_t>(left_)) {
      throw HxException(std::string("Invalid data format to load: ") + what + " length " + std::to_string(length) +
                        " exceeds the remaining " + std::to_string(left_) + " bytes");
    }
  }
  // A length-prefixed text; charged to the budget when it is kept as a value
  // (the decimal text of a 64-bit integer is not).
  std::string String(const char* what, THxDecodeBudget* budget) {
    uint32_t length = Value<uint32_t>();
    if (length == 0) return std::string();
    CheckLength(length, what);
    if (budget) budget->Charge(0, length);
    return std::string(reinterpret_cast<const char*>(Take(length)), length);
  }
  int64_t Consumed() const { return p_ - begin_; }
  const std::shared_ptr<const void>& Owner() const { return owner_; }

 private:
  const uint8_t* begin_;
  const uint8_t* p_;
  int64_t left_;
  const std::shared_ptr<const void>& owner_;
};

// Decodes one value into an object the caller has already charged to the
// budget (kDecodedValueSize); what the value holds beyond it is charged here,
// each part before it is allocated.
Variant Load(Reader& in, int depth, THxDecodeBudget& budget) {
  int32_t tag = static_cast<int32_t>(in.Value<uint32_t>());
  switch (tag) {
    case varEmpty:
    case varNull:
      return Variant::Null();
    case varSmallint:
    case varShortInt:
      return Variant(in.Value<int16_t>());
    case varInteger:
      return Variant(in.Value<int32_t>());
    case varSingle:
    case varDouble:
    case varDecimal:
      return Variant(in.Value<double>());
    case varCurrency:
      return Variant::Currency(in.Value<int64_t>());
    case varDate:
      return Variant::Date(in.Value<double>());
    case varOleStr:
    case varStrArg: {
      uint32_t bytes = in.Value<uint32_t>();
      in.CheckLength(bytes, "wide string");
      budget.Charge(0, bytes / 2 * 2);
      std::u16string text(bytes / 2, u'\0');
      const uint8_t* units = in.Take(bytes);  // an odd count's last byte is dropped
      if constexpr (std::endian::native == std::endian::little) {
        if (!text.empty()) std::memcpy(text.data(), units, text.size() * 2);
      } else {
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(units[2 * i] | units[2 * i + 1] << 8);
      }
      return Variant(std::move(text));
    }
    case varBoolean:
      return Variant(in.Value<uint8_t>() != 0);
    case varByte:
      return Variant(in.Value<uint8_t>());
    case varWord:
    case varLongWord:
      return Variant(in.Value<uint32_t>());
    case varInt64: {
      std::string text = in.String("string", nullptr);
      int64_t value = 0;
      if (!text.empty() && !TextToInt64(text, value)) {
        if (text.size() > 40) text = text.substr(0, 40) + "...";
        throw EConvertError("'" + text + "' is not a valid integer value");
      }
      return Variant(static_cast<long long>(value));
    }
    case varString:
      return Variant(in.String("string", &budget));
    case varByteArray: {
      uint32_t count = in.Value<uint32_t>();
      if (count == 0) return Variant::Null();
      in.CheckLength(count, "byte array");
      budget.Charge(0, count);
      const uint8_t* bytes = in.Take(count);
      // In place, the tag and count just read lie right before the bytes.
      if (in.Owner()) return Variant::SharedByteArray(SharedBytes::Encoded(in.Owner(), bytes, count));
      return Variant::SharedByteArray(SharedBytes::Copy(bytes, count));
    }
    default:
      break;
  }
  if (tag >= static_cast<int32_t>(kArrayTagFirst) && tag <= static_cast<int32_t>(kArrayTagLast)) {
    if (depth >= kMaxVariantNesting) {
      throw HxException("Invalid data format to load: arrays nested deeper than " +
                        std::to_string(kMaxVariantNesting) + " levels");
    }
    int32_t low = in.Value<int32_t>();
    int32_t high = in.Value<int32_t>();
    int64_t count = static_cast<int64_t>(high) - low + 1;
    if (count < 0) {
      throw HxException("Invalid data format to load: array bounds " + std::to_string(low) + " .. " +
                        std::to_string(high));
    }
    // Every element takes at least its four-byte tag.
    in.CheckLength(static_cast<uint64_t>(count) * kVariantTagSize, "array");
    // The element storage is charged before it is reserved: a short array
    // header cannot make us build what the budget does not allow.
    budget.Charge(count, count * kDecodedValueSize);
    std::vector<Variant> elements;
    elements.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) elements.push_back(Load(in, depth + 1, budget));
    return Variant::Array(varVariant, low, std::move(elements));
  }
  throw HxException("Invalid data format to load: $" + Hex4(static_cast<uint32_t>(tag)));
}

Variant DecodeFrom(Reader& in, THxDecodeBudget* budget) {
  THxDecodeBudget own;  // the process-wide limits, when the caller gives no budget
  THxDecodeBudget& used = budget ? *budget : own;
  try {
    used.Charge(0, kDecodedValueSize);
    return Load(in, 0, used);
  } catch (const EReadError&) {
    throw HxException("Invalid data format to load: the data ends inside a value");
  }
}

}  // namespace

void SaveVariant(const Variant& value, TStream& stream) {
  StreamSink out(stream);
  Encode(value, out);
}

int64_t EncodedVariantSize(const Variant& value) {
  CountSink count;
  Encode(value, count);
  return count.Size();
}

void EncodeVariant(const Variant& value, uint8_t* out, int64_t size) {
  MemorySink sink(out, size, "Encoded value larger than its block");
  Encode(value, sink);
  if (sink.Left() != 0) throw EWriteError("Encoded value smaller than its block");
}

Variant DecodeVariant(const uint8_t* data, int64_t size, const std::shared_ptr<const void>& owner,
                      int64_t* consumed, THxDecodeBudget* budget) {
  Reader in(data, size, owner);
  Variant value = DecodeFrom(in, budget);
  if (consumed) *consumed = in.Consumed();
  return value;
}

Variant LoadVariant(TStream& stream, THxDecodeBudget* budget) {
  // The value is read in place from streams that keep their bytes in one
  // block; other streams are read into one first. Either way the position
  // ends behind what was read, as reading field by field would leave it.
  const int64_t position = stream.Position();
  const int64_t left = stream.Remaining();
  const uint8_t* memory = StreamMemory(stream);
  std::vector<uint8_t> copy;
  if (memory) {
    memory += left > 0 ? position : 0;
  } else {
    copy.resize(static_cast<size_t>(left));
    stream.ReadBuffer(copy.data(), left);
    memory = copy.data();
  }
  static const std::shared_ptr<const void> kNoOwner;
  Reader in(memory, left, kNoOwner);
  try {
    Variant value = DecodeFrom(in, budget);
    stream.SetPosition(position + in.Consumed());
    return value;
  } catch (...) {
    stream.SetPosition(position + in.Consumed());
    throw;
  }
}

void WriteString(TStream& stream, std::string_view text) {
  StreamSink out(stream);
  PutString(out, text);
}

std::string ReadString(TStream& stream) {
  uint32_t length = stream.ReadValue<uint32_t>();
  if (length == 0) return std::string();
  if (length > static_cast<uint64_t>(stream.Remaining())) {
    throw HxException("Invalid data format to load: string length " + std::to_string(length) +
                      " exceeds the remaining " + std::to_string(stream.Remaining()) + " bytes");
  }
  std::string text(length, '\0');
  stream.ReadBuffer(text.data(), length);
  return text;
}

Variant StreamToByteArray(TStream& stream) {
  int64_t size = stream.Size();
  if (size <= 0) return Variant::Null();
  if (const uint8_t* memory = StreamMemory(stream)) {
    stream.SetPosition(size);
    return Variant::SharedByteArray(SharedBytes::Copy(memory, static_cast<size_t>(size)));
  }
  ByteBlock block = ByteBlock::Allocate(static_cast<size_t>(size));
  stream.SetPosition(0);
  stream.ReadBuffer(block.get(), size);
  return Variant::SharedByteArray(SharedBytes(block.Share(), block.get(), static_cast<size_t>(size)));
}

Variant BufferToByteArray(const void* data, size_t length) { return Variant::ByteArray(data, length); }

void ByteArrayToStream(const Variant& value, TStream& stream) {
  if (value.IsEmptyOrNull()) return;
  const ByteView bytes = value.Bytes();
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

}  // namespace hx
