/*
 * Selects a congestion control and ties it to a connection: the operations table is copied into
 * the control object, a zeroed private block is allocated, the shared fields are reset, and then
 * the algorithm's own init runs. nolt_ccctrl_exit undoes this. The pin and the test table are
 * process-wide atomics.
 */
#include "ccctrl/nolt_ccctrl.h"

#include <errno.h>

#include <atomic>

#include "ccctrl/nolt_cc_bbr2.h"
#include "ccctrl/nolt_cc_measure.h"
#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_error.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_profile.h"

namespace {

std::atomic<const nolt_ccctrl_ops_t *> g_test_table{nullptr};
// 0 means no pin, so nolt_ccctrl_choose decides by header version.
std::atomic<int> g_pinned_id{0};

void resetShared(nolt_sockpk_t *sk) {
    nolt_rtt_min_reset(sk, static_cast<uint32_t>(nolt_now_ms()));
    sk->ca_state = NOLT_CA_OPEN;
    sk->send_period = 1000;
    sk->snd_cwnd = static_cast<uint32_t>(nolt_profile()->initial_cwnd_packets);
    sk->pacing_shift = 10;
    sk->reo_steps = 1;
}

}  // namespace

void nolt_ccctrl_register_test(const nolt_ccctrl_ops_t *ops) { g_test_table = ops; }
void nolt_ccctrl_pin(int id) { g_pinned_id = id; }

int nolt_ccctrl_choose(int hdr_version) {
    int pinned = g_pinned_id.load();
    if (pinned != 0) return pinned;
    return hdr_version == 2 ? NOLT_CC_BBR2 : NOLT_CC_NATIVE;
}

int nolt_ccctrl_init(nolt_ccctrl_t *ctl, nolt_sockpk_t *sk, int id) {
    // Loaded once, so the null test and the copy below see the same pointer even if another thread
    // registers a table meanwhile.
    const nolt_ccctrl_ops_t *test = g_test_table.load();
    if (id == NOLT_CC_BBR2) {
        ctl->id = NOLT_CC_BBR2;
        ctl->ops = nolt_bbr2_ops;
    } else if (id == NOLT_CC_TEST && test != nullptr) {
        ctl->id = NOLT_CC_TEST;
        ctl->ops = *test;
    } else {
        ctl->id = NOLT_CC_NATIVE;
        ctl->ops = nolt_native_ops;
    }
    ctl->sk = sk;
    sk->priv = nullptr;
    if (ctl->ops.priv_size > 0) {
        sk->priv = nolt_calloc(1, ctl->ops.priv_size);
        if (sk->priv == nullptr) {
            char reason[128];
            NOLT_LOG(NOLT_LOG_ERROR, " nolt_ccctrl_init malloc error %d: %s", nolt_wsa_from_errno(ENOMEM),
                     nolt_error_text(ENOMEM, reason, sizeof(reason)));
            return -1;
        }
    }
    // Has to precede init, which may replace these defaults, as the native control does with
    // send_period.
    resetShared(sk);
    if (ctl->ops.init != nullptr) ctl->ops.init(sk);
    // Points back into this very object, so it must not be moved or copied after init.
    ctl->ops.owner = ctl;
    return 0;
}

void nolt_ccctrl_exit(nolt_ccctrl_t *ctl) {
    if (ctl == nullptr || ctl->sk == nullptr) return;
    // The algorithm's release runs while its private block still exists.
    if (ctl->ops.release != nullptr) ctl->ops.release(ctl->sk);
    nolt_free(ctl->sk->priv);
    ctl->sk->priv = nullptr;
}
