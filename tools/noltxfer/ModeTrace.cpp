/*
 * Splits the sending time of a BBRv2 connection over seven slots, one for each name in kNames. The
 * sender calls sample() in its loop; the time since the last accepted sample goes to the slot seen
 * now, and also to the buffer-limited total when the window had room but nothing was left unsent.
 * The first accepted call only starts the clock. summary() formats the totals once sampling is
 * over.
 */
#include "ModeTrace.h"

#include <stdio.h>

#include <chrono>

#include "ccctrl/nolt_cc_bbr2.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_buff_send.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_united.h"

namespace noltxfer {

namespace {

const char *const kNames[7] = {"STARTUP", "DRAIN", "BW_UP", "BW_DOWN", "BW_CRUISE", "BW_REFILL", "PROBE_RTT"};

int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void ModeTrace::sample() {
    int64_t now = nowUs();
    // Samples at most every 5 ms. A call 3 ms after the last one changes nothing; its time goes to
    // the next accepted sample.
    if (m_last != 0 && now - m_last < 5000) return;
    nolt_connection_t *conn = nolt_united_lookup(m_fd, nullptr, nullptr);
    if (conn == nullptr) return;
    int slot = -1;
    bool bufferLimited = false;
    nolt_bufmgnt_t *bm = conn->bufmgnt;
    if (bm != nullptr && bm->cc.id == NOLT_CC_BBR2 && bm->sk.priv != nullptr && bm->sndbuf != nullptr) {
        // The receive thread runs the control under the main lock.
        nolt_lock_guard guard(bm->lock);
        bufferLimited = nolt_sockpk_in_flight(&bm->sk) < bm->sk.snd_cwnd && !nolt_buff_send_has_unsent(bm->sndbuf);
        const auto *b = static_cast<const nolt_bbr2_t *>(bm->sk.priv);
        unsigned mode = b->mode, phase = b->cycle_idx;
        if (mode == NOLT_BBR_STARTUP) slot = 0;
        if (mode == NOLT_BBR_DRAIN) slot = 1;
        // A phase of 2 gives slot 4, BW_CRUISE; a phase of 4 or more counts nowhere.
        if (mode == NOLT_BBR_PROBE_BW && phase < 4) slot = 2 + static_cast<int>(phase);
        if (mode == NOLT_BBR_PROBE_RTT) slot = 6;
    }
    nolt_connection_put(conn);
    if (slot >= 0) {
        m_bbr = true;
        if (m_last != 0) m_seconds[slot] += (now - m_last) / 1e6;
        if (m_last != 0 && bufferLimited) m_bufferLimited += (now - m_last) / 1e6;
    }
    // Moves on without a slot too, so time under another control is not charged to the next mode.
    m_last = now;
}

std::string ModeTrace::summary() const {
    if (!m_bbr) return "-";
    std::string s;
    for (int i = 0; i < 7; ++i) {
        char item[48];
        snprintf(item, sizeof(item), "%s%s:%.2f", i ? "," : "", kNames[i], m_seconds[i]);
        s += item;
    }
    char limited[48];
    snprintf(limited, sizeof(limited), " buffer_limited_s=%.2f", m_bufferLimited);
    return s + limited;
}

}  // namespace noltxfer
