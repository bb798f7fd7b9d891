/*
 * Decides whether a class server's certificate fingerprint is acceptable for a host. It checks the
 * system pin file through TServerPins first, and falls back to the fingerprint first seen for that
 * host in this run only when the pin file gives no verdict. Whenever Check returns false it fills
 * problem with a readable reason. The first-seen map lives in the object, so all callers sharing
 * one TSimTrust share it.
 */
#include "SimTrust.h"

#include <exception>

#include "HxTlsIdentity.h"

namespace lmsim {

TSimTrust::TSimTrust(std::string systemFile) : FSystem(std::string(), std::move(systemFile)) {}

bool TSimTrust::Check(const std::string& host, const std::string& fingerprint, std::string& problem) {
  lumora::THostPins pins;
  try {
    // If ForHost throws, its message becomes the problem and the host is refused, not trusted.
    pins = FSystem.ForHost(host);
  } catch (const std::exception& e) {
    problem = e.what();
    return false;
  }
  switch (pins.Verdict(fingerprint)) {
    case lumora::TPinVerdict::Trusted:
      return true;
    case lumora::TPinVerdict::Mismatch:
      problem = "the class server presented the certificate " + hx::FormatFingerprint(fingerprint) + ", not " +
                hx::FormatFingerprint(pins.pin->fingerprint) + " pinned in " + FSystem.SystemFile();
      return false;
    case lumora::TPinVerdict::NotPinned:
      // This computer pins its servers: nothing else is trusted on first use.
      problem = "the class server presented the certificate " + hx::FormatFingerprint(fingerprint) +
                ", which is none of the servers pinned in " + FSystem.SystemFile();
      return false;
    case lumora::TPinVerdict::Unknown:
      break;
  }
  // The map is keyed by PinKey(host), so hosts that PinKey maps to one key share one first-seen
  // fingerprint.
  const std::string key = lumora::PinKey(host);
  // emplace inserts only when the key is absent; first says whether this call created the entry,
  // and at points to the kept fingerprint either way.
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
