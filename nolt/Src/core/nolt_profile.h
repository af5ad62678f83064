// The build profile: everything that differs between the stand-alone
// library (revision "2340559") and the older revision built into the
// connection library ("2209569"). One constant record per build; code reads
// the fields instead of testing the build. An epoll release waits for its
// waiters in both builds (the older revision freed the set at once, which is
// safe only while nobody waits on it), so epoll has no row here.
#pragma once
#include <stdint.h>

struct nolt_profile_t {
    const char *revision;  // in every log line and the print callback
    bool is_pellix_build;  // the older revision

    // Flat interface.
    bool init_test_before_args;     // the -1001 test comes before the argument checks
    bool random_tests_init;         // nolt_random answers -1001 before initialisation
    bool blocking_connect_via_impl; // the blocking connects go through nolt_connect_block_impl
    bool knows_p2p_0rtt_config;     // global configuration 3 can be read

    // Features present.
    bool has_zero_rtt;        // 0-RTT connects, handshake manager, 0-RTT blocks
    bool has_fec;             // FEC codec, mode bit and counters
    bool has_sendn;           // gathered send of the socket layer
    bool has_wlan_check;      // the transfer manager's wireless-LAN test
    bool has_assert_lines;    // the " --- internal_strerror_assert --- " lines
    bool logs_random_failure; // a failing system random call is logged
    int max_socket_option;    // highest option number nolt_setsockopt knows (16 / 14)

    // Receive routing and parsing.
    bool routing_has_upper_limit;      // datagrams over 1500 bytes are dropped by the dispatch
    bool routing_by_destination_first; // destination != 0 goes to that connection whatever its type
    bool parse_logs_ext_anomalies;     // data with an extension, control with an oversized one

    // Handshake.
    uint64_t handshake_deadline_us;            // classic
    uint64_t rendezvous_deadline_us;
    bool handshake_deadline_option;            // option 16 changes it
    int connect_state_error;                   // not init/opened at connect: -1 / -1004
    bool handshake_resend_retry_50ms;          // an unsent resend is retried after 50 ms
    uint64_t handshake_rtt_sample_limit_us;    // samples at or above are ignored
    bool handshake_rtt_seeds_transfer;         // the transfer manager takes the sample
    bool recv_zero_while_connecting;           // nolt_recv answers 0 (else -(2001 + state))

    // ACK2 and ACK handling.
    bool ack2_interval_from_rtt;       // RTT / 4 bounded to [min, max]; else the fixed min
    uint64_t ack2_interval_min_us;
    uint64_t ack2_interval_max_us;
    bool ack_reads_all_ext_records;    // else one record, unknown types logged
    bool initial_burst_counter;

    // Congestion control.
    int initial_cwnd_packets;
    int bbr_extra_acked_gain;     // 1/256 units
    int bbr_probe_rtt_cwnd_gain;  // 1/256 units
    bool bbr_probe_rtt_waits_message;  // no PROBE_RTT while a send call is half sent

    // Path-MTU discovery.
    int pmtu_limit_ipv4;
    int pmtu_limit_ipv6;
    int pmtu_complete_percent;
    bool pmtu_probe_doubling;     // the older rule: the limit itself until a size has failed
    bool pmtu_backoff_doubles;    // 500 ms x 2^attempts, else 1 s every time
    uint64_t pmtu_probe_interval_us;

    // Options.
    bool opt12_count_whole_word;  // option 12's second word whole (0 keeps the count), else its low u16
    bool logs_option_success;     // options 5 and 12 log the value they took
    const char *text_mss_below_min;  // option 5 below 92: name, value
    const char *text_mss_too_late;   // option 5 after connect or listen: name

    // Texts that changed between the revisions.
    const char *text_established;
    const char *text_handshake_timeout;
    const char *text_mss_out_of_range;
    const char *text_alloc_config_refused;   // printf arguments: pointer, 96, 96 (the older: pointer, 96)
    const char *text_syn_cookie_failed;
    const char *text_connect_host_param;
    const char *text_engine_alloc_failed;
    const char *text_socket_removed;
    bool logs_classic_rendezvous_packets;
    bool classic_hs_send_error_is_p2p_text;
};

// The profile of this build.
const nolt_profile_t *nolt_profile(void);

// Both records, for tests that compare them.
extern const nolt_profile_t nolt_profile_md;
extern const nolt_profile_t nolt_profile_pellix;
