// The 0-RTT entry points, until that module is built: a start stores an
// empty request (the timer's resends then send nothing) and every received
// 0-RTT datagram is counted and dropped.
#include "core/nolt_connection.h"
#include "core/nolt_pkt.h"

int nolt_connect_logic_check_ortt(nolt_connection_t *conn, const void *, int) {
    if (conn->hs_pkt == nullptr) conn->hs_pkt = nolt_pkt_init();
    return conn->hs_pkt != nullptr ? 0 : -1;
}

int nolt_conn_on_ortt_packet(nolt_connection_t *conn, const void *, int, const struct sockaddr *, int) {
    ++conn->ortt_datagrams;
    return -1;
}
