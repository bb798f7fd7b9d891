// The decoding budget: what it counts for each kind of value, its caps taken
// exactly (a value at a cap decodes as before, one unit more is refused), one
// budget shared by everything decoded from a packet, and the refusal coming
// before the memory is taken.
#include "HxDecodeBudget.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HxException.h"
#include "HxList.h"
#include "HxParams.h"
#include "HxStream.h"
#include "HxVariant.h"

namespace {

using hx::EDecodeLimitError;
using hx::kDecodedValueSize;
using hx::THxDecodeBudget;
using hx::THxDecodeLimits;
using hx::Variant;
using Bytes = std::vector<uint8_t>;

constexpr int64_t V = kDecodedValueSize;
constexpr int64_t kAny = int64_t{1} << 40;  // a cap that is never reached

Bytes Encode(const Variant& value) {
  hx::TMemoryStream stream;
  hx::SaveVariant(value, stream);
  return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

// The three ways a value is decoded: from a caller's stream, in place from a
// shared block, and from a list item; each must count the same.
enum class Path { Stream, InPlace, ListItem };

Variant DecodeBy(Path path, const Bytes& encoded, THxDecodeBudget& budget) {
  switch (path) {
    case Path::Stream: {
      hx::TMemoryStream stream;
      stream.WriteBuffer(encoded.data(), static_cast<int64_t>(encoded.size()));
      stream.SetPosition(0);
      return hx::LoadVariant(stream, &budget);
    }
    case Path::InPlace: {
      hx::ByteBlock block = hx::ByteBlock::Allocate(encoded.size());
      std::memcpy(block.get(), encoded.data(), encoded.size());
      return hx::DecodeVariant(block.get(), static_cast<int64_t>(encoded.size()), block.Share(), nullptr, &budget);
    }
    case Path::ListItem:
    default: {
      // The item carries the bytes exactly as they came.
      hx::TmList list;
      hx::TRefInfo item;
      item.Name = "DATA";
      item.ItemType = hx::itVariant;
      item.Size = static_cast<int32_t>(encoded.size());
      item.Data = hx::ByteBlock::Allocate(encoded.size());
      std::memcpy(item.Data.get(), encoded.data(), encoded.size());
      list.Append(std::move(item));
      return list.GetVariantByName("DATA", Variant(), budget);
    }
  }
}

std::vector<Variant> Ints(int n) {
  std::vector<Variant> out;
  for (int i = 0; i < n; ++i) out.emplace_back(int32_t{i});
  return out;
}

// A value, what it costs, and so the caps it fits exactly.
struct Cost {
  const char* name;
  Variant value;
  int64_t elements;
  int64_t bytes;
};

std::vector<Cost> Costs() {
  return {
      {"null", Variant::Null(), 0, V},
      {"integer", Variant(int32_t{7}), 0, V},
      {"int64 (its text is not kept)", Variant(static_cast<long long>(1) << 40), 0, V},
      {"single-byte string", Variant("hello"), 0, V + 5},
      {"wide string", Variant(u"AB"), 0, V + 4},
      {"byte array", Variant::ByteArray(Bytes(100, 0x5A)), 0, V + 100},
      {"array of three", Variant::ArrayOf(Ints(3)), 3, V + 3 * V},
      {"array of strings", Variant::ArrayOf({Variant("ab"), Variant("cde")}), 2, V + 2 * V + 5},
      {"nested arrays", Variant::ArrayOf({Variant::ArrayOf(Ints(2)), Variant(3)}), 4, V + 2 * V + 2 * V},
      {"voice block", Variant::ArrayOf({Variant::ByteArray(Bytes(400, 0x80)), Variant(512), Variant(384)}), 3,
       V + 3 * V + 400},
  };
}

TEST(DecodeBudget, ValuesAtTheCapsDecodeAsBeforeAndOneUnitLessRefuses) {
  for (Path path : {Path::Stream, Path::InPlace, Path::ListItem}) {
    for (const Cost& c : Costs()) {
      SCOPED_TRACE(std::string(c.name) + " path " + std::to_string(static_cast<int>(path)));
      const Bytes encoded = Encode(c.value);
      Variant expected;
      {
        THxDecodeBudget budget(THxDecodeLimits{kAny, kAny});
        expected = DecodeBy(path, encoded, budget);
        EXPECT_EQ(budget.Elements(), c.elements);
        EXPECT_EQ(budget.Bytes(), c.bytes);
      }
      {
        THxDecodeBudget exact(THxDecodeLimits{c.elements, c.bytes});
        EXPECT_EQ(DecodeBy(path, encoded, exact), expected);
      }
      {
        THxDecodeBudget shortOfBytes(THxDecodeLimits{c.elements, c.bytes - 1});
        EXPECT_THROW(DecodeBy(path, encoded, shortOfBytes), EDecodeLimitError);
      }
      if (c.elements > 0) {
        THxDecodeBudget shortOfElements(THxDecodeLimits{c.elements - 1, c.bytes});
        EXPECT_THROW(DecodeBy(path, encoded, shortOfElements), EDecodeLimitError);
      }
    }
  }
}

TEST(DecodeBudget, RefusalTextsNameTheCap) {
  const Bytes encoded = Encode(Variant::ArrayOf(Ints(3)));
  try {
    THxDecodeBudget budget(THxDecodeLimits{2, kAny});
    DecodeBy(Path::InPlace, encoded, budget);
    FAIL() << "not refused";
  } catch (const EDecodeLimitError& e) {
    EXPECT_STREQ(e.what(), "Halvex: Decoded values exceed the limit of 2 elements (LoadVariant)");
  }
  try {
    THxDecodeBudget budget(THxDecodeLimits{kAny, 100});
    DecodeBy(Path::InPlace, encoded, budget);
    FAIL() << "not refused";
  } catch (const EDecodeLimitError& e) {
    EXPECT_STREQ(e.what(), "Halvex: Decoded values exceed the limit of 100 bytes (LoadVariant)");
  }
}

// Everything decoded from one packet shares its budget: two values that each
// fit are refused together when their sum does not.
TEST(DecodeBudget, OneBudgetSpansTheValuesOfAPacket) {
  hx::TmList list;
  list.AddVariant("DATA", Variant::ArrayOf(Ints(40)));
  list.AddVariant("DATAEX", Variant::ArrayOf(Ints(30)));
  THxDecodeBudget alone(THxDecodeLimits{50, kAny});
  EXPECT_NO_THROW(list.GetVariantByName("DATA", Variant(), alone));
  THxDecodeBudget other(THxDecodeLimits{50, kAny});
  EXPECT_NO_THROW(list.GetVariantByName("DATAEX", Variant(), other));
  THxDecodeBudget shared(THxDecodeLimits{50, kAny});
  EXPECT_NO_THROW(list.GetVariantByName("DATA", Variant(), shared));
  EXPECT_THROW(list.GetVariantByName("DATAEX", Variant(), shared), EDecodeLimitError);
  EXPECT_EQ(shared.Elements(), 40) << "the refused value counts nothing";
}

// 2.4 MB of one-byte array elements (a packet the server would relay) would
// decode into some 90 MB of values. The default budget refuses it at the
// array's header, before the element storage is reserved.
TEST(DecodeBudget, HugeArrayIsRefusedBeforeItsStorageIsReserved) {
  constexpr int32_t kCount = 480000;
  Bytes encoded = {0x0C, 0x20, 0, 0, 0, 0, 0, 0};
  const int32_t high = kCount - 1;
  for (int shift = 0; shift < 32; shift += 8) encoded.push_back(static_cast<uint8_t>(high >> shift));
  for (int32_t i = 0; i < kCount; ++i) encoded.insert(encoded.end(), {0x11, 0, 0, 0, 0x01});
  ASSERT_GT(encoded.size(), 2400000u);

  THxDecodeBudget budget;  // the process-wide defaults
  EXPECT_THROW(DecodeBy(Path::InPlace, encoded, budget), EDecodeLimitError);
  EXPECT_EQ(budget.Elements(), 0);
  EXPECT_EQ(budget.Bytes(), V) << "only the value itself was counted";
  // The same with elements to spare: the bytes cap stops it just as early.
  THxDecodeBudget roomyElements(THxDecodeLimits{kAny, hx::kDefaultMaxDecodedBytes});
  ASSERT_GT(int64_t{kCount} * V, hx::kDefaultMaxDecodedBytes - V) << "the bytes cap must be what refuses";
  EXPECT_THROW(DecodeBy(Path::InPlace, encoded, roomyElements), EDecodeLimitError);
  EXPECT_EQ(roomyElements.Bytes(), V);
}

// Decoding without a budget of its own gets the process-wide limits, per call.
TEST(DecodeBudget, WithoutABudgetTheProcessWideLimitsApply) {
  const THxDecodeLimits saved = hx::DecodeLimits();
  EXPECT_EQ(saved.MaxElements, hx::kDefaultMaxDecodedElements);
  EXPECT_EQ(saved.MaxBytes, hx::kDefaultMaxDecodedBytes);
  const Bytes encoded = Encode(Variant::ArrayOf(Ints(10)));
  hx::TmList list;
  list.AddVariant("DATA", Variant::ArrayOf(Ints(10)));

  hx::SetDecodeLimits(THxDecodeLimits{10, kAny});
  hx::TMemoryStream stream;
  stream.WriteBuffer(encoded.data(), static_cast<int64_t>(encoded.size()));
  stream.SetPosition(0);
  EXPECT_NO_THROW(hx::LoadVariant(stream));
  EXPECT_NO_THROW(list.GetVariantByName("DATA", Variant()));
  EXPECT_NO_THROW(list.GetVariantByName("DATA", Variant())) << "each call starts afresh";

  hx::SetDecodeLimits(THxDecodeLimits{9, kAny});
  stream.SetPosition(0);
  EXPECT_THROW(hx::LoadVariant(stream), EDecodeLimitError);
  EXPECT_THROW(list.GetVariantByName("DATA", Variant()), EDecodeLimitError);
  EXPECT_THROW(hx::DecodeVariant(encoded.data(), static_cast<int64_t>(encoded.size()), nullptr), EDecodeLimitError);

  hx::SetDecodeLimits(THxDecodeLimits{-5, -1});
  EXPECT_EQ(hx::DecodeLimits().MaxElements, 0) << "negative caps count as 0";
  EXPECT_EQ(hx::DecodeLimits().MaxBytes, 0);
  hx::SetDecodeLimits(saved);
}

// A parameter list counts each parameter as an element, its object and name
// as bytes, and its value as any value; a list without a budget of its own
// gets one budget for all its parameters.
TEST(DecodeBudget, ParameterListsCountTheirParameters) {
  hx::ThxParams params;
  params.AddValue("UID", Variant("0123"));
  params.AddValue("USERS", Variant::ArrayOf({Variant("a"), Variant("b")}));
  hx::TMemoryStream encoded;
  params.SaveToStream(encoded);
  const int64_t elements = 2 + 2;
  const int64_t bytes = 2 * hx::kDecodedParamSize + 3 + 5 + (V + 4) + (V + 2 * V + 2);

  auto load = [&](const THxDecodeLimits& limits) {
    THxDecodeBudget budget(limits);
    encoded.SetPosition(0);
    hx::ThxParams loaded;
    loaded.LoadFromStream(encoded, &budget);
    EXPECT_EQ(budget.Elements(), elements);
    EXPECT_EQ(budget.Bytes(), bytes);
    return loaded.GetValue("USERS", Variant()).ElementCount();
  };
  EXPECT_EQ(load({elements, bytes}), 2);
  EXPECT_THROW(load({elements - 1, bytes}), EDecodeLimitError);
  EXPECT_THROW(load({elements, bytes - 1}), EDecodeLimitError);

  // Without a budget of its own the list gets one for all its parameters:
  // each value fits alone, the list does not.
  const THxDecodeLimits saved = hx::DecodeLimits();
  hx::SetDecodeLimits(THxDecodeLimits{3, kAny});
  encoded.SetPosition(0);
  hx::ThxParams loaded;
  EXPECT_THROW(loaded.LoadFromStream(encoded), EDecodeLimitError);
  // A count over budget is refused before anything is built for it.
  hx::SetDecodeLimits(THxDecodeLimits{1, kAny});
  encoded.SetPosition(0);
  EXPECT_THROW(loaded.LoadFromStream(encoded), EDecodeLimitError);
  EXPECT_EQ(loaded.Count(), 0);
  hx::SetDecodeLimits(saved);
}

// A list loaded with a budget counts its items: the item objects, their names
// and their data.
TEST(DecodeBudget, ListsLoadedWithABudgetCountTheirItems) {
  hx::TmList list;
  list.AddString("TYPE", "SERVERMSG");
  list.AddInteger("ID", 7);
  list.AddVariant("DATA", Variant::ByteArray(Bytes(1000, 1)));
  hx::TMemoryStream packet;
  list.SaveToStream(packet);
  const int64_t bytes = 3 * hx::kDecodedItemSize + (4 + 9) + (2 + 4) + (4 + 8 + 1000);

  for (int64_t cap : {bytes, bytes - 1}) {
    SCOPED_TRACE(cap);
    THxDecodeBudget budget(THxDecodeLimits{0, cap});
    hx::TmList loaded;
    if (cap == bytes) {
      EXPECT_TRUE(loaded.LoadFromStream(packet, &budget));
      EXPECT_EQ(budget.Bytes(), bytes);
      EXPECT_EQ(loaded.GetStringByName("TYPE", ""), "SERVERMSG");
    } else {
      EXPECT_THROW(loaded.LoadFromStream(packet, &budget), EDecodeLimitError);
    }
  }
  // Without a budget a list loads as it always did.
  hx::TmList plain;
  EXPECT_TRUE(plain.LoadFromStream(packet));
  EXPECT_EQ(plain.Count(), 3);
}

}  // namespace
