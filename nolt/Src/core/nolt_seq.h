// 31-bit sequence numbers (data packets, ACK numbers): the successor of
// 0x7FFFFFFF is 0.
#pragma once
#include <stdint.h>

enum : int32_t { NOLT_SEQ_MAX = 0x7FFFFFFF, NOLT_SEQ_THRESHOLD = 0x3FFFFFFF };

// Order of a and b: positive when a comes after b. Near numbers compare by
// difference; numbers half the space apart or more compare across the wrap.
inline int32_t nolt_seq_cmp(int32_t a, int32_t b) {
    int32_t d = a - b;
    return (d < NOLT_SEQ_THRESHOLD && d > -NOLT_SEQ_THRESHOLD) ? d : b - a;
}

// The distance from b forward to a (negative when a lies behind b).
inline int32_t nolt_seq_off(int32_t a, int32_t b) {
    int32_t d = a - b;
    if (d > NOLT_SEQ_THRESHOLD - 1) return d - NOLT_SEQ_MAX - 1;
    if (d < -(NOLT_SEQ_THRESHOLD - 1)) return d + NOLT_SEQ_MAX + 1;
    return d;
}

inline int32_t nolt_seq_incr(int32_t n) { return n == NOLT_SEQ_MAX ? 0 : n + 1; }
inline int32_t nolt_seq_decr(int32_t n) { return n == 0 ? NOLT_SEQ_MAX : n - 1; }

// The numbers a NAK {x, y} reports lost: those strictly between x and y.
inline int32_t nolt_nak_lost_count(int32_t x, int32_t y) {
    int32_t d = nolt_seq_off(y, x) - 1;
    return d > 0 ? d : 0;
}
