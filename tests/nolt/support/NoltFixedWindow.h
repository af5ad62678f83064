#pragma once
// A fixed-window congestion control registered under id 3 by tests, so
// that the SACK receive path, SACK records, RACK and the release used
// with that id run without the real algorithm.
#include "ccctrl/nolt_ccctrl.h"

namespace nolttest {

inline void fixedWindowInit(nolt_sockpk_t *sk) {
    sk->snd_cwnd = 400;
    sk->send_period = 10;
}
inline void fixedWindowControl(nolt_sockpk_t *sk, const rate_sample *) {
    sk->snd_cwnd = 400;
    sk->send_period = 10;
}

inline const nolt_ccctrl_ops_t kFixedWindowOps = {
    "FIXED", 0, 0, fixedWindowInit, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, fixedWindowControl, nullptr, nullptr,
};

// Registers the table for one scope.
class FixedWindowControl {
public:
    FixedWindowControl() { nolt_ccctrl_register_id3(&kFixedWindowOps); }
    ~FixedWindowControl() { nolt_ccctrl_register_id3(nullptr); }
};

}  // namespace nolttest
