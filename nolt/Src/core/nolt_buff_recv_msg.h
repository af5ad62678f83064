// The receive buffer's message side (data-priority links); called with the
// buffer's lock held. Not for other modules.
#pragma once
#include "core/nolt_buff_recv.h"

bool nolt_msg_setup(nolt_buff_recv_t *buf);
void nolt_msg_teardown(nolt_buff_recv_t *buf);
int nolt_msg_assemble(nolt_buff_recv_t *buf);
int nolt_msg_priority_read(nolt_buff_recv_t *buf, uint8_t *dst, int len);
int nolt_rcvbuf_payload_len(const nolt_pkt_t *pkt);
