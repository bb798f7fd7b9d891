// The text of a peer's address and the key under which the server counts
// it: per-address limits on connections that have not logged in, the
// reports of refused connections, and the classroom's throttling and bans.
//
// IPv4 peers are counted by their address. An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d, what a dual-stack socket reports for an IPv4 peer) is the
// IPv4 peer it stands for, in dotted decimal. Any other IPv6 peer is counted
// by its /64, because one machine can hold a whole /64 and pick a fresh
// address for every connection; except a peer in the server's own /64 (on
// the same link as the address it reached: the classroom's own network,
// link-local and loopback peers), which is counted by its full address, since
// there every machine of the class shares the /64.
#pragma once

#include <sys/socket.h>

#include <string>

namespace hx {

/// The peer's address as the server logs and reports it: dotted decimal for
/// IPv4 and IPv4-mapped IPv6, the compressed text form for IPv6 ("2001:db8::7",
/// without a scope). Empty for any other kind of address.
std::string PeerAddressText(const sockaddr* address, socklen_t length);

/// The key that counts peer (what PeerAddressText gives) for a connection
/// that reached the server at local (its own address of that connection; empty
/// when unknown): IPv4 as it is; IPv6 by its /64 as "2001:db8:1:2::/64",
/// unless peer and local share that /64, in which case the full address.
/// Text that is not an address is returned as it is.
std::string AddressLimitKey(const std::string& peer, const std::string& local = std::string());

/// The key that counts peer by the network it can pick addresses from:
/// IPv4 as it is, any IPv6 peer by its /64, in the server's own /64 too
/// ("fe80::/64" for every link-local peer). For counts that a machine must
/// not dodge by taking a fresh address of its own network for each try.
/// Text that is not an address is returned as it is.
std::string AddressPrefixKey(const std::string& peer);

}  // namespace hx
