/*
 * Collects the addresses students can reach and formats them into the join text. LocalAddresses
 * walks the interface list once, keeping only up, non-loopback interfaces and gathering IPv4 and
 * IPv6 apart; JoinText takes that list with the class and host names and the port.
 */
#include "JoinInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace lumora {

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> v4, v6;
  ifaddrs* list = nullptr;
  // When the interface list cannot be read the result is empty, so JoinText then names only the
  // port.
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      // An address that shows up on several interfaces, or twice in the list, is kept once.
      if (std::find(v4.begin(), v4.end(), text) == v4.end()) v4.push_back(text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      // A link-local address needs the student's interface to be used.
      if (IN6_IS_ADDR_LINKLOCAL(&in->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
      if (std::find(v6.begin(), v6.end(), text) == v6.end()) v6.push_back(text);
    }
  }
  ::freeifaddrs(list);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

std::string JoinText(const std::string& className, const std::string& hostName,
                     const std::vector<std::string>& addresses, uint16_t port) {
  std::string text;
  if (!className.empty()) text += "Class \"" + className + "\"";
  // Without a class name the host starts the line capitalised ("On teacher-pc"); after a class it
  // reads " on teacher-pc".
  if (!hostName.empty()) text += (text.empty() ? "On " : " on ") + hostName;
  if (!text.empty()) text += "\n";
  std::string list;
  for (const std::string& address : addresses) list += (list.empty() ? "" : ", ") + address;
  text += list.empty() ? "port " + std::to_string(port) : list + " (port " + std::to_string(port) + ")";
  return text;
}

}  // namespace lumora
