// Helpers the send buffer's two source files share (not for other modules).
#pragma once
#include <stdint.h>

#include "core/nolt_buff_send.h"
#include "core/nolt_pkt.h"

// Sequence markers: unsent and released blocks.
void nolt_sndbuf_set_seq_field(nolt_pkt_t *pkt, uint32_t value);
void nolt_sndbuf_mark_unsent(nolt_pkt_t *pkt);
void nolt_sndbuf_mark_released(nolt_pkt_t *pkt);
const char *nolt_sndbuf_name(const nolt_buff_send_t *buf);
// The block `offset` after m_pFirstBlock; offset must be below the queued count.
nolt_pkt_t *nolt_sndbuf_at(nolt_buff_send_t *buf, int offset);
// The oldest handed-out block leaves the index (it was released).
void nolt_sndbuf_pop_sent(nolt_buff_send_t *buf);
void nolt_sndbuf_log_null(const char *function, int line, const char *what);
