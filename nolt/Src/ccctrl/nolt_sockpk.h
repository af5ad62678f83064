// The congestion state a connection's transfer path shares with its
// congestion control: one per connection, inside the transfer manager.
// Times are microseconds of the library clock; sequence numbers are 31-bit.
#pragma once
#include <stdint.h>

// Windowed minimum filter: best, second and third sample of the window.
struct nolt_minmax_sample_t {
    uint32_t t;  // low 32 bits of the clock
    uint32_t v;
};
struct nolt_minmax_t {
    nolt_minmax_sample_t s[3];
};

struct nolt_sockpk_t {
    void *priv;                // the algorithm's private state
    uint32_t mss;              // bytes per datagram, header included
    uint32_t payload_size;     // mss - 16
    uint32_t bandwidth;        // packets per second (native)
    uint32_t send_period;      // microseconds between two data packets
    int32_t snd_una;           // first unacknowledged data number
    int32_t last_ack2_seq;
    uint32_t max_window;
    uint32_t send_capacity;
    int32_t rcv_last_ack;      // receiver: last ACK number sent
    int32_t rcv_last_ack_ack;  // receiver: last ACK number confirmed by an ACK2
    int32_t ack_seq;           // ACK sequence counter
    uint32_t delivery_rate;    // packets per second (native)
    uint32_t rtt;
    uint32_t rtt_var;
    int32_t first_lost;        // read by the native decrease only; nothing writes it

    uint64_t rack_mstamp;      // newest (S)ACKed packet that was not an ambiguous retransmission
    uint32_t rack_rtt_us;
    int32_t rack_end_seq;
    uint8_t reo_steps;
    uint8_t rack_advanced;

    uint64_t data_pkts_sent;
    uint32_t nak_count;

    uint32_t mdev_us;
    uint32_t mdev_max_us;
    uint32_t rttvar_us;
    int32_t rtt_seq;
    uint32_t rto;

    uint8_t rate_app_limited;
    uint64_t first_tx_mstamp;
    uint32_t rate_delivered;
    uint32_t rate_interval_us;
    uint64_t pacing_rate;      // bytes per second
    uint32_t srtt_us;          // smoothed RTT x 8
    uint32_t pacing_shift;
    uint32_t app_limited;      // `delivered` at which the application-limited period ends
    uint64_t delivered_mstamp;
    nolt_minmax_t rtt_min;
    uint8_t ca_state;          // NOLT_CA_* (6 bits)

    uint32_t packets_out;
    uint32_t retrans_out;
    uint32_t sacked_out;
    uint32_t lost_out;
    uint32_t lost;

    uint32_t flow_window;
    int32_t rcv_curr;          // highest data number received
    int32_t snd_curr;          // highest data number sent
    int32_t last_ack_recv;     // last ACK number received
    uint32_t recv_window;

    uint32_t delivered;
    uint32_t delivered_ce;     // stays 0
    uint32_t snd_cwnd;
    uint32_t snd_cwnd_clamp;
    uint32_t snd_ssthresh;
    uint64_t now;              // the time of the current event
    uint8_t fast_ack_mode : 2;
    uint8_t in_message : 1;
};

// State flags of a sent packet (the send buffer keeps them; each matches a
// counter above).
enum {
    NOLT_PKT_ACKED = 1u << 0,        // counted in `delivered`
    NOLT_PKT_SACKED = 1u << 1,       // counted in `sacked_out`
    NOLT_PKT_LOST = 1u << 2,         // counted in `lost_out`
    NOLT_PKT_RETRANS = 1u << 3,      // retransmission outstanding, counted in `retrans_out`
    NOLT_PKT_EVER_RETRANS = 1u << 4  // retransmitted at least once
};

enum { NOLT_CA_OPEN = 0, NOLT_CA_LOSS = 4, NOLT_CA_NAK_SACKED = 8 };

// One per ACK or NAK, cleared before use (Linux rate_sample meaning).
struct rate_sample {
    uint64_t prior_mstamp;      // interval start, 0: no start
    uint32_t prior_delivered;
    uint32_t prior_delivered_ce;
    int32_t delivered;          // -1 when invalid
    int32_t delivered_ce;
    int32_t interval_us;        // -1 when invalid
    uint32_t snd_interval_us;
    uint32_t rcv_interval_us;
    int32_t rtt_us;             // timestamp echo or native release sample
    int32_t losses;
    uint32_t acked_sacked;
    uint32_t prior_in_flight;
    uint8_t is_app_limited;
    uint8_t is_retrans;
    uint8_t is_ack_delayed;
    uint8_t is_ece;
    // From the send-time snapshot of the packet that started the interval:
    uint32_t tx_in_flight;      // packets in flight when it was sent
    uint32_t lost;              // packets marked lost since it was sent
};

// Packets in flight: sent, not SACKed, not known lost, plus retransmissions.
inline uint32_t nolt_sockpk_in_flight(const nolt_sockpk_t *sk) {
    int64_t n = static_cast<int64_t>(sk->packets_out) + sk->retrans_out - sk->sacked_out - sk->lost_out;
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

// The counter decrements of the send buffer: a counter at 0 stays 0 (a
// wrapped counter would stop new data for good) and is reported.
void nolt_sockpk_counter_dec(uint32_t *counter, const char *function, const char *condition);
inline void nolt_packets_out_dec(nolt_sockpk_t *sk) {
    nolt_sockpk_counter_dec(&sk->packets_out, "nolt_packets_out_dec", "0 != self->packets_out");
}
inline void nolt_sockpk_retrans_out_dec(nolt_sockpk_t *sk) {
    nolt_sockpk_counter_dec(&sk->retrans_out, "nolt_sockpk_retrans_out_dec", "0 != self->retrans_out");
}
inline void nolt_sockpk_sacked_out_dec(nolt_sockpk_t *sk) {
    nolt_sockpk_counter_dec(&sk->sacked_out, "nolt_sockpk_sacked_out_dec", "0 != self->sacked_out");
}
inline void nolt_sockpk_lost_out_dec(nolt_sockpk_t *sk) {
    nolt_sockpk_counter_dec(&sk->lost_out, "nolt_sockpk_lost_out_dec", "0 != self->lost_out");
}
