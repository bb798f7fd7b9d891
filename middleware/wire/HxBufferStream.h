// A read-only stream over memory that someone else owns: lets a decoder read a
// packet body or an item's block in place instead of copying it first.
#pragma once

#include <cstdint>
#include <cstring>

#include "HxException.h"
#include "HxStream.h"

namespace hx {

/// Reads a fixed block of bytes. The memory must outlive the stream; writing
/// or resizing raises EWriteError.
class TBufferStream : public TStream {
 public:
  TBufferStream(const void* data, int64_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(size < 0 ? 0 : size) {}

  int64_t Read(void* buffer, int64_t count) override {
    if (count <= 0 || position_ >= size_) return 0;
    int64_t n = size_ - position_;
    if (n > count) n = count;
    std::memcpy(buffer, data_ + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { throw EWriteError("Stream is read-only"); }
  int64_t Seek(int64_t offset, SeekOrigin origin) override {
    int64_t base = origin == SeekOrigin::Begin ? 0 : origin == SeekOrigin::Current ? position_ : size_;
    int64_t target = base + offset;
    if (target < 0) throw EReadError("Invalid stream position");
    position_ = target;
    return position_;
  }
  int64_t Size() const override { return size_; }
  void SetSize(int64_t) override { throw EWriteError("Stream is read-only"); }

  const uint8_t* Memory() const { return data_; }

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t position_ = 0;
};

/// The memory of a stream that keeps its bytes in one block (a memory or
/// buffer stream), or null for any other stream.
inline const uint8_t* StreamMemory(const TStream& stream) {
  if (auto* memory = dynamic_cast<const TMemoryStream*>(&stream)) return memory->Memory();
  if (auto* buffer = dynamic_cast<const TBufferStream*>(&stream)) return buffer->Memory();
  return nullptr;
}

}  // namespace hx
