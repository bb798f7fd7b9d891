/*
 * Provides the container's file as a POSIX stream. The constructor opens an existing file, takes a
 * non-blocking flock (shared, or exclusive in Exclusive mode) and records the file's size once.
 * Read and Write then go through pread/pwrite at this object's own position_, so the descriptor's
 * offset is never used, and size_ follows writes and SetSize instead of asking the system.
 * CreateNew is separate and static: it makes a brand-new file, writes and fsyncs the header, and
 * unlinks the file again if that fails.
 */
#include "StowboxFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "HxException.h"

namespace hx {

namespace {

std::string SystemError(int error) { return std::strerror(error); }

// Writes all of buffer at offset, retrying short writes and interruptions.
bool WriteAll(int fd, const void* buffer, int64_t count, int64_t offset) {
  // pwrite may write fewer bytes than asked. For example, 100 bytes written 60 at a time continue
  // at offset+60 with 40 left. A result of 0 counts as failure so the loop cannot spin forever; on
  // false, errno still holds the cause for the caller.
  auto* p = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    ssize_t n = ::pwrite(fd, p, static_cast<size_t>(count), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= n;
    offset += n;
  }
  return true;
}

}  // namespace

TStowboxFile::TStowboxFile(const std::string& fileName, TStowboxFileMode mode)
    : fileName_(fileName), mode_(mode) {
  int flags = (mode == TStowboxFileMode::ReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  fd_ = ::open(fileName.c_str(), flags);
  if (fd_ < 0) {
    throw Exception("Cannot open file \"" + fileName + "\". " + SystemError(errno));
  }
  // LOCK_NB makes a conflicting holder fail at once with EWOULDBLOCK instead of blocking Open.
  // ReadOnly and Shared both take LOCK_SH.
  int lock = (mode == TStowboxFileMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd_, lock);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved before close, which may overwrite it.
    int error = errno;
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK) {
      throw Exception("Cannot open file \"" + fileName + "\". It is in use by another program");
    }
    throw Exception("Cannot open file \"" + fileName + "\". " + SystemError(error));
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw Exception("Cannot open file \"" + fileName + "\". " + SystemError(error));
  }
  // This is the only fstat; later sizes come from this object's own writes and truncations.
  size_ = st.st_size;
}

TStowboxFile::~TStowboxFile() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

bool TStowboxFile::CreateNew(const std::string& fileName, const void* header, int64_t size) {
  // O_EXCL: a file that appeared since the caller looked is somebody else's
  // new store and must not be truncated.
  int fd = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw Exception("Cannot create file \"" + fileName + "\". " + SystemError(errno));
  }
  bool ok = WriteAll(fd, header, size, 0) && ::fsync(fd) == 0;
  // errno is read before close so the message names the pwrite or fsync failure; when ok, the
  // value is unused.
  int error = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(fileName.c_str());
    throw Exception("Cannot create file \"" + fileName + "\". " + SystemError(error));
  }
  return true;
}

int64_t TStowboxFile::Read(void* buffer, int64_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    // This loops until count bytes are read or end of file is reached, advancing position_ by each
    // piece.
    ssize_t n = ::pread(fd_, p + done, static_cast<size_t>(count - done), position_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EReadError("Stream read error: " + SystemError(errno));
    // A short count is returned rather than raised; the caller decides whether fewer bytes means
    // damage.
    if (n == 0) break;  // end of file
    done += n;
    position_ += n;
  }
  return done;
}

int64_t TStowboxFile::Write(const void* buffer, int64_t count) {
  // Zero or negative counts write nothing and leave position_ unchanged.
  if (count <= 0) return 0;
  if (!WriteAll(fd_, buffer, count, position_)) {
    throw EWriteError("Stream write error: " + SystemError(errno));
  }
  position_ += count;
  // Size grows only when a write reaches past the tracked end; overwriting inside the file keeps
  // it.
  if (position_ > size_) size_ = position_;
  return count;
}

int64_t TStowboxFile::Seek(int64_t offset, SeekOrigin origin) {
  // End is measured from the tracked size_, not from the file on disk.
  int64_t base = origin == SeekOrigin::Begin ? 0 : origin == SeekOrigin::Current ? position_ : Size();
  int64_t target = base + offset;
  // Only negative targets are rejected; seeking past the end is allowed.
  if (target < 0) throw EReadError("Invalid stream position");
  position_ = target;
  return position_;
}

int64_t TStowboxFile::Size() const { return size_; }

void TStowboxFile::SetSize(int64_t size) {
  if (size < 0) throw EWriteError("Invalid stream size");
  int rc;
  do {
    rc = ::ftruncate(fd_, size);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw EWriteError("Stream write error: " + SystemError(errno));
  // position_ is not clamped, so it may stay beyond the new size after shrinking.
  size_ = size;
}

void TStowboxFile::Flush() {
  if (::fsync(fd_) != 0) throw EWriteError("Cannot flush \"" + fileName_ + "\". " + SystemError(errno));
}

}  // namespace hx
