// The send buffer's ring, checked from outside: shared by the send-buffer
// tests and the transfer fuzz target.
#pragma once
#include "core/nolt_buff_send.h"
#include "core/nolt_pkt.h"

namespace nolttest {

// The ring holds block_count distinct blocks and the positions stand in it
// in sending order: walking from m_pFirstBlock meets m_pCurrBlock after the
// handed-out blocks, m_pLastBlock after the queued ones, and comes back to
// the start first after block_count steps.
inline bool sendRingIntact(const nolt_buff_send_t *buf) {
    const int queued = buf->queued + buf->hi_queued;
    const nolt_pkt_t *pkt = buf->m_pFirstBlock;
    for (int i = 0; i < buf->block_count; ++i, pkt = pkt->next) {
        if (pkt == nullptr || (i > 0 && pkt == buf->m_pFirstBlock)) return false;
        if ((i == buf->sent_count) != (pkt == buf->m_pCurrBlock)) return false;
        if ((i == queued) != (pkt == buf->m_pLastBlock)) return false;
    }
    return pkt == buf->m_pFirstBlock;
}

}  // namespace nolttest
