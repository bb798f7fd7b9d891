// ThxParams: an ordered list of named variant parameters. It travels inside a
// message as a stream item; the log-in exchange carries both sides' parameters
// this way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HxVariant.h"

namespace hx {

class TStream;
class TmList;

/// One named parameter. DataType, Size and ParamType are attributes carried
/// unchanged through the encoding.
struct ThxParam {
  std::string Name;
  Variant Value = Variant::Null();
  uint8_t DataType = 0;
  int32_t Size = 0;
  uint8_t ParamType = 0;
};

/// Owns its parameters; names need not be unique. Not thread-safe.
class ThxParams {
 public:
  ThxParams() = default;
  ThxParams(const ThxParams&) = delete;
  ThxParams& operator=(const ThxParams&) = delete;

  int Count() const { return static_cast<int>(params_.size()); }
  ThxParam& Items(int index);
  const ThxParam& Items(int index) const;
  void Clear() { params_.clear(); }

  /// Appends a parameter (DataType 0, Size 0); a parameter of the same name stays.
  ThxParam& Add(std::string_view name, const Variant& value, uint8_t paramType);
  /// Add with ParamType 1.
  ThxParam& AddValue(std::string_view name, const Variant& value);
  /// The first parameter whose name matches, ignoring ASCII letter case; null if none.
  ThxParam* Find(std::string_view name);
  const ThxParam* Find(std::string_view name) const;
  /// The first matching parameter's value, else defaultValue.
  Variant GetValue(std::string_view name, const Variant& defaultValue) const;

  /// Writes the count, then each parameter, at the stream's position.
  void SaveToStream(TStream& stream) const;
  /// Clears, then reads parameters from the stream's position. Malformed or
  /// truncated input raises HxException (the list keeps what was read so far).
  /// Every parameter is charged to the budget (one element, kDecodedParamSize
  /// bytes and its name) and so is its value; over budget raises
  /// EDecodeLimitError. Without a budget, one with the process-wide
  /// DecodeLimits() covers the whole list.
  void LoadFromStream(TStream& stream, THxDecodeBudget* budget = nullptr);
  /// Encodes the parameters and stores them in list as stream item name.
  void SaveToList(std::string_view name, TmList& list) const;
  /// Clears, then decodes stream item name of list when it holds any bytes
  /// (charging budget as LoadFromStream does).
  void LoadFromList(std::string_view name, const TmList& list, THxDecodeBudget* budget = nullptr);

 private:
  // unique_ptr keeps references returned by Add and Find valid as the list grows.
  std::vector<std::unique_ptr<ThxParam>> params_;
};

/// Bytes a decoding budget counts for each parameter object it builds (the
/// object and the list's pointer to it; its name and value are counted besides).
constexpr int64_t kDecodedParamSize = sizeof(ThxParam) + sizeof(std::unique_ptr<ThxParam>);

}  // namespace hx
