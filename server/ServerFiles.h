// The server's own secret files: its TLS identity (ServerIdentity.h) and the
// teacher's password file (--password-file, or the service's credential).
// They decide who the server is and who may teach, so the server takes them
// only as its own:
//
// - opened without following a symbolic link: a link left under the file's
//   name cannot point the server at another file, nor make it change the
//   mode of whatever the link points to;
// - a regular file owned by the server's user or by root, which nobody else
//   can write (a key may be readable by a group: Debian's ssl-cert group lets
//   services read a school's keys that way);
// - in a folder that others cannot write into (such as /tmp), where anybody
//   could put files or links under these names.
//
// New files are made with mode 0600 and never through a file or link that
// is already there. Every refusal raises hx::Exception naming the file (or
// its folder) and what is wrong with it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace lumora {

/// The folder path is in ("." for a bare name).
std::string FolderOf(const std::string& path);

/// Raises hx::Exception naming folder when it is not a folder that can be
/// read, or when others can write into it.
void CheckServerFolder(const std::string& folder);

/// An open descriptor, closed when it goes.
class TServerFile {
 public:
  explicit TServerFile(int fd = -1) : FFd(fd) {}
  ~TServerFile();
  TServerFile(TServerFile&& other) noexcept : FFd(other.FFd) { other.FFd = -1; }
  TServerFile& operator=(TServerFile&& other) noexcept;
  TServerFile(const TServerFile&) = delete;
  TServerFile& operator=(const TServerFile&) = delete;

  int Fd() const { return FFd; }
  bool IsOpen() const { return FFd >= 0; }

 private:
  int FFd;
};

/// Opens the server's file at path for reading, after checking its folder
/// and then the file itself as above; a closed TServerFile when nothing is
/// there. keepFromOthers: a secret (the key): when others than the owner's
/// group may read it and the server owns it, they lose that right through the
/// open descriptor. Raises hx::Exception naming path.
TServerFile OpenServerFile(const std::string& path, bool keepFromOthers = false);

/// All of an opened server file, at most maxBytes; raises hx::Exception
/// naming path when it is longer or cannot be read.
std::string ReadServerFile(const TServerFile& file, const std::string& path, size_t maxBytes);

/// Creates the server's file at path for writing, mode 0600, after checking
/// its folder; raises hx::Exception naming path when anything is there
/// already (a link included) or it cannot be made.
TServerFile CreateServerFile(const std::string& path);

}  // namespace lumora
