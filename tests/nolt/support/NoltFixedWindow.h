#pragma once
// A fixed-window congestion control pinned by tests under the test id, so
// that the SACK receive path, SACK records, RACK and the release of the
// version-2 path run without the real algorithm.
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

// Registers and pins the table for one scope.
class FixedWindowControl {
public:
    FixedWindowControl() {
        nolt_ccctrl_register_test(&kFixedWindowOps);
        nolt_ccctrl_pin(NOLT_CC_TEST);
    }
    ~FixedWindowControl() {
        nolt_ccctrl_pin(0);
        nolt_ccctrl_register_test(nullptr);
    }
};

// Pins one control id for one scope.
class PinnedControl {
public:
    explicit PinnedControl(int id) { nolt_ccctrl_pin(id); }
    ~PinnedControl() { nolt_ccctrl_pin(0); }
};

}  // namespace nolttest
