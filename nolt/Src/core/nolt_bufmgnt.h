// The transfer manager: one per connection. It takes user data into the
// send buffer and hands it out as data packets and retransmissions at the
// pace the congestion control allows, stores arriving data in the receive
// buffer, builds and answers ACK, NAK, ACK2, keep-alive and shutdown,
// measures RTT, computes the retransmission time-out and runs the 10 ms
// timer work of a connected connection.
//
// Threads: the connection's receive thread (every received packet, the
// timer, the close drain), its send thread (nolt_bufmgnt_send_logic) and
// user threads (send, recv, readiness, statistics).
// Locks: `lock` (the main lock) guards the send buffer, the loss lists and
// the congestion state `sk` between the three kinds of thread and is taken
// before their own locks; the congestion-control calls run under it.
// `rcv_lock` is held for the whole handling of one data packet against user
// reads. Neither is held across a socket call.
#pragma once
#include <stdint.h>

#include <atomic>

#include "ccctrl/nolt_ccctrl.h"
#include "ccctrl/nolt_sockpk.h"
#include "nolt/nolt.h"

struct nolt_connection_t;
struct nolt_pkt_t;
struct nolt_mutex_t;
struct nolt_buff_pool_t;
struct nolt_buff_send_t;
struct nolt_buff_recv_t;
struct nolt_sndloss_t;
struct nolt_rcvloss_t;
struct nolt_ackwnd_t;
struct nolt_pktwnd_t;

// Counters of the trace record and a few of the transfer manager's own.
// Each is written by one thread and read by the statistics refresh.
struct nolt_bufmgnt_stats_t {
    uint64_t created;
    std::atomic<uint32_t> data_sent, retransmitted, ctrl_sent, data_received, ctrl_received;
    std::atomic<uint32_t> nak_losses, receiver_losses;
    std::atomic<uint64_t> bytes_sent, bytes_received;
    std::atomic<uint32_t> empty_sends, fruitless_retx, ctrl_send_failures;
    std::atomic<uint32_t> full_drops;  // data dropped by a full receive buffer (at or beyond the room advertised)
    std::atomic<uint32_t> window_updates;  // ACKs sent for the room alone (the reader freed it)
    std::atomic<uint32_t> window_probes;   // keep-alives the sender sent to ask for the room it waited for
    std::atomic<uint32_t> foreign_drops;  // datagrams from an address other than the peer's
    std::atomic<uint32_t> probe_bandwidth;  // packets per second, the receiver's probe pairs
};

// The counters as the previous trace read saw them (under the main lock);
// a read reports what was counted since.
struct nolt_bufmgnt_trace_base_t {
    uint64_t last_read;  // 0: the creation time
    uint32_t data_sent, retransmitted, ctrl_sent, data_received, ctrl_received, nak_losses, receiver_losses;
    uint64_t bytes_sent, bytes_received;
};

// Results of the last send attempt.
enum { NOLT_SEND_OK = 0, NOLT_SEND_RETX_EMPTY = 1, NOLT_SEND_WINDOW_FULL = 2, NOLT_SEND_NO_DATA = 3 };

struct nolt_bufmgnt_t {
    nolt_mutex_t *lock;
    nolt_connection_t *conn;
    nolt_bufmgnt_stats_t stats;
    nolt_bufmgnt_trace_base_t trace_base;
    nolt_buff_pool_t *pool;  // the connection's
    nolt_buff_send_t *sndbuf;
    nolt_buff_recv_t *rcvbuf;
    nolt_sndloss_t *snd_loss;
    nolt_sndloss_t *high_loss;  // data-priority links only
    nolt_rcvloss_t *rcv_loss;
    nolt_sndloss_t *sack_list;
    nolt_ackwnd_t *ackwnd;
    nolt_pktwnd_t *pktwnd;
    nolt_sockpk_t sk;
    nolt_ccctrl_t cc;
    uint8_t cc_ready;
    nolt_buff_pool_t *ctrl_queue;  // control packets whose first send failed

    uint64_t last_rate_report;
    uint64_t last_ack_time;
    uint64_t last_ack2_time;
    uint64_t next_ack_time;
    std::atomic<uint64_t> last_response;
    std::atomic<uint64_t> last_recv;
    std::atomic<uint64_t> last_sent;
    std::atomic<uint64_t> last_timeout;
    std::atomic<int> backoff;  // also reset by a link migration on a user thread
    int pkts_since_ack;
    rate_sample rs;
    uint32_t peer_ts;
    uint64_t peer_ts_arrival;
    uint8_t peer_ts_set;
    uint8_t msg_continue;  // the last user send ended a message
    nolt_mutex_t *rcv_lock;
    int initial_burst;
    std::atomic<uint8_t> last_send_result;
    uint32_t fec_recv[3];
    uint64_t fec_totals[3];
    uint64_t delivered_total;

