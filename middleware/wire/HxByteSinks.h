// Where an encoder writes: a stream, a count of the bytes it would write, or
// a block of memory sized by that count. The variant encoding and the item
// block are each written by one encoder over these sinks. Internal to the
// wire library.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "HxException.h"
#include "HxStream.h"

namespace hx::wire_detail {

class StreamSink {
 public:
  explicit StreamSink(TStream& stream) : stream_(stream) {}
  void Put(const void* data, int64_t size) { stream_.WriteBuffer(data, size); }
  template <typename T>
  void Value(T value) {
    stream_.WriteValue<T>(value);
  }

 private:
  TStream& stream_;
};

class CountSink {
 public:
  void Put(const void*, int64_t size) { size_ += size; }
  template <typename T>
  void Value(T) {
    size_ += static_cast<int64_t>(sizeof(T));
  }
  int64_t Size() const { return size_; }

 private:
  int64_t size_ = 0;
};

/// A block sized by a CountSink over the same data; writing past it is the
/// caller's fault and raises EWriteError with overflowText instead.
class MemorySink {
 public:
  MemorySink(uint8_t* out, int64_t size, const char* overflowText)
      : p_(out), left_(size), overflow_(overflowText) {}
  void Put(const void* data, int64_t size) {
    if (size < 0 || size > left_) throw EWriteError(overflow_);
    if (size > 0) std::memcpy(p_, data, static_cast<size_t>(size));
    p_ += size;
    left_ -= size;
  }
  template <typename T>
  void Value(T value) {
    value = TStream::FromLittleEndian(value);
    Put(&value, sizeof value);
  }
  int64_t Left() const { return left_; }

 private:
  uint8_t* p_;
  int64_t left_;
  const char* overflow_;
};

/// A length-prefixed string: uint32 byte count, then the bytes.
template <typename Sink>
void PutString(Sink& out, std::string_view text) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) throw EWriteError("String too long to write");
  out.template Value<uint32_t>(static_cast<uint32_t>(text.size()));
  out.Put(text.data(), static_cast<int64_t>(text.size()));
}

}  // namespace hx::wire_detail
