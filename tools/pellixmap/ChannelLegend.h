// The legend of the channel codes pellixmap prints ("channel CODE MEANING"),
// shared with the programs that print the same lines (e2e_tcprelay_map) and
// with the demo's table.
#pragma once

#include <string>

namespace pellixmap {

// The meaning of a channel code (Pellix_QueryChannelStatus) in words.
const char* channelMeaning(int code);
// "channel codes: 11 connecting, 0 connected, ..." every code with its meaning.
std::string channelLegend();

}  // namespace pellixmap
