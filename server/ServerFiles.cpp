#include "ServerFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "HxException.h"

namespace lumora {

namespace {

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// The folder opened for the *at calls, after CheckServerFolder's checks.
TServerFile OpenFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw hx::Exception("The folder " + folder + " can not be opened: " + std::strerror(errno));
  TServerFile dir(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw hx::Exception("The folder " + folder + " can not be read: " + std::strerror(errno));
  if ((st.st_mode & S_IWOTH) != 0)
    throw hx::Exception("The folder " + folder + " can be written by everybody (mode " + ModeText(st.st_mode) +
                        "): anybody could put files there under the server's names; keep the server's files in a "
                        "folder of its own");
  return dir;
}

/// What is wrong with the file behind st for the server, or nothing.
std::string Problem(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  const uid_t user = ::geteuid();
  if (st.st_uid != user && st.st_uid != 0)
    return "belongs to the user " + std::to_string(st.st_uid) + ", not to the server's user (" +
           std::to_string(user) + ") or root";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "can be written by others than its owner (mode " + ModeText(st.st_mode) + ")";
  return std::string();
}

}  // namespace

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void CheckServerFolder(const std::string& folder) { OpenFolder(folder); }

TServerFile::~TServerFile() {
  if (FFd >= 0) ::close(FFd);
}

TServerFile& TServerFile::operator=(TServerFile&& other) noexcept {
  if (this != &other) {
    if (FFd >= 0) ::close(FFd);
    FFd = other.FFd;
    other.FFd = -1;
  }
  return *this;
}

TServerFile OpenServerFile(const std::string& path, bool keepFromOthers) {
  const TServerFile dir = OpenFolder(FolderOf(path));
  // Not blocking: a pipe put under the name must not hold the server up
  // before it is refused as no regular file.
  const int fd = ::openat(dir.Fd(), NameOf(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return TServerFile();
    if (errno == ELOOP)
      throw hx::Exception(path + " is a symbolic link; the server does not follow links for its own files (put "
                          "the file itself there)");
    throw hx::Exception(path + " can not be read: " + std::strerror(errno));
  }
  TServerFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw hx::Exception(path + " can not be read: " + std::strerror(errno));
  if (const std::string problem = Problem(st); !problem.empty()) throw hx::Exception(path + " " + problem);
  // A secret that everybody may read is kept from them from now on; only
  // its owner can change that, through the descriptor it opened.
  if (keepFromOthers && (st.st_mode & S_IRWXO) != 0 && st.st_uid == ::geteuid())
    ::fchmod(fd, st.st_mode & 07770);
  return file;
}

std::string ReadServerFile(const TServerFile& file, const std::string& path, size_t maxBytes) {
  std::string text;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(file.Fd(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw hx::Exception(path + " can not be read: " + std::strerror(errno));
    if (n == 0) break;
    text.append(block, static_cast<size_t>(n));
    if (text.size() > maxBytes)
      throw hx::Exception(path + " is longer than " + std::to_string(maxBytes) + " bytes");
  }
  return text;
}

TServerFile CreateServerFile(const std::string& path) {
  const TServerFile dir = OpenFolder(FolderOf(path));
  const int fd = ::openat(dir.Fd(), NameOf(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw hx::Exception(path + " can not be made: " + std::strerror(errno));
  TServerFile file(fd);
  // The process's umask may have taken more than asked, never given more.
  ::fchmod(fd, 0600);
  return file;
}

}  // namespace lumora
