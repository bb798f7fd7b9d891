// The lab's defaults for every user of a computer: a system-wide file that an
// administrator writes once (or rolls out to every student computer), so that
// thirty students do not each type the teacher's address.
//
// The file is "lumora/lumora.conf" in the first folder of $XDG_CONFIG_DIRS
// that holds one (by default /etc/xdg/lumora/lumora.conf). Lines of
// key=value; blank lines and lines starting with "#" are ignored:
//
//   host=teacher-pc.local      the log-in dialogs' host until the user joined
//                              another one
//   class=Room 101             the class to choose in the list of classes
//                              found on the network
//   fingerprint=3F2A 9C01 ...  the server's certificate fingerprint, pinned
//                              for host system-wide (as a line of
//                              /etc/lumora/known_servers would pin it), and
//                              the only class fingerprint the list offers
#pragma once

#include <string>

namespace lumora {

/// The file's name under each configuration folder.
constexpr const char* kLabDefaultsName = "lumora/lumora.conf";

struct TLabDefaults {
  std::string host;
  std::string className;
  /// 64 upper-case hex digits, or empty.
  std::string fingerprint;
  /// The file they came from (empty when there was none).
  std::string file;
};

/// The lab defaults file: the first of $XDG_CONFIG_DIRS (default /etc/xdg)
/// that holds kLabDefaultsName; the first folder's name when none does.
std::string LabDefaultsFile();

/// Reads the file; a missing one gives empty defaults. Raises
/// std::runtime_error naming the file when it exists but cannot be read (or
/// is longer than 64 KiB), or when its fingerprint line is not one: a pin
/// that cannot be read must not count as none.
TLabDefaults ReadLabDefaults(const std::string& file);

/// The lab's host for a log-in dialog that has none of the user's own: the
/// host of LabDefaultsFile(), or empty (also when it cannot be read).
std::string PresetHost();

}  // namespace lumora
