// Shared byte blocks: how the bytes of a received packet reach the byte arrays
// decoded from it without being copied again, while every value still behaves
// as if it owned its bytes.
//
// ByteBlock holds the data of a list item. A byte array decoded from the item
// (SharedBytes) keeps the block alive and reads its bytes in place, so a
// decoded byte array may outlive the list and the packet it came from. The
// bytes of a block are never changed once values share them: a value that is
// changed copies them first (copy-on-write).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace hx {

class SharedBytes;

/// Read-only bytes that someone else owns; reads like a const std::vector<uint8_t>.
/// Valid while the value it came from is neither changed nor destroyed.
class ByteView {
 public:
  using value_type = uint8_t;
  using size_type = size_t;
  using const_reference = const uint8_t&;
  using reference = const_reference;
  using const_iterator = const uint8_t*;
  using iterator = const_iterator;

  ByteView() = default;
  ByteView(const uint8_t* data, size_t size) : data_(size > 0 ? data : nullptr), size_(size) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  const uint8_t& operator[](size_t index) const { return data_[index]; }
  /// Like operator[], but raises std::out_of_range past the end.
  const uint8_t& at(size_t index) const {
    if (index >= size_) throw std::out_of_range("ByteView index out of range");
    return data_[index];
  }
  const uint8_t& front() const { return data_[0]; }
  const uint8_t& back() const { return data_[size_ - 1]; }

  /// A copy of the bytes that the caller owns.
  std::vector<uint8_t> ToVector() const { return std::vector<uint8_t>(begin(), end()); }
  operator std::vector<uint8_t>() const { return ToVector(); }

  friend bool operator==(ByteView a, ByteView b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }
  friend bool operator==(ByteView a, const std::vector<uint8_t>& b) { return a == ByteView(b.data(), b.size()); }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

/// A block of bytes whose memory std::free releases (so that a detached TgStream
/// buffer can be adopted without copying), owned like a unique pointer but able
/// to lend shared ownership to values that keep its bytes (Share()).
class ByteBlock {
 public:
  ByteBlock() = default;
  /// Adopts a block allocated with std::malloc; null gives an empty block.
  explicit ByteBlock(uint8_t* mallocBlock) { reset(mallocBlock); }
  /// A new block of size bytes, not initialised; size 0 gives an empty block.
  /// One allocation holds both the bytes and the share count.
  static ByteBlock Allocate(size_t size);

  ByteBlock(const ByteBlock&) = delete;
  ByteBlock& operator=(const ByteBlock&) = delete;
  ByteBlock(ByteBlock&&) noexcept = default;
  ByteBlock& operator=(ByteBlock&&) noexcept = default;

  uint8_t* get() const noexcept { return block_.get(); }
  explicit operator bool() const noexcept { return block_ != nullptr; }
  /// Drops this owner's hold (the memory goes when no value shares it) and
  /// adopts mallocBlock, if any.
  void reset(uint8_t* mallocBlock = nullptr);

  /// Shared ownership of the memory, for values that read its bytes in place.
  std::shared_ptr<const void> Share() const { return block_; }
  /// Owners of the memory, this one included (0 for an empty block).
  long ShareCount() const { return block_.use_count(); }

 private:
  friend class SharedBytes;
  explicit ByteBlock(std::shared_ptr<uint8_t> shared) : block_(std::move(shared)) {}

  std::shared_ptr<uint8_t> block_;
};

/// The bytes of a byte array value. Copies share one immutable block; the first
/// change through Mutable() copies the bytes into a vector of the value's own.
class SharedBytes {
 public:
  SharedBytes() = default;
  /// Takes the vector over (no copy).
  explicit SharedBytes(std::vector<uint8_t> bytes);
  /// Reads size bytes at data in place; owner keeps the memory alive.
  SharedBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size);
  /// As the constructor, for bytes decoded in place: the byte array's encoding
  /// header (tag and count) lies right before data in the same block.
  static SharedBytes Encoded(std::shared_ptr<const void> owner, const uint8_t* data, size_t size);
  /// A block of its own holding a copy of size bytes behind their encoding
  /// header (one allocation, no zero-fill).
  static SharedBytes Copy(const void* data, size_t size);

  SharedBytes(const SharedBytes& other);
  SharedBytes& operator=(const SharedBytes& other);
  SharedBytes(SharedBytes&& other) noexcept;
  SharedBytes& operator=(SharedBytes&& other) noexcept;
  ~SharedBytes() = default;

  ByteView View() const {
    return vector_ ? ByteView(vector_->data(), vector_->size()) : ByteView(data_, size_);
  }
  size_t size() const { return vector_ ? vector_->size() : size_; }

  /// The bytes as a vector that this value alone owns, copied first when the
  /// block is shared or is not a vector. The caller may keep the reference and
  /// change the bytes through it, so from then on copies of this value copy the
  /// bytes instead of sharing them.
  std::vector<uint8_t>& Mutable();
  /// As Mutable(), for a change made at once by the value itself (no reference
  /// is handed out, so later copies may share again).
  std::vector<uint8_t>& Unshared();

  /// The whole encoding of the byte array (header and bytes) as a block that
  /// shares this value's memory, for a list item that carries the value
  /// without copying it; empty when the bytes have no header in front.
  ByteBlock EncodedBlock() const;

  /// The memory block the bytes live in (for checking what shares what).
  const void* Block() const { return owner_.get(); }
  /// Owners of the block (values, list items), 0 when there is none.
  long ShareCount() const { return owner_.use_count(); }

 private:
  void Reset() noexcept;

  std::shared_ptr<const void> owner_;
  std::vector<uint8_t>* vector_ = nullptr;  // the block, when it is a vector of ours
  const uint8_t* data_ = nullptr;           // otherwise the bytes in place
  size_t size_ = 0;
  bool handedOut_ = false;  // Mutable() gave out a reference: copies must not share
  bool encoded_ = false;    // data_ follows the byte array's encoding header
};

}  // namespace hx
