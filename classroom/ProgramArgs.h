// The command line of the console and the student program, the folder of
// their settings files and the opening of those files.
//
// On Linux a program's own folder is not writable once installed, so
// "lmadmin.vfg" and "lmstudent.vfg" live in the user's configuration folder:
// $XDG_CONFIG_HOME/lumora, else ~/.config/lumora; --dir DIR chooses another.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hx {
class TStowbox;
}  // namespace hx

namespace lumora {

struct TProgramArgs {
  std::string dir;
  bool help = false;
  bool version = false;
  /// --forget-server HOST: forget the host's pinned certificate and end.
  std::string forgetServer;
};

/// Reads --dir DIR (or --dir=DIR), --forget-server HOST (or
/// --forget-server=HOST), --help (or -h) and --version; raises
/// std::invalid_argument with a sentence for anything else.
TProgramArgs ParseProgramArgs(const std::vector<std::string>& args);

/// The command line of the console or the student program (args: the
/// arguments after the program's name) as its main() takes it: a bad argument
/// is reported on standard error as "program: reason" followed by usage
/// (exit status 2), --help prints usage and --version the version on
/// standard output (exit status 0).
/// Returns the exit status when the program ends there, else nothing with
/// parsed filled in.
std::optional<int> ReadProgramArgs(const std::vector<std::string>& args, const std::string& program,
                                   const std::string& usage, TProgramArgs& parsed);

/// Whether the arguments ask for --forget-server, which a program carries
/// out before it opens any window (it needs no display).
bool AsksToForgetServer(const std::vector<std::string>& args);
/// Whether the arguments ask for something that needs no display: the usage,
/// the version or --forget-server.
bool NeedsNoDisplay(const std::vector<std::string>& args);
/// Whether a window can be opened: DISPLAY, WAYLAND_DISPLAY or
/// QT_QPA_PLATFORM is set (Qt aborts without a display).
bool HasDisplay();
/// The line a program without a display ends with.
std::string NoDisplayText(const std::string& program);

/// $XDG_CONFIG_HOME/lumora, else $HOME/.config/lumora, else ./lumora.
std::string DefaultSettingsFolder();
/// The folder of the settings and the pins: --dir, else the default.
std::string SettingsFolder(const TProgramArgs& parsed);
/// Writes all of text to the descriptor and flushes it to the disk (the
/// private files: pins, the server's key and password); false with errno set
/// when a write or the flush failed.
bool WriteAllAndSync(int fd, std::string_view text);
/// The settings file name in folder (name alone when folder is empty).
std::string SettingsFile(const std::string& folder, const std::string& name);
/// Opens the settings container box as the file name in folder (created
/// when missing); raises hx::Exception starting with the file's name when it
/// cannot be opened.
void OpenSettings(hx::TStowbox& box, const std::string& folder, const std::string& name);
/// Creates the folder and its missing parents (mode 0700 for the ones made);
/// raises std::runtime_error naming the folder when it cannot.
void EnsureFolder(const std::string& folder);

}  // namespace lumora
