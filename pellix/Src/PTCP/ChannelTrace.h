// Link-quality record of a P2P channel; each channel kind writes only the
// fields it has a value for.
#pragma once

#include <cstdint>

namespace Vornex {
namespace Tou {

struct ChannelTrace {
    int bandwidth = 0;
    int rtt = 0;                // ms
    uint64_t delayMs = 0;       // age of the oldest unacknowledged data
    int sendBufSize = 0;
    int freeSendBytes = 0;
};

}  // namespace Tou
}  // namespace Vornex
