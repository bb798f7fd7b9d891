// What students join a running server at, for the window to show: the
// class's name, the computer's host name and its network addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumora {

/// The computer's addresses that students on the network can reach: IPv4
/// and IPv6, without loopback and link-local ones, IPv4 first, each once.
std::vector<std::string> LocalAddresses();

/// The text the window shows while the servers run, e.g.
///   Class "Room 101" on teacher-pc
///   192.168.1.10, 2001:db8::10 (port 9990)
/// The class line is left out when className is empty, the host when
/// hostName is; without addresses the second line says only the port.
std::string JoinText(const std::string& className, const std::string& hostName,
                     const std::vector<std::string>& addresses, uint16_t port);

}  // namespace lumora
