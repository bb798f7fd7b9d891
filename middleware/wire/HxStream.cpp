/*
 * Implements the stream helpers and the malloc-backed memory stream behind packet buffers.
 * ReadBuffer and WriteBuffer turn short transfers into exceptions, and CopyFrom builds on them. In
 * TMemoryStream, a position past the end is allowed, and the gap is zero-filled when Write, Extend
 * or SetSize reaches past it. TgStream moves the same allocation into and out of a handle whose
 * deleter calls std::free, which matches the realloc that made it.
 */
#include "HxStream.h"

#include <cstdlib>
#include <limits>
#include <new>

#include "HxException.h"

namespace hx {

void TStream::ReadBuffer(void* buffer, int64_t count) {
  // A count of 0 succeeds without calling Read, so an empty read never fails, even at the end of
  // the stream.
  if (count < 0 || (count > 0 && Read(buffer, count) != count)) throw EReadError();
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count < 0 || (count > 0 && Write(buffer, count) != count)) throw EWriteError();
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  if (count < 0) throw EReadError();
  // A memory source is copied in one block; others through a bounded buffer.
  if (auto* memory = dynamic_cast<TMemoryStream*>(&source)) {
    int64_t position = memory->Position();
    // The bounds check runs before anything is written, so a count longer than the source leaves
    // this stream unchanged.
    if (position < 0 || count > memory->Size() - position) throw EReadError();
    WriteBuffer(memory->Memory() + position, count);
    memory->SetPosition(position + count);
    return count;
  }
  constexpr int64_t kBlock = 64 * 1024;
  auto block = std::make_unique<uint8_t[]>(kBlock);
  int64_t left = count;
  while (left > 0) {
    // Example: a count of 150000 copies 65536, then 65536, then 18928 bytes.
    int64_t n = left < kBlock ? left : kBlock;
    source.ReadBuffer(block.get(), n);
    WriteBuffer(block.get(), n);
    left -= n;
  }
  return count;
}

void TgStreamHandle::Free::operator()(uint8_t* p) const noexcept { std::free(p); }

TMemoryStream::~TMemoryStream() { std::free(data_); }

void TMemoryStream::Reserve(int64_t capacity) {
  if (capacity <= capacity_) return;
  // Refusing anything above half the int64 range keeps capacity_ + capacity_ / 2 from overflowing,
  // since capacity_ is below the request here.
  if (capacity > std::numeric_limits<int64_t>::max() / 2) throw std::bad_alloc();
  // Grow geometrically so that appending byte by byte stays linear.
  int64_t grown = capacity_ + capacity_ / 2;
  if (grown < capacity) grown = capacity;
  // Example: a capacity of 1000 asked for 1001 grows to 1500; an empty stream asked for 10 gets
  // 64.
  if (grown < 64) grown = 64;
  auto* p = static_cast<uint8_t*>(std::realloc(data_, static_cast<size_t>(grown)));
  if (!p) throw std::bad_alloc();
  data_ = p;
  capacity_ = grown;
}

void TMemoryStream::Clear() {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = position_ = 0;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || position_ >= size_) return 0;
  int64_t n = size_ - position_;
  if (n > count) n = count;
  std::memcpy(buffer, data_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t end = position_ + count;
  if (end > size_) {
    Reserve(end);
    // When the position was set past the end, the bytes between the old size and the position are
    // zeroed, so no stale memory becomes readable.
    if (position_ > size_) std::memset(data_ + size_, 0, static_cast<size_t>(position_ - size_));
    size_ = end;
  }
  std::memcpy(data_ + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

uint8_t* TMemoryStream::Extend(int64_t count) {
  if (count < 0) throw EWriteError();
  int64_t end = position_ + count;
  if (end > size_) {
    Reserve(end);
    if (position_ > size_) std::memset(data_ + size_, 0, static_cast<size_t>(position_ - size_));
    size_ = end;
  }
  uint8_t* at = data_ + position_;
  position_ = end;
  return at;
}

int64_t TMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t base = origin == SeekOrigin::Begin ? 0 : origin == SeekOrigin::Current ? position_ : size_;
  int64_t target = base + offset;
  // Only a negative target is refused; a position past the end is accepted and is handled by the
  // next write.
  if (target < 0) throw EReadError("Invalid stream position");
  position_ = target;
  return position_;
}

void TMemoryStream::SetSize(int64_t size) {
  if (size < 0) throw EWriteError("Invalid stream size");
  if (size > capacity_) Reserve(size);
  if (size > size_) std::memset(data_ + size_, 0, static_cast<size_t>(size - size_));
  size_ = size;
  if (position_ > size_) position_ = size_;
}

TgStreamHandle TgStream::Detach(bool clearStream) {
  TgStreamHandle handle;
  if (clearStream) {
    handle.Buffer.reset(data_);
    handle.Size = size_;
    handle.Capacity = capacity_;
    data_ = nullptr;
    size_ = capacity_ = position_ = 0;
  } else if (size_ > 0) {
    // Without clearStream the handle gets an exact-size copy and the stream keeps its own buffer;
    // an empty stream gives an empty handle.
    handle.Buffer.reset(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size_))));
    if (!handle.Buffer) throw std::bad_alloc();
    std::memcpy(handle.Buffer.get(), data_, static_cast<size_t>(size_));
    handle.Size = handle.Capacity = size_;
  }
  return handle;
}

void TgStream::Attach(TgStreamHandle handle) {
  std::free(data_);
  data_ = handle.Buffer.release();
  // A handle without a buffer leaves the stream empty, whatever Size and Capacity it carries.
  size_ = data_ ? handle.Size : 0;
  capacity_ = data_ ? handle.Capacity : 0;
  position_ = 0;
}

}  // namespace hx
