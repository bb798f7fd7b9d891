#include "HxBytes.h"

#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "HxVariantFormat.h"

namespace hx {

// ---- ByteBlock -------------------------------------------------------------------

ByteBlock ByteBlock::Allocate(size_t size) {
  ByteBlock block;
  if (size == 0) return block;
  std::shared_ptr<uint8_t[]> bytes = std::make_shared_for_overwrite<uint8_t[]>(size);
  block.block_ = std::shared_ptr<uint8_t>(bytes, bytes.get());
  return block;
}

void ByteBlock::reset(uint8_t* mallocBlock) {
  if (!mallocBlock) {
    block_.reset();
    return;
  }
  struct Free {
    void operator()(uint8_t* p) const noexcept { std::free(p); }
  };
  // Should the share count not be allocated, shared_ptr frees the block and throws.
  block_.reset(mallocBlock, Free{});
}

// ---- SharedBytes -----------------------------------------------------------------

SharedBytes::SharedBytes(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return;
  auto owned = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  vector_ = owned.get();
  owner_ = std::move(owned);
}

SharedBytes::SharedBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
    : owner_(size > 0 ? std::move(owner) : nullptr), data_(size > 0 ? data : nullptr), size_(size) {}

SharedBytes SharedBytes::Encoded(std::shared_ptr<const void> owner, const uint8_t* data, size_t size) {
  SharedBytes bytes(std::move(owner), data, size);
  bytes.encoded_ = size > 0;
  return bytes;
}

SharedBytes SharedBytes::Copy(const void* data, size_t size) {
  if (size == 0) return SharedBytes();
  if (size > std::numeric_limits<uint32_t>::max()) {
    // Too long for a count on the wire: no header, the bytes alone.
    ByteBlock block = ByteBlock::Allocate(size);
    std::memcpy(block.get(), data, size);
    return SharedBytes(block.Share(), block.get(), size);
  }
  // The header goes in front so that a list item can carry the block as it is.
  ByteBlock block = ByteBlock::Allocate(static_cast<size_t>(kByteArrayHeaderSize) + size);
  uint8_t* header = block.get();
  const uint32_t fields[2] = {varByteArray, static_cast<uint32_t>(size)};
  for (int f = 0; f < 2; ++f) {
    for (int i = 0; i < 4; ++i) header[4 * f + i] = static_cast<uint8_t>(fields[f] >> (8 * i));
  }
  std::memcpy(header + kByteArrayHeaderSize, data, size);
  return Encoded(block.Share(), header + kByteArrayHeaderSize, size);
}

ByteBlock SharedBytes::EncodedBlock() const {
  if (!encoded_ || vector_ || !owner_) return ByteBlock();
  // The block is never written while values share it; the item only reads it.
  auto* header = const_cast<uint8_t*>(data_ - kByteArrayHeaderSize);
  return ByteBlock(std::shared_ptr<uint8_t>(owner_, header));
}

SharedBytes::SharedBytes(const SharedBytes& other) {
  if (other.handedOut_) {
    // The other value's vector may change behind its back: take a copy.
    ByteView bytes = other.View();
    *this = Copy(bytes.data(), bytes.size());
    return;
  }
  owner_ = other.owner_;
  vector_ = other.vector_;
  data_ = other.data_;
  size_ = other.size_;
  encoded_ = other.encoded_;
}

SharedBytes& SharedBytes::operator=(const SharedBytes& other) {
  if (this != &other) {
    SharedBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SharedBytes::SharedBytes(SharedBytes&& other) noexcept
    : owner_(std::move(other.owner_)),
      vector_(other.vector_),
      data_(other.data_),
      size_(other.size_),
      handedOut_(other.handedOut_),
      encoded_(other.encoded_) {
  other.Reset();
}

SharedBytes& SharedBytes::operator=(SharedBytes&& other) noexcept {
  if (this != &other) {
    owner_ = std::move(other.owner_);
    vector_ = other.vector_;
    data_ = other.data_;
    size_ = other.size_;
    handedOut_ = other.handedOut_;
    encoded_ = other.encoded_;
    other.Reset();
  }
  return *this;
}

void SharedBytes::Reset() noexcept {
  owner_.reset();
  vector_ = nullptr;
  data_ = nullptr;
  size_ = 0;
  handedOut_ = false;
  encoded_ = false;
}

std::vector<uint8_t>& SharedBytes::Mutable() {
  std::vector<uint8_t>& bytes = Unshared();
  handedOut_ = true;
  return bytes;
}

std::vector<uint8_t>& SharedBytes::Unshared() {
  // Only this value holds the block: no other reader can see a change.
  // use_count() cannot grow behind our back here, because a second owner can
  // only come from copying this value, which its owner's thread is not doing.
  if (!vector_ || owner_.use_count() != 1) {
    ByteView bytes = View();
    auto owned = std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end());
    vector_ = owned.get();
    owner_ = std::move(owned);
    data_ = nullptr;
    size_ = 0;
    encoded_ = false;
  }
  return *vector_;
}

}  // namespace hx
