// Built only into the lab's own client program (e2e_pellixmap_labclock):
// before main, VX_LAB_SILENCE_MS (milliseconds, > 0) becomes the time after
// which a channel that heard nothing ends, in place of the product's 30 s,
// so a lab that cuts a path or kills a peer sees the same end sooner
// (LabSetup::silenceMs; the device takes --silence-ms).
#include <cstdlib>

#include "PTCP/ChannelTypes.h"

namespace {

const bool kSilenceSet = [] {
    const char* value = std::getenv("VX_LAB_SILENCE_MS");
    const long ms = value ? std::atol(value) : 0;
    if (ms > 0 && ms < 3600000) Vornex::Tou::channelSilenceTimeoutMs.store(static_cast<uint32_t>(ms));
    return true;
}();

}  // namespace
