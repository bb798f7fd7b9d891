// How the server names a peer and what it counts the peer by: IPv4 as it is,
// an IPv4-mapped IPv6 peer as its IPv4 form, another IPv6 peer by its /64
// unless it shares the /64 the server was reached at.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "HxPeerAddress.h"

namespace hx {
namespace {

sockaddr_storage V6(const char* text) {
  sockaddr_storage storage{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
  a->sin6_family = AF_INET6;
  EXPECT_EQ(::inet_pton(AF_INET6, text, &a->sin6_addr), 1) << text;
  return storage;
}

TEST(PeerAddressText, IPv4MappedAndIPv6) {
  sockaddr_storage v4{};
  auto* in = reinterpret_cast<sockaddr_in*>(&v4);
  in->sin_family = AF_INET;
  ::inet_pton(AF_INET, "192.168.1.20", &in->sin_addr);
  EXPECT_EQ(PeerAddressText(reinterpret_cast<sockaddr*>(&v4), sizeof(sockaddr_in)), "192.168.1.20");

  const struct {
    const char* peer;
    const char* text;
  } cases[] = {
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"::1", "::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0007", "2001:db8::7"},
      {"fe80::1", "fe80::1"},
  };
  for (const auto& c : cases) {
    sockaddr_storage peer = V6(c.peer);
    EXPECT_EQ(PeerAddressText(reinterpret_cast<sockaddr*>(&peer), sizeof(sockaddr_in6)), c.text) << c.peer;
  }
  // A length too short for its family, or another family, gives no text.
  sockaddr_storage peer = V6("::1");
  EXPECT_EQ(PeerAddressText(reinterpret_cast<sockaddr*>(&peer), sizeof(sockaddr_in)), "");
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  EXPECT_EQ(PeerAddressText(reinterpret_cast<sockaddr*>(&unix), sizeof unix), "");
  EXPECT_EQ(PeerAddressText(nullptr, 0), "");
}

TEST(AddressLimitKey, IPv6PeersCountByTheirSlash64OutsideTheServersOwn) {
  const struct {
    const char* peer;
    const char* local;
    const char* key;
  } cases[] = {
      {"192.168.1.20", "192.168.1.1", "192.168.1.20"},
      {"::ffff:10.0.0.5", "", "10.0.0.5"},
      // From another network: one machine may hold the whole /64.
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:9::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:9::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "", "2001:db8:1:2::/64"},
      // The class's own network shares the server's /64: each machine by its address.
      {"2001:db8:9::77", "2001:db8:9::1", "2001:db8:9::77"},
      {"::1", "::1", "::1"},
      {"fe80::abcd", "fe80::1", "fe80::abcd"},
      {"fe80::abcd%eth0", "fe80::1%eth0", "fe80::abcd"},
      // Not an address: kept as it is.
      {"", "", ""},
      {"teacher-pc", "", "teacher-pc"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressLimitKey(c.peer, c.local), c.key) << c.peer << " at " << c.local;
}

// The prefix key takes no exception for the server's own /64: a machine of
// the class can take any address of it.
TEST(AddressPrefixKey, EveryIPv6PeerCountsByItsSlash64) {
  const struct {
    const char* peer;
    const char* key;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"::ffff:10.0.0.5", "10.0.0.5"},
      {"2001:db8:9::77", "2001:db8:9::/64"},
      {"2001:db8:9::78", "2001:db8:9::/64"},
      {"::1", "::/64"},
      {"::2", "::/64"},
      {"fe80::abcd%eth0", "fe80::/64"},
      {"", ""},
      {"teacher-pc", "teacher-pc"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressPrefixKey(c.peer), c.key) << c.peer;
}

}  // namespace
}  // namespace hx