    std::atomic<uint32_t> datagrams;  // handed to the parse step
    // A shutdown arrived: sends are refused, and the link stays up only until
    // its data is read.
    std::atomic<uint8_t> peer_shutdown;
    // A sender was refused for room, or looked at the room and found less
    // than a quarter of the send buffer: it is told once a quarter is free
    // again (the connection's room notice).
    std::atomic<uint8_t> room_wanted;
    uint64_t last_stats_line;  // nolt_bufmgnt_stats_line
    uint64_t last_stats_total;  // the counters' sum that line carried
    // The receive buffer's room the last ACK advertised (receive thread
    // writes, the reader reads), and a window update the reader asked for:
    // sent by the receive thread (nolt_bufmgnt_window_update).
    std::atomic<int> advertised_room;
    std::atomic<uint8_t> window_update_due;
};

nolt_bufmgnt_t *nolt_bufmgnt_init(nolt_connection_t *conn);
void nolt_bufmgnt_destroy(nolt_bufmgnt_t *self);

int nolt_handshake_settings_local(nolt_bufmgnt_t *self, int32_t isn, int32_t mss, int32_t window);
int nolt_handshake_settings_remote(nolt_bufmgnt_t *self, int32_t isn, int32_t mss, int32_t window);
void nolt_bufmgnt_set_isn(nolt_bufmgnt_t *self, int32_t seq);
// A handshake's round-trip sample for the congestion state; takes the main lock.
void nolt_bufmgnt_rtt_sample(nolt_bufmgnt_t *self, uint32_t rtt);
// A link migration: the time-out backoff starts again.
void nolt_bufmgnt_path_reset(nolt_bufmgnt_t *self);

// A 0-RTT start (connecting thread): the request of `type` with `block`,
// and with the data, each data packet behind a copy of the request. 0 when
// a datagram went out, else -1.
int nolt_bufmgnt_send_logic_ortt(nolt_bufmgnt_t *self, int type, const struct nolt_ortt_block_t *block,
                                 const void *data, int len);

// Receive thread. The parse step: a pool packet holding the datagram parsed
// by the connection's header version, or null (the datagram is dropped).
nolt_pkt_t *nolt_bufmgnt_recv_logic(nolt_bufmgnt_t *self, const void *data, int len);
// Gives a packet back to the connection's pool.
void nolt_bufmgnt_recycle(nolt_bufmgnt_t *self, nolt_pkt_t *pkt);
// The caller keeps the packet.
void nolt_bufmgnt_on_ctrl(nolt_bufmgnt_t *self, nolt_pkt_t *pkt);
// The packet is stored or returned to the pool.
void nolt_bufmgnt_on_data(nolt_bufmgnt_t *self, nolt_pkt_t *pkt);
void nolt_bufmgnt_on_ack(nolt_bufmgnt_t *self, nolt_pkt_t *pkt);
void nolt_bufmgnt_on_nak(nolt_bufmgnt_t *self, nolt_pkt_t *pkt);
void nolt_bufmgnt_on_ack2(nolt_bufmgnt_t *self, nolt_pkt_t *pkt);
// 1 sent (or queued for a resend), -1 nothing sent.
int nolt_bufmgnt_send_ack(nolt_bufmgnt_t *self, uint32_t timestamp);
// Under the main lock: the peer's receive buffer has room for the next new
// packet (its offset from the peer's last ACK is below the room that ACK
// advertised, less what was acknowledged since by light ACKs).
bool nolt_bufmgnt_peer_has_room(const nolt_bufmgnt_t *self);
// Receive thread (under the receive lock): the window update a reader asked
// for, if one is due.
void nolt_bufmgnt_window_update(nolt_bufmgnt_t *self);
// Receive thread: the peer's keep-alive, which a sender that waits for room
// sends: the room goes again when it is more than what was advertised last.
void nolt_bufmgnt_window_probed(nolt_bufmgnt_t *self);
void nolt_bufmgnt_send_ack_due(nolt_bufmgnt_t *self, uint32_t timestamp, int forced);
// Builds and sends one control packet; value is w3 (NAK) or w2 (ACK2, 7, 8).
void nolt_bufmgnt_send_ctrl(nolt_bufmgnt_t *self, int type, const uint32_t *value, const void *body, int body_len);
// Every 10 ms while connected with work or closing, and at an idle
// connection's next duty; returns 0.
int nolt_bufmgnt_timer(nolt_bufmgnt_t *self, uint64_t now);
// The counters' line for benchmarks (NOLT_STATS_FILE), at most once a second.
void nolt_bufmgnt_stats_line(nolt_bufmgnt_t *self, uint64_t now);
// The same line at once when the counters moved since the last one: when the
// connection parks its timer (idle) and when it goes (nolt_bufmgnt_destroy),
// so a connection's last line is whole.
void nolt_bufmgnt_stats_flush(nolt_bufmgnt_t *self);
// When the timer of a connection with nothing to do next has a duty: its
// keep-alive or the silence limit. 0 while there is work a tick watches
// (data queued or in flight, lost packets, control packets to resend,
// acknowledgements owed). Receive thread, under the receive lock.
uint64_t nolt_bufmgnt_idle_until(nolt_bufmgnt_t *self);
// 1 once the send side is drained, acknowledged and the shutdown sent.
int nolt_bufmgnt_close_drain(nolt_bufmgnt_t *self);

