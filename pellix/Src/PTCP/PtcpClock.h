// Time source of the PTCP engine, in milliseconds. The engine reads the clock
// itself when it processes a segment or sends; tests inject their own clock
// so that time-outs can be exercised without sleeping.
#pragma once

#include <cstdint>

namespace Vornex {
namespace Tou {

class IPtcpClock {
public:
    virtual ~IPtcpClock() = default;
    virtual uint64_t nowMs() = 0;
};

// The process's monotonic millisecond clock.
IPtcpClock* monotonicPtcpClock();

}  // namespace Tou
}  // namespace Vornex
