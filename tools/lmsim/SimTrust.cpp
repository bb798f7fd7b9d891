#include "SimTrust.h"

#include <exception>
#include <optional>

#include "HxTlsIdentity.h"

namespace lmsim {

TSimTrust::TSimTrust(std::string systemFile) : FSystem(std::string(), std::move(systemFile)) {}

bool TSimTrust::Check(const std::string& host, const std::string& fingerprint, std::string& problem) {
  std::optional<lumora::TServerPin> pin;
  try {
    pin = FSystem.Find(host);
  } catch (const std::exception& e) {
    problem = e.what();
    return false;
  }
  if (pin) {
    if (pin->fingerprint == fingerprint) return true;
    problem = "the class server presented the certificate " + hx::FormatFingerprint(fingerprint) + ", not " +
              hx::FormatFingerprint(pin->fingerprint) + " pinned in " + FSystem.SystemFile();
    return false;
  }
  const std::string key = lumora::PinKey(host);
  auto [at, first] = FFirstSeen.emplace(key, fingerprint);
  if (first) {
    if (OnFirstUse) OnFirstUse(host, fingerprint);
    return true;
  }
  if (at->second == fingerprint) return true;
  problem = "the class server presented the certificate " + hx::FormatFingerprint(fingerprint) + ", not " +
            hx::FormatFingerprint(at->second) + " it presented first in this run";
  return false;
}

}  // namespace lmsim
