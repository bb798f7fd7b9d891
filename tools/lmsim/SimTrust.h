// TSimTrust: which class servers the simulated students trust. A host pinned
// in the system-wide pin file must present that certificate; where that file
// (or the lab defaults) pins any server, every other host must present one
// of those; elsewhere any other host is trusted on first use: the first
// certificate it presents in this run is kept (and announced through
// OnFirstUse), and every later connection of any student must present the
// same one.
//
// Threads: main thread only (the students' connects run there).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "ServerPins.h"

namespace lmsim {

class TSimTrust {
 public:
  explicit TSimTrust(std::string systemFile = lumora::kSystemPinFile);

  /// Whether host may be the server that presented fingerprint; problem
  /// says why not.
  bool Check(const std::string& host, const std::string& fingerprint, std::string& problem);

  /// A host's certificate was trusted on first use.
  std::function<void(const std::string& host, const std::string& fingerprint)> OnFirstUse;

 private:
  lumora::TServerPins FSystem;
  std::map<std::string, std::string> FFirstSeen;  // pin key -> fingerprint
};

}  // namespace lmsim
