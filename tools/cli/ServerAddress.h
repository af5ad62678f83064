// A program's server as an IPv4 address (stunprobe's STUN server,
// pellixmap's P2P server): a dotted address is taken as it is, a name is
// resolved once, before anything is sent.
#pragma once

#include <string>

namespace cli {

// The dotted IPv4 address of host in ip; false with the reason in why when
// host is not IPv4 (an IPv6 address, numbers out of range) or does not resolve.
bool resolveServer(const std::string& host, std::string& ip, std::string& why);

// True for a dotted IPv4 address ("a.b.c.d", each 0..255).
bool isDottedIpv4(const std::string& text);

}  // namespace cli
