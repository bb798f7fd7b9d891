/*
 * Turns a socket address into the text the server logs, and turns that text into the key its
 * per-address counts use. PeerAddressText copies the sockaddr into the struct of its family before
 * reading it. The two key functions parse the text back as IPv6 and fold IPv4-mapped addresses to
 * dotted decimal. AddressLimitKey keeps the whole address when the peer is in the local /64;
 * otherwise, like AddressPrefixKey, it keeps the first 8 bytes and appends "/64".
 */
#include "HxPeerAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace hx {

namespace {

bool IsV4Mapped(const in6_addr& a) {
  // The first 12 bytes of ::ffff:a.b.c.d; the last 4 hold the IPv4 address, which callers read at
  // s6_addr + 12.
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

std::string V4Text(const void* bytes) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, bytes, text, sizeof text);
  return text;
}

std::string V6Text(const in6_addr& a) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &a, text, sizeof text);
  return text;
}

/// The IPv6 address that text holds (a scope, "%eth0", ignored); false for
/// anything else, IPv4 text included.
bool ParseV6(const std::string& text, in6_addr& out) {
  // Without a '%', find gives npos and substr keeps the whole text.
  const std::string bare = text.substr(0, text.find('%'));
  return ::inet_pton(AF_INET6, bare.c_str(), &out) == 1;
}

}  // namespace

std::string PeerAddressText(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::string();
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    // A copy rather than a cast reads the caller's buffer whatever its alignment, and the length
    // check above keeps the copy inside it.
    std::memcpy(&v4, address, sizeof v4);
    return V4Text(&v4.sin_addr);
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    if (IsV4Mapped(v6.sin6_addr)) return V4Text(v6.sin6_addr.s6_addr + 12);
    return V6Text(v6.sin6_addr);
  }
  return std::string();
}

std::string AddressLimitKey(const std::string& peer, const std::string& local) {
  in6_addr address{};
  if (!ParseV6(peer, address)) return peer;  // IPv4, or no address at all
  if (IsV4Mapped(address)) return V4Text(address.s6_addr + 12);
  in6_addr own{};
  // Only the first 8 bytes are compared, and an empty or unparsable local goes to the prefix key:
  // peer 2001:db8:1:2::7 with local 2001:db8:1:2::1 gives "2001:db8:1:2::7", while with local
  // 2001:db8:9::1 it gives "2001:db8:1:2::/64".
  if (ParseV6(local, own) && std::memcmp(address.s6_addr, own.s6_addr, 8) == 0) return V6Text(address);
  return AddressPrefixKey(peer);
}

std::string AddressPrefixKey(const std::string& peer) {
  in6_addr address{};
  if (!ParseV6(peer, address)) return peer;
  if (IsV4Mapped(address)) return V4Text(address.s6_addr + 12);
  in6_addr prefix{};
  // prefix starts zeroed, so the low 8 bytes stay zero and fe80::1234 becomes "fe80::/64".
  std::memcpy(prefix.s6_addr, address.s6_addr, 8);
  return V6Text(prefix) + "/64";
}

}  // namespace hx
