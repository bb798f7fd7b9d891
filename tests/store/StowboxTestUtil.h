// Helpers for the container tests: a temporary folder, whole-file reads and
// writes, and a view of the numbers at given offsets of a container file.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "StowboxFormat.h"

namespace stowbox_test {

using Bytes = std::vector<uint8_t>;

/// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "stowbox-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline int32_t I32(const Bytes& b, size_t offset) {
  if (offset + 4 > b.size()) throw std::out_of_range("I32 beyond the file");
  uint32_t v = uint32_t(b[offset]) | uint32_t(b[offset + 1]) << 8 | uint32_t(b[offset + 2]) << 16 |
               uint32_t(b[offset + 3]) << 24;
  return static_cast<int32_t>(v);
}

inline void PutI32(Bytes& b, size_t offset, int32_t value) {
  auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

/// The header fields of a container file image.
struct HeaderView {
  int32_t Last, End, Count, BlockSize;
  explicit HeaderView(const Bytes& b)
      : Last(I32(b, hx::stowbox::kLastEntryOffset)),
        End(I32(b, hx::stowbox::kEndOffset)),
        Count(I32(b, hx::stowbox::kCountOffset)),
        BlockSize(I32(b, hx::stowbox::kBlockSizeOffset)) {}
};

/// One entry of a container file image, read at an offset.
struct EntryView {
  int32_t Previous, Next, NameLength, DataLength, Capacity, RawLength;
  uint8_t Compressed;
  std::string Name;
  Bytes Data;

  EntryView(const Bytes& b, size_t offset) {
    Previous = I32(b, offset + 0);
    Next = I32(b, offset + 4);
    NameLength = I32(b, offset + 8);
    Compressed = b.at(offset + 12);
    DataLength = I32(b, offset + 13);
    Capacity = I32(b, offset + 17);
    RawLength = I32(b, offset + 21);
    size_t body = offset + 25;
    Name.assign(b.begin() + body, b.begin() + body + NameLength);
    Data.assign(b.begin() + body + NameLength, b.begin() + body + NameLength + DataLength);
  }
};

}  // namespace stowbox_test
