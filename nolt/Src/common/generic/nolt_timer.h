// A hierarchical timing wheel: four wheels of 64 slots over absolute
// microsecond times. Arming and disarming are O(1); a tick moves what is
// due onto the expired list and runs the callbacks without the lock, so a
// callback may arm timers on the same wheel (one armed for a time not after
// now runs in the same tick).
#pragma once
#include <stdint.h>

enum { WHEEL_NUM = 4, WHEEL_BIT = 6, WHEEL_SLOTS = 1 << WHEEL_BIT };

struct nolt_mutex_t;
struct nolt_timer_node_t;

struct nolt_timer_list_t {
    nolt_timer_node_t *head;
    nolt_timer_node_t *tail;
};

typedef void (*nolt_timer_callback)(nolt_timer_node_t *node, void *data);

struct nolt_timer_node_t {
    uint64_t due;
    nolt_timer_list_t *list;  // null when disarmed
    nolt_timer_node_t *prev;
    nolt_timer_node_t *next;
    void *data;
    nolt_timer_callback callback;
};

struct nolt_timer_t {
    nolt_timer_list_t slots[WHEEL_NUM][WHEEL_SLOTS];
    nolt_timer_list_t expired;
    uint64_t pending[WHEEL_NUM];  // bit s: slot s is not empty
    uint64_t current;
    // No armed node is due before this (UINT64_MAX: none armed). Lowered by
    // every arm, recomputed by every tick; a disarm leaves it early, which
    // only costs a look.
    uint64_t next_due;
    nolt_mutex_t *lock;
};

inline void nolt_timer_node_init(nolt_timer_node_t *node, nolt_timer_callback callback, void *data) {
    *node = nolt_timer_node_t{0, nullptr, nullptr, nullptr, data, callback};
}

nolt_timer_t *nolt_timer_init(void);
void nolt_timer_free(nolt_timer_t *wheel);
// Arms (or re-arms) the node for the absolute time due.
void nolt_timer_add(nolt_timer_t *wheel, nolt_timer_node_t *node, uint64_t due);
// Disarms the node; nothing when it is not armed.
void nolt_timer_del(nolt_timer_t *wheel, nolt_timer_node_t *node);
// Advances to now and runs every node due by then.
void nolt_timer_tick(nolt_timer_t *wheel, uint64_t now);
// The earliest time a tick can find work (see next_due).
uint64_t nolt_timer_next_due(nolt_timer_t *wheel);

// The unlocked steps of add and tick.
void nolt_timer_add_impl(nolt_timer_t *wheel, nolt_timer_node_t *node, uint64_t due);
void nolt_timer_update(nolt_timer_t *wheel, uint64_t now);
