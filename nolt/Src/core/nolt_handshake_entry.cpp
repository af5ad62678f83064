// The handshake and 0-RTT entry points, until those modules are built: a
// start stores an empty request (the timer's resends then send nothing)
// and every received handshake datagram is counted and dropped.
#include "core/nolt_connection.h"
#include "core/nolt_pkt.h"

namespace {
int storeEmptyRequest(nolt_connection_t *conn) {
    if (conn->hs_pkt == nullptr) conn->hs_pkt = nolt_pkt_init();
    return conn->hs_pkt != nullptr ? 0 : -1;
}
}  // namespace

int nolt_connect_logic_check(nolt_connection_t *conn) { return storeEmptyRequest(conn); }

int nolt_connect_logic_check_ortt(nolt_connection_t *conn, const void *, int) { return storeEmptyRequest(conn); }

int nolt_conn_on_handshake(nolt_connection_t *conn, nolt_pkt_t *, const struct sockaddr *, int) {
    ++conn->unserved_handshakes;
    return -1;
}

int nolt_conn_on_handshake_p2p_ext(nolt_connection_t *conn, nolt_pkt_t *, const struct sockaddr *, int) {
    ++conn->unserved_p2p_handshakes;
    return -1;
}

int nolt_conn_on_ortt_packet(nolt_connection_t *conn, const void *, int, const struct sockaddr *, int) {
    ++conn->unserved_ortt;
    return -1;
}
