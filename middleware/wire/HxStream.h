// Byte streams: the abstract stream every format reads and writes, the growable
// memory stream, and TgStream, the packet buffer that hands its memory over
// without copying.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace hx {

enum class SeekOrigin { Begin, Current, End };

/// A positioned byte stream. Numbers in every Lumora format are little-endian;
/// ReadValue/WriteValue do the conversion.
class TStream {
 public:
  virtual ~TStream() = default;

  /// Reads up to count bytes at the position; returns how many were read.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  /// Writes count bytes at the position; returns how many were written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  /// Moves the position; returns the new position.
  virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
  virtual int64_t Size() const = 0;
  virtual void SetSize(int64_t size) = 0;

  int64_t Position() const { return const_cast<TStream*>(this)->Seek(0, SeekOrigin::Current); }
  void SetPosition(int64_t position) { Seek(position, SeekOrigin::Begin); }
  /// Bytes between the position and the end (0 when the position is past the end).
  int64_t Remaining() const {
    int64_t left = Size() - Position();
    return left > 0 ? left : 0;
  }

  /// Reads exactly count bytes or raises EReadError.
  void ReadBuffer(void* buffer, int64_t count);
  /// Writes exactly count bytes or raises EWriteError.
  void WriteBuffer(const void* buffer, int64_t count);
  /// Copies count bytes from source's position; count 0 copies the whole of
  /// source from offset 0. Returns the bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);

  template <typename T>
  T ReadValue() {
    static_assert(std::is_arithmetic_v<T>);
    T value;
    ReadBuffer(&value, sizeof value);
    return FromLittleEndian(value);
  }
  template <typename T>
  void WriteValue(T value) {
    static_assert(std::is_arithmetic_v<T>);
    value = FromLittleEndian(value);
    WriteBuffer(&value, sizeof value);
  }

  /// Converts between little-endian and host order (the same operation both ways).
  template <typename T>
  static T FromLittleEndian(T value) {
    if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
      return value;
    } else {
      unsigned char bytes[sizeof(T)];
      std::memcpy(bytes, &value, sizeof(T));
      for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
      std::memcpy(&value, bytes, sizeof(T));
      return value;
    }
  }
};

/// A block of memory detached from a TgStream: the buffer, the bytes in use,
/// the bytes allocated and one free 32-bit tag for the receiver's use.
struct TgStreamHandle {
  struct Free {
    void operator()(uint8_t* p) const noexcept;
  };
  std::unique_ptr<uint8_t, Free> Buffer;
  int64_t Size = 0;
  int64_t Capacity = 0;
  uint32_t Tag = 0;
};

/// A growable in-memory stream. Writing past the end grows it; the position may
/// be set beyond the end, and the gap is zero-filled on the next write.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;
  ~TMemoryStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() const override { return size_; }
  void SetSize(int64_t size) override;

  uint8_t* Memory() { return data_; }
  const uint8_t* Memory() const { return data_; }
  int64_t Capacity() const { return capacity_; }
  /// Makes room for at least capacity bytes without changing the size.
  void Reserve(int64_t capacity);
  /// Makes count bytes at the position writable in place, as Write would
  /// write them, and moves the position behind them. Returns where they start;
  /// the caller fills all of them (they are not initialised).
  uint8_t* Extend(int64_t count);
  /// Empties the stream and frees its memory.
  void Clear();

 protected:
  uint8_t* data_ = nullptr;
  int64_t size_ = 0;
  int64_t capacity_ = 0;
  int64_t position_ = 0;
};

/// The packet buffer: a memory stream whose buffer can be handed over and
/// adopted without copying.
class TgStream : public TMemoryStream {
 public:
  /// Hands the buffer out. With clearStream the stream is left empty without
  /// freeing the buffer (the handle owns it); otherwise the handle holds a copy.
  TgStreamHandle Detach(bool clearStream = true);
  /// Adopts a detached buffer: its capacity becomes the buffer's allocated size,
  /// the position 0. Whatever the stream held before is freed.
  void Attach(TgStreamHandle handle);
};

}  // namespace hx
