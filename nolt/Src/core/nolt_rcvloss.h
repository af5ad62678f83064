// The receiver loss list: the ranges of sequence numbers the receiver is
// missing. A range beginning with n lives at the slot
// (head + distance(head's first, n)) mod capacity, so ranges are found by
// arithmetic; they never overlap and are linked in ascending order.
// Receive thread only, no lock.
#pragma once
#include <stdint.h>

enum : int32_t { NOLT_SEQNO_NONE = -1 };

struct nolt_rcvloss_node_t {
    int32_t first;
    int32_t last;  // NOLT_SEQNO_NONE for a single number
    int next;
    int prev;
};

struct nolt_rcvloss_t {
    nolt_rcvloss_node_t *nodes;
    int head;  // -1 when empty
    int tail;
    int32_t largest;  // the largest number seen, -1 at creation
    int length;       // numbers in the list
    int capacity;
};

nolt_rcvloss_t *nolt_rcvloss_init(int capacity);
// Records [first, last] as missing. Ranges not after the largest number
// seen are cut or refused; invalid ranges, ranges reaching `capacity` or
// more numbers past the head, and ranges whose slot is taken are refused
// and leave the list as it was.
void nolt_rcvloss_insert(nolt_rcvloss_t *list, int32_t first, int32_t last);
// 1 when seq was missing (and is now removed), else 0.
int nolt_rcvloss_remove(nolt_rcvloss_t *list, int32_t seq);
int nolt_rcvloss_length(const nolt_rcvloss_t *list);
int32_t nolt_rcvloss_first(const nolt_rcvloss_t *list);
void nolt_rcvloss_destroy(nolt_rcvloss_t *list);
