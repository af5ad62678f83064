// The transfer manager's stand-in (see nolt_bufmgnt.h).
#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_pkt.h"

namespace {
// Keeps a per-connection record of handshake settings, packet counters and the time of the last
// receive, while the calls for user data answer with constants. A datagram goes through
// nolt_bufmgnt_recv_logic, which notes the time and hands it to a parser; nolt_bufmgnt_timer later
// compares that time with the clock and breaks a connected link after 60,000,000 us (60 s) of
// silence. The record only points at its connection and does not free it.
constexpr uint64_t kSilenceLimitUs = 60000000;
}

nolt_bufmgnt_t *nolt_bufmgnt_init(nolt_connection_t *conn) {
    auto *self = nolt_calloc_one<nolt_bufmgnt_t>();
    if (self == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s nolt malloc self, error %d, %s", conn->name, 12, "no memory");
        return nullptr;
    }
    self->conn = conn;
    // Silence is measured from creation until something arrives; a start of zero could break a
    // link on an early timer run.
    self->last_recv = nolt_now_us();
    self->rtt = 100000;
    return self;
}

void nolt_bufmgnt_destroy(nolt_bufmgnt_t *self) { nolt_free(self); }

int nolt_handshake_settings_local(nolt_bufmgnt_t *self, int32_t isn, int32_t mss, int32_t window) {
    self->local_isn = isn;
    self->local_mss = mss;
    self->local_window = window;
    self->snd_una = isn;
    return 0;
}

int nolt_handshake_settings_remote(nolt_bufmgnt_t *self, int32_t isn, int32_t mss, int32_t window) {
    self->remote_isn = isn;
    self->remote_mss = mss;
    self->remote_window = window;
    self->last_recv = nolt_now_us();
    return 0;
}

void nolt_bufmgnt_set_isn(nolt_bufmgnt_t *self, int32_t seq) { self->snd_una = seq; }
void nolt_bufmgnt_rtt_sample(nolt_bufmgnt_t *self, uint32_t rtt) { self->rtt = rtt; }
void nolt_bufmgnt_path_reset(nolt_bufmgnt_t *self) { ++self->path_resets; }

int nolt_bufmgnt_recv_logic(nolt_bufmgnt_t *self, nolt_pkt_t *pkt, const void *data, int len, int version) {
    // Counted and timed before parsing, so a datagram the parser rejects still proves the peer
    // alive.
    ++self->datagrams;
    self->last_recv = nolt_now_us();
    if (version == 2) return nolt_pkt_deserialize_v2(pkt, data, len);
    if (version == 1) return nolt_pkt_deserialize_v1(pkt, data, len);
    return nolt_pkt_deserialize(pkt, data, len);
}

void nolt_bufmgnt_on_ctrl(nolt_bufmgnt_t *self, nolt_pkt_t *) { ++self->ctrl_received; }
void nolt_bufmgnt_on_data(nolt_bufmgnt_t *self, nolt_pkt_t *) { ++self->data_received; }

uint64_t nolt_bufmgnt_send_logic(nolt_bufmgnt_t *) { return 0; }

int nolt_bufmgnt_timer(nolt_bufmgnt_t *self, uint64_t now) {
    nolt_connection_t *conn = self->conn;
    // The comparison is strict: with last_recv at 5,000,000 the link breaks from 65,000,001 on.
    if (conn->state == NOLT_STATUS_CONNECTED && now > self->last_recv.load() + kSilenceLimitUs) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s peer silent for 60 s, broken\n", conn->name);
        // Set before the state, so whoever sees the broken state also finds its time.
        conn->broken_time = now;
        nolt_connection_set_state(conn, NOLT_STATUS_BROKEN);
        nolt_connection_raise_events(conn, NOLT_EPOLL_IN | NOLT_EPOLL_OUT | NOLT_EPOLL_ERR, 1);
    }
    return 0;
}

int nolt_bufmgnt_close_drain(nolt_bufmgnt_t *) { return 0; }
int nolt_bufmgnt_user_send(nolt_bufmgnt_t *, const char *, int, int) { return 0; }
int nolt_bufmgnt_user_recv(nolt_bufmgnt_t *, char *, int, int) { return 0; }
int nolt_bufmgnt_readable(nolt_bufmgnt_t *) { return 0; }
int nolt_bufmgnt_writable(nolt_bufmgnt_t *) { return 1; }
int nolt_bufmgnt_has_work(nolt_bufmgnt_t *) { return 0; }
