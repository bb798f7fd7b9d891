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
  const std::string fingerprint = hx::NormalizeFingerprint(announcement.fingerprint);
  if (!fingerprint.empty()) txt.push_back("fp=" + fingerprint);
  return txt;
}

void ReadAnnouncementTxt(const std::vector<std::string>& txt, TFoundClass& found) {
  for (const std::string& entry : txt) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = entry.substr(0, eq);
    const std::string value = entry.substr(eq + 1);
    if (key == "audio") {
      unsigned port = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error == std::errc() && end == value.data() + value.size() && port > 0 && port <= 65535)
        found.audioPort = static_cast<uint16_t>(port);
    } else if (key == "tls") {
      if (value == "on" || value == "required" || value == "off") found.tls = value;
    } else if (key == "fp") {
      // Exactly 64 hex digits, as announced; anything else is no fingerprint.
      if (value.size() == 64) found.fingerprint = hx::NormalizeFingerprint(value);
    }
  }
}

std::vector<TFoundClass> ListedClasses(const std::vector<TFoundClass>& found,
                                       const std::set<std::string>& systemPins) {
  std::vector<TFoundClass> listed;
  for (const TFoundClass& c : found)
    if (systemPins.empty() || (!c.fingerprint.empty() && systemPins.count(c.fingerprint) > 0)) listed.push_back(c);
  std::sort(listed.begin(), listed.end(), [](const TFoundClass& a, const TFoundClass& b) {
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
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

std::string FitClassName(const std::string& name) {
  std::string fitted;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) fitted += c;
  }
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
