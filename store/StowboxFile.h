// The container's file on POSIX: a TStream over a file descriptor with an
// advisory lock that stands in for the sharing modes of the store.
#pragma once

#include <cstdint>
#include <string>

#include "HxStream.h"

namespace hx {

/// How a container file is opened and which lock is held on it.
enum class TStowboxFileMode {
  /// Read only; others may read and write (a shared lock, so that nobody holds
  /// it exclusively meanwhile).
  ReadOnly,
  /// Read and write; others may read and write too (a shared lock).
  Shared,
  /// Read and write; nobody else may open it (an exclusive lock).
  Exclusive,
};

/// A file opened for the store. Reads and writes go through pread/pwrite at the
/// stream's position; the lock (flock) is released when the file is closed.
/// Locks taken through separate TStowboxFile objects conflict with each other
/// even inside one process, as the sharing modes do.
///
/// The size is read once at open and then tracked through this object's own
/// writes, as the store tracks its header: a lookup costs no fstat per entry.
/// Should another program cut the file meanwhile, reads come back short and
/// raise EReadError.
///
/// Not thread-safe: the owning TStowbox serialises every call.
class TStowboxFile : public TStream {
 public:
  /// Opens an existing file; raises hx::Exception when it cannot be opened or
  /// is locked by another user in a conflicting mode.
  TStowboxFile(const std::string& fileName, TStowboxFileMode mode);
  TStowboxFile(const TStowboxFile&) = delete;
  TStowboxFile& operator=(const TStowboxFile&) = delete;
  ~TStowboxFile() override;

  /// Creates fileName with mode 0600 and writes header into it, flushed to
  /// disk. Returns false, leaving the file alone, when it already exists.
  static bool CreateNew(const std::string& fileName, const void* header, int64_t size);

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() const override;
  void SetSize(int64_t size) override;

  /// Asks the system to write the file's buffers to disk (fsync).
  void Flush();
  bool IsReadOnly() const { return mode_ == TStowboxFileMode::ReadOnly; }

 private:
  std::string fileName_;
  TStowboxFileMode mode_;
  int fd_ = -1;
  int64_t position_ = 0;
  int64_t size_ = 0;
};

}  // namespace hx
