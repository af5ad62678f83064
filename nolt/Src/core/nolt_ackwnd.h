// The ACK window: which data number each sent ACK carried and when, so
// that the ACK2 answering it yields an RTT sample. Receive thread only.
#pragma once
#include <stdint.h>

struct nolt_ackwnd_entry_t {
    int32_t ack_seq;
    int32_t data_seq;
    uint64_t send_time;
};

struct nolt_ackwnd_t {
    nolt_ackwnd_entry_t *entries;
    int capacity;  // rounded up to a multiple of 4; holds capacity - 1 entries
    int head;      // the next entry to write
    int tail;      // the oldest valid entry; head == tail: empty
};

nolt_ackwnd_t *nolt_ackwnd_init(int capacity);
void nolt_ackwnd_store(nolt_ackwnd_t *wnd, int32_t ack_seq, int32_t data_seq);
// Microseconds since ACK `ack_seq` was stored (its data number in
// *data_seq), or -1 when it is not in the window. Older entries are dropped.
int64_t nolt_ackwnd_acknowledge(nolt_ackwnd_t *wnd, int32_t ack_seq, int32_t *data_seq);
void nolt_ackwnd_destroy(nolt_ackwnd_t *wnd);

// Capacities of the loss lists and the ACK window: a multiple of 4, at least 4.
inline int nolt_round_capacity(int capacity) { return capacity < 4 ? 4 : (capacity + 3) & ~3; }
