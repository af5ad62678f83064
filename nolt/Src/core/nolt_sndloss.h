// The sender loss list: ranges of sequence numbers waiting for
// retransmission ("send_loss_list", "high_level_send_loss_list"); the same
// type keeps the receiver's SACK ranges ("sack_list"). Slots are found by
// arithmetic as in the receiver list; every range begins less than
// `capacity` numbers after the head. Each list has its own lock, so the
// receive thread inserts while the send thread pops.
#pragma once
#include <stdint.h>

struct nolt_mutex_t;

struct nolt_sndloss_node_t {
    int32_t first;
    int32_t last;  // -1 for a single number
    int next;
};

struct nolt_sndloss_t {
    nolt_sndloss_node_t *nodes;
    int head;         // -1 when empty
    int last_insert;  // -1 when none
    int length;       // numbers in the list (read directly by the transfer manager)
    int capacity;
    const char *name;
    nolt_mutex_t *lock;
};

nolt_sndloss_t *nolt_sndloss_init(int capacity, const char *name);
// Grows the list to hold ranges up to `capacity` numbers past the head,
// keeping what it holds; never shrinks. 0, or -1 when it cannot allocate
// (the list stays as it was).
int nolt_sndloss_reserve(nolt_sndloss_t *list, int capacity);
// How many numbers were added (0 when nothing changed or the range was refused).
int nolt_sndloss_insert(nolt_sndloss_t *list, int32_t first, int32_t last);
// Removes every number up to and including seq.
void nolt_sndloss_remove_upto(nolt_sndloss_t *list, int32_t seq);
// The first number, removed, or -1 when empty.
int32_t nolt_sndloss_pop(nolt_sndloss_t *list);
// Copies up to n ranges {first, last} from the head (a single number as
// first = last); their count.
int nolt_sndloss_get_ranges(nolt_sndloss_t *list, int32_t (*out)[2], int n);
void nolt_sndloss_destroy(nolt_sndloss_t *list);
