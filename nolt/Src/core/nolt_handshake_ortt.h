// 0-RTT connect: the client sends its first data with the request (type 13,
// or 16 between two rendezvous peers), the server creates the connection on
// the first request and delivers the data before any answer has travelled;
// the response (14 / 17) completes the client. The handshake manager
// (nolt_handshake_mgnt.h) finds the connection a token created.
//
// Threads: the first requests leave from the connecting thread; requests,
// responses and resends are handled on the receive thread of the engine.
#pragma once
#include <stdint.h>
#include <sys/socket.h>

#include "core/nolt_internal.h"
#include "core/nolt_pkt.h"

enum { NOLT_ORTT_MIN_FD = 0x10000000, NOLT_ORTT_MAX_DATA = 1452, NOLT_ORTT_RESPONSES_WITH_DATA = 4 };

// The block a connection sends (data follows 0).
nolt_ortt_block_t nolt_ortt_own_block(const nolt_connection_t *conn, uint64_t token, uint32_t isn);
// Rebuilds `pkt` as a 0-RTT control packet of `type` carrying `block`. 0 or -1.
int nolt_ortt_build(nolt_pkt_t *pkt, int type, uint32_t w0, uint32_t w3, const nolt_ortt_block_t *block);
// The token of a block, and the token a rendezvous side sends (srcid << 32 | dstid).
inline uint64_t nolt_ortt_token_of(const nolt_ortt_block_t *b) {
    return static_cast<uint64_t>(b->token_hi) << 32 | b->token_lo;
}
inline uint64_t nolt_ortt_p2p_token(const nolt_connection_t *conn) {
    return static_cast<uint64_t>(conn->srcid) << 32 | conn->dstid;
}

nolt_connection_t *nolt_ortt_new_accept(nolt_connection_t *listener, const nolt_ortt_block_t *block,
                                        const struct sockaddr *from, int fromlen);
int nolt_conn_send_ortt_resp(nolt_connection_t *conn, const nolt_pkt_t *request, const struct sockaddr *to, int tolen);
int nolt_conn_send_ptop_ortt_resp(nolt_connection_t *conn, const nolt_pkt_t *request, const struct sockaddr *to,
                                  int tolen);
int nolt_ptop_ortt_check(nolt_connection_t *conn, const nolt_ortt_block_t *block);
