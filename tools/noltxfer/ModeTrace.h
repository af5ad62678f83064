// The time a BBRv2 sender spends in each mode and PROBE_BW phase, sampled
// from the sending thread (a benchmark read-out: the receive thread moves
// the mode meanwhile, so a sample may be one ACK late).
#pragma once
#include <stdint.h>

#include <string>

namespace noltxfer {

class ModeTrace {
public:
    explicit ModeTrace(int noltfd) : m_fd(noltfd) {}
    // Adds the time since the last call to the mode seen now.
    void sample();
    // "STARTUP:0.41,DRAIN:5.02,... buffer_limited_s=3.10" in seconds, or "-"
    // for another control. Buffer-limited: the window had room for more
    // than the send buffer had unsent.
    std::string summary() const;

private:
    int m_fd;
    bool m_bbr = false;
    int64_t m_last = 0;
    double m_seconds[7] = {};  // STARTUP, DRAIN, UP, DOWN, CRUISE, REFILL, PROBE_RTT
    double m_bufferLimited = 0;
};

}  // namespace noltxfer
