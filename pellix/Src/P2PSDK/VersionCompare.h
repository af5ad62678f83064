// Dotted version texts ("6.7.15") and the peer feature tests built on them.
#pragma once

#include <string>
#include <vector>

namespace Vornex {
namespace Tou {

// Splits a version text into its numbers; false (and a log line) when it
// holds anything but digits and dots. An empty part counts 0; a part above
// INT_MAX counts INT_MAX.
bool verstr2num(const std::string& text, std::vector<int>& numbers);

// 1 when a is newer, -1 when b is newer, 0 when equal, -2 when either is not
// a version text. With equal leading numbers the longer text is newer.
int compareVersion(const std::string& a, const std::string& b);

// A relay link may be switched to a P2P link (peer library version).
bool isSupportRelaySwitch(const std::string& peerVersion);
// A TCP relay link may be switched to a P2P link (peer library version).
bool isSupportTcpRelaySwitch(const std::string& peerVersion);
// The peer understands the TransType body field (signalling version).
bool isSupportTransType(const std::string& peerSVersion);
// nolt sub channels may be used: transType 1 and signalling version >= 1.0.0.
bool isSVersionSupport(const std::string& peerSVersion, int transType);
// The fast key derivation applies (signalling version >= 1.1.0).
bool isSupportFastKdf(const std::string& peerSVersion);

}  // namespace Tou
}  // namespace Vornex
