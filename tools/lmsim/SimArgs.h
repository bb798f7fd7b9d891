// The simulator's command line and its accounts file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lmsim {

/// The largest class the simulator plays.
constexpr int kMaxStudents = 5000;

struct TSimArgs {
  std::string host;
  int students = 0;
  std::string accountsFile;
  /// Seconds between one student's questions; 0: no questions.
  double askEvery = 0;
  /// Seconds to stay in class after the log-ins; 0: until SIGINT or SIGTERM.
  double duration = 0;
  uint16_t messagePort = 9990;
  uint16_t audioPort = 9991;
  /// --plain: both channels without encryption, for a server without TLS.
  bool plain = false;
  /// --live: every student follows the live screen; --live-stalled N: the
  /// first N of them never answer an update (implies --live).
  bool live = false;
  int liveStalled = 0;
  bool help = false;
  bool version = false;
};

/// Reads --host H --students N [--accounts FILE] [--ask-every S]
/// [--duration S] [--message-port P --audio-port Q] [--plain] [--live]
/// [--live-stalled N] (also
/// --opt=value) and --help. Raises std::invalid_argument with a sentence for a missing or bad
/// value, an unknown option, or only one of the two ports.
TSimArgs ParseSimArgs(const std::vector<std::string>& args);
std::string SimUsage();

struct TAccount {
  std::string name;
  std::string password;
};

/// The accounts file has the server's "name=password" lines; lines without
/// "=" and empty names are skipped. Files over 16 MiB are refused. Raises
/// std::runtime_error naming the file when it cannot be read.
std::vector<TAccount> LoadAccounts(const std::string& fileName);

/// count students: the accounts in order, then generated names
/// ("student001", ... with the empty password) for the rest.
std::vector<TAccount> ClassList(const std::vector<TAccount>& accounts, int count);

}  // namespace lmsim
