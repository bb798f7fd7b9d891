/*
 * Builds and reads the TXT strings of a class's DNS-SD announcement, and keeps the table that a
 * class browser fills as names are announced, resolved and withdrawn. A backend calls Announced
 * for each name it sees, ResolveStarted and ResolveEnded around each resolution, Resolved for each
 * answer and Removed when a name is withdrawn. All entries share one map, and FKept counts those
 * marked kept, so PendingCount is the difference. The pin filter is applied in Resolved and
 * SetFilter, before an answer can make or change a kept class.
 */
#include "ClassDiscovery.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "HxTlsIdentity.h"

namespace lumora {

std::vector<std::string> AnnouncementTxt(const TClassAnnouncement& announcement) {
  std::vector<std::string> txt{"txtvers=1", "audio=" + std::to_string(announcement.audioPort),
                               "tls=" + announcement.tls};
  // An empty normalized fingerprint leaves out the "fp=" string altogether.
  const std::string fingerprint = hx::NormalizeFingerprint(announcement.fingerprint);
  if (!fingerprint.empty()) txt.push_back("fp=" + fingerprint);
  return txt;
}

void ReadAnnouncementTxt(const std::vector<std::string>& txt, TFoundClass& found) {
  for (const std::string& entry : txt) {
    // Split at the first '=', so a value may itself hold '='; a string without one is skipped.
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = entry.substr(0, eq);
    const std::string value = entry.substr(eq + 1);
    if (key == "audio") {
      unsigned port = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      // The whole value must parse and be 1..65535: "9991" gives 9991, while "9991x", "0" or
      // "70000" leave audioPort as it was.
      if (error == std::errc() && end == value.data() + value.size() && port > 0 && port <= 65535)
        found.audioPort = static_cast<uint16_t>(port);
    } else if (key == "tls") {
      // Any other mode is ignored, so an earlier readable value stays.
      if (value == "on" || value == "required" || value == "off") found.tls = value;
    } else if (key == "fp") {
      // Exactly 64 hex digits, as announced; anything else is no fingerprint.
      if (value.size() == 64) found.fingerprint = hx::NormalizeFingerprint(value);
    }
  }
}

// ---- The table of a browser --------------------------------------------------------------------

bool TFoundClassTable::Passes(const std::string& fingerprint) const {
  // With no filter every fingerprint passes; with one, an empty fingerprint never passes, whatever
  // the set holds.
  return !FFilter || (!fingerprint.empty() && FFilter->count(fingerprint) > 0);
}

// Keeps FKept in step with the kept flags; PendingCount is the map's size minus FKept.
void TFoundClassTable::Erase(std::map<std::string, TEntry>::iterator it) {
  if (it->second.kept) --FKept;
  FEntries.erase(it);
}

bool TFoundClassTable::SetFilter(TPinFilter filter) {
  FFilter = std::move(filter);
  bool changed = false;
  for (auto it = FEntries.begin(); it != FEntries.end();) {
    // Taken before Erase, which invalidates it; only kept entries are checked here, and pending
    // ones meet the new filter in Resolved.
    auto next = std::next(it);
    if (it->second.kept && !Passes(it->second.found.fingerprint)) {
      Erase(it);
      changed = true;
    }
    it = next;
  }
  return changed;
}

bool TFoundClassTable::Announced(const std::string& key, const std::string& name, TInstance instance) {
  auto it = FEntries.find(key);
  if (it == FEntries.end()) {
    // A flood of names waits here only up to a bound; each is dropped again
    // once resolved (or failed) without being kept.
    if (PendingCount() >= kMaxPending) return false;
    // A new key starts pending: not kept, with only its name filled in.
    it = FEntries.emplace(key, TEntry{}).first;
    it->second.found.name = name;
  }
  // A set, so the same instance announced twice counts once.
  it->second.instances.insert(instance);
  return true;
}

void TFoundClassTable::ResolveStarted(const std::string& key) {
  // A count rather than a flag, so resolutions on several instances may overlap and end in any
  // order.
  if (auto it = FEntries.find(key); it != FEntries.end()) ++it->second.resolving;
}

bool TFoundClassTable::Resolved(const std::string& key, const std::string& host, uint16_t port,
                                const std::vector<std::string>& txt, const std::string& address) {
  auto it = FEntries.find(key);
  if (it == FEntries.end()) return false;  // gone before it was resolved
  TEntry& entry = it->second;
  if (FFilter) {
    // What this announcement says itself decides: a second responder for the
    // name that announces no fingerprint, or another, changes nothing.
    TFoundClass announced;
    ReadAnnouncementTxt(txt, announced);
    // A refused answer leaves the entry pending, and ResolveEnded then drops it.
    if (!Passes(announced.fingerprint)) return false;
  }
  if (!entry.kept) {
    // With kMaxClasses kept, the answer is dropped and the entry stays pending until its
    // resolutions end.
    if (FKept >= kMaxClasses) return false;
    entry.kept = true;
    ++FKept;
  }
  TFoundClass& found = entry.found;
  // An empty host keeps the earlier one; the port always takes the latest answer's.
  if (!host.empty()) found.host = host;
  found.port = port;
  ReadAnnouncementTxt(txt, found);
  // Addresses are kept once each, at most kMaxAddresses; a new address beyond that is dropped, yet
  // the call still returns true.
  if (!address.empty() && found.addresses.size() < kMaxAddresses &&
      std::find(found.addresses.begin(), found.addresses.end(), address) == found.addresses.end())
    found.addresses.push_back(address);
  return true;
}

void TFoundClassTable::ResolveEnded(const std::string& key) {
  auto it = FEntries.find(key);
  if (it == FEntries.end()) return;
  if (it->second.resolving > 0) --it->second.resolving;
  // A kept entry stays until Removed; an unkept one goes when its last resolution ends.
  if (!it->second.kept && it->second.resolving == 0) Erase(it);
}

bool TFoundClassTable::Removed(const std::string& key, TInstance instance) {
  auto it = FEntries.find(key);
  if (it == FEntries.end()) return false;
  it->second.instances.erase(instance);
  // The entry is erased once no instance announces it, even while resolutions run; their later
  // Resolved calls find no key and return false.
  if (!it->second.instances.empty()) return false;
  const bool kept = it->second.kept;
  Erase(it);
  return kept;
}

void TFoundClassTable::Clear() {
  // The pin filter stays as it was.
  FEntries.clear();
  FKept = 0;
}

std::vector<TFoundClass> TFoundClassTable::Found() const {
  std::vector<TFoundClass> found;
  for (const auto& [key, entry] : FEntries)
    if (entry.kept) found.push_back(entry.found);
  return found;
}

// ---- Listing ---------------------------------------------------------------------------------------

std::vector<TFoundClass> ListedClasses(const std::vector<TFoundClass>& found,
                                       const std::set<std::string>& systemPins) {
  std::vector<TFoundClass> listed;
  for (const TFoundClass& c : found)
    if (systemPins.empty() || (!c.fingerprint.empty() && systemPins.count(c.fingerprint) > 0)) listed.push_back(c);
  std::sort(listed.begin(), listed.end(), [](const TFoundClass& a, const TFoundClass& b) {
    // By name, then by host for classes of the same name.
    return a.name != b.name ? a.name < b.name : a.host < b.host;
  });
  return listed;
}

std::string HostToJoin(const TFoundClass& found) {
  if (!found.host.empty()) return found.host;
  return found.addresses.empty() ? std::string() : found.addresses.front();
}

std::string LocalHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so the name is terminated even
  // when cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

std::string FitClassName(const std::string& name) {
  std::string fitted;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Drops bytes below 0x20 and DEL; bytes from 0x80 up are kept, so UTF-8 passes.
    if (u >= 0x20 && u != 0x7F) fitted += c;
  }
  // An empty or all-space name becomes the host name, which is then cut like any other.
  if (fitted.find_first_not_of(' ') == std::string::npos) fitted = LocalHostName();
  if (fitted.size() > kMaxClassNameBytes) {
    size_t cut = kMaxClassNameBytes;
    // Never in the middle of a UTF-8 sequence: back to its first byte.
    while (cut > 0 && (static_cast<unsigned char>(fitted[cut]) & 0xC0) == 0x80) --cut;
    fitted.resize(cut);
  }
  return fitted;
}

}  // namespace lumora