// Send thread: the time of the next wish, 0 for none.
uint64_t nolt_bufmgnt_send_logic(nolt_bufmgnt_t *self);

// User side.
int nolt_bufmgnt_user_send(nolt_bufmgnt_t *self, const char *data, int len, int flags);
// count messages (data[i], len[i] bytes, each at least 1) as count sends
// with these flags would queue them, in order, with one look at the path
// and one wake-up of the send thread. Answers how many it took, or -1: it
// stops where a send would have taken nothing, and after one it took in
// part (as a single send takes it: the buffer is then full).
int nolt_bufmgnt_user_send_many(nolt_bufmgnt_t *self, const char *const *data, const int *len, int count, int flags);
int nolt_bufmgnt_user_recv(nolt_bufmgnt_t *self, char *buf, int len, int flags);
// The peer's shutdown came (receive thread): the link breaks now when
// nothing waits to be read, else once the reader has read it all, so data
// the peer sent before its shutdown is never lost to a late reader.
void nolt_bufmgnt_end_after_shutdown(nolt_bufmgnt_t *self);
// Tests hold the receive thread here, at the start of the shutdown's step
// (its flag is already set), to put a close before the step's look at the
// state.
typedef void (*nolt_bufmgnt_goodbye_hook_t)(nolt_bufmgnt_t *self);
extern std::atomic<nolt_bufmgnt_goodbye_hook_t> nolt_bufmgnt_goodbye_hook;
int nolt_bufmgnt_readable(nolt_bufmgnt_t *self);
int nolt_bufmgnt_writable(nolt_bufmgnt_t *self);
// Whether the send thread has anything to do for the connection: control
// packets to resend, unsent data, or lost packets (their resend or its
// acknowledgement). Takes the main lock.
bool nolt_bufmgnt_wants_send(nolt_bufmgnt_t *self);
// Whether the send side has work that makes a high-class link active.
int nolt_bufmgnt_has_work(nolt_bufmgnt_t *self);
// For the application-limited check, under the main lock: nothing unsent
// and no lost packet waiting, neither for its resend nor for the resend's
// acknowledgement (the packets behind it hold the send buffer meanwhile).
bool nolt_bufmgnt_nothing_to_send(nolt_bufmgnt_t *self);
// Bytes the send buffer can still take: (capacity - queued) x payload,
// after the path-MTU refresh a send makes first (so a send of that many
// bytes is taken whole). Less than a quarter of the buffer counts as a
// refusal: its sender is told when there is room again.
int nolt_bufmgnt_send_room(nolt_bufmgnt_t *self);
// The same count without the refresh, for a caller that has just refreshed
// (the trace record). Not under the main lock: it may wake the receive thread.
int nolt_bufmgnt_send_room_as_is(nolt_bufmgnt_t *self);
// After acknowledgements released packets: when a sender waits for room and
// a quarter of the send buffer is free, the connection's room notice is
// made due (its call comes once the receive lock is released).
void nolt_bufmgnt_room_check(nolt_bufmgnt_t *self);
// Tests hold a sender here, after its look at the room found less than a
// quarter free and before it asks for the room notice.
typedef void (*nolt_bufmgnt_room_look_hook_t)(nolt_bufmgnt_t *self);
extern std::atomic<nolt_bufmgnt_room_look_hook_t> nolt_bufmgnt_room_look_hook;
// Send buffer of `packets` (option 1): the capacity when above 0.
void nolt_bufmgnt_set_capacity(nolt_bufmgnt_t *self, int packets);
// Sends a path-MTU probe of `type` whose body is the first `len` bytes of
// `data`: the datagram is exactly 16 + len bytes.
void nolt_bufmgnt_send_probe(nolt_bufmgnt_t *self, int type, const void *data, int len);
// Takes the payload size path-MTU discovery found (when it is on); a new
// size rescales the send capacity. Under the main lock.
void nolt_bufmgnt_pmtu_refresh(nolt_bufmgnt_t *self);
// The trace record: the figures of now and the counters since the previous
// read. 0, or -1004 when less than 1 us passed since that read (nothing
// changes then).
int nolt_bufmgnt_trace_read(nolt_bufmgnt_t *self, nolt_traceinfo_t *out);

// Internal helpers shared by the transfer manager's files.
// Marks a high-class link of a link-priority group active.
void nolt_bufmgnt_high_link_active(nolt_bufmgnt_t *self);
// Moves a handshaking, connected or closing link to broken and raises
// `events`; a link already broken, closed or timed out stays as it is.
void nolt_bufmgnt_mark_broken(nolt_bufmgnt_t *self, int events);
void nolt_bufmgnt_loss_insert(nolt_bufmgnt_t *self, int32_t first, int32_t last, int *queued);
// Sends a serialised packet through the connection's send seam; true when sent.
bool nolt_bufmgnt_send_pkt(nolt_bufmgnt_t *self, nolt_pkt_t *pkt);
// A control packet built by this manager: sent and recycled, or queued
// for the next send step when the send fails (ACK2 dropped instead).
void nolt_bufmgnt_finish_ctrl(nolt_bufmgnt_t *self, nolt_pkt_t *pkt, int type);
