// The transfer manager as connections see it. This build carries a small
// stand-in: it keeps the handshake settings, counts what it is handed,
// sends nothing, and its timer work only watches for a silent peer (60 s
// without a datagram breaks the connection).
#pragma once
#include <stdint.h>

#include <atomic>

struct nolt_connection_t;
struct nolt_pkt_t;

struct nolt_bufmgnt_t {
    nolt_connection_t *conn;
    std::atomic<uint64_t> last_recv;  // last datagram from the peer (or the handshake's end)
    std::atomic<uint32_t> datagrams;  // handed to the parse step
    std::atomic<uint32_t> ctrl_received;
    std::atomic<uint32_t> data_received;
    int32_t local_isn, local_mss, local_window;
    int32_t remote_isn, remote_mss, remote_window;
    int32_t snd_una;
    uint32_t rtt;
    std::atomic<uint32_t> path_resets;
};

nolt_bufmgnt_t *nolt_bufmgnt_init(nolt_connection_t *conn);
void nolt_bufmgnt_destroy(nolt_bufmgnt_t *self);

int nolt_handshake_settings_local(nolt_bufmgnt_t *self, int32_t isn, int32_t mss, int32_t window);
int nolt_handshake_settings_remote(nolt_bufmgnt_t *self, int32_t isn, int32_t mss, int32_t window);
void nolt_bufmgnt_set_isn(nolt_bufmgnt_t *self, int32_t seq);
void nolt_bufmgnt_rtt_sample(nolt_bufmgnt_t *self, uint32_t rtt);
// A link migration: the path's estimates start again.
void nolt_bufmgnt_path_reset(nolt_bufmgnt_t *self);

// Parses a received datagram by the connection's header version into pkt:
// 0, or -1 when it is not a packet.
int nolt_bufmgnt_recv_logic(nolt_bufmgnt_t *self, nolt_pkt_t *pkt, const void *data, int len, int version);
void nolt_bufmgnt_on_ctrl(nolt_bufmgnt_t *self, nolt_pkt_t *pkt);
void nolt_bufmgnt_on_data(nolt_bufmgnt_t *self, nolt_pkt_t *pkt);

// Send thread: the time of the next wish, 0 for none.
uint64_t nolt_bufmgnt_send_logic(nolt_bufmgnt_t *self);
// Receive thread, every 10 ms while connected or closing.
int nolt_bufmgnt_timer(nolt_bufmgnt_t *self, uint64_t now);
// 1 once the send side is drained, acknowledged and the shutdown sent.
int nolt_bufmgnt_close_drain(nolt_bufmgnt_t *self);

// User side.
int nolt_bufmgnt_user_send(nolt_bufmgnt_t *self, const char *data, int len, int flags);
int nolt_bufmgnt_user_recv(nolt_bufmgnt_t *self, char *buf, int len, int flags);
int nolt_bufmgnt_readable(nolt_bufmgnt_t *self);
int nolt_bufmgnt_writable(nolt_bufmgnt_t *self);
// Whether the send side has work that makes a high-class link active.
int nolt_bufmgnt_has_work(nolt_bufmgnt_t *self);
