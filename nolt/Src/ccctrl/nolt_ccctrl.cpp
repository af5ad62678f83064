#include "ccctrl/nolt_ccctrl.h"

#include <errno.h>

#include <atomic>

#include "ccctrl/nolt_cc_measure.h"
#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_error.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_profile.h"

namespace {

std::atomic<const nolt_ccctrl_ops_t *> g_id3_table{nullptr};

void resetShared(nolt_sockpk_t *sk) {
    nolt_rtt_min_reset(sk, static_cast<uint32_t>(nolt_now_ms()));
    sk->ca_state = NOLT_CA_OPEN;
    sk->send_period = 1000;
    sk->snd_cwnd = static_cast<uint32_t>(nolt_profile()->initial_cwnd_packets);
    sk->pacing_shift = 10;
    sk->reo_steps = 1;
}

}  // namespace

void nolt_ccctrl_register_id3(const nolt_ccctrl_ops_t *ops) { g_id3_table = ops; }

int nolt_ccctrl_init(nolt_ccctrl_t *ctl, nolt_sockpk_t *sk, int id) {
    const nolt_ccctrl_ops_t *id3 = g_id3_table.load();
    if (id == NOLT_CC_BBR2 && id3 != nullptr) {
        ctl->id = NOLT_CC_BBR2;
        ctl->ops = *id3;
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
    resetShared(sk);
    if (ctl->ops.init != nullptr) ctl->ops.init(sk);
    ctl->ops.owner = ctl;
    return 0;
}

void nolt_ccctrl_exit(nolt_ccctrl_t *ctl) {
    if (ctl == nullptr || ctl->sk == nullptr) return;
    if (ctl->ops.release != nullptr) ctl->ops.release(ctl->sk);
    nolt_free(ctl->sk->priv);
    ctl->sk->priv = nullptr;
}
