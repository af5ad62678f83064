/*
 * Runs callbacks at their due times using several wheels of slots: the further off a timer is, the
 * higher and coarser the wheel that holds it. nolt_timer_tick advances the time through
 * nolt_timer_update, which sends nodes from slots that came up back through nolt_timer_add_impl,
 * to a slot or to the expired list, and then runs the expired ones. A set bit in pending marks a
 * slot that holds nodes. nolt_timer_add_impl and nolt_timer_update take no lock themselves and
 * expect wheel->lock to be held.
 */
#include "common/generic/nolt_timer.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_error.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"

namespace {

constexpr uint64_t kMaxLead = 0xFFFFFF;

void listAppend(nolt_timer_list_t *list, nolt_timer_node_t *node) {
    // A non-null list means the node is armed; adding and deleting test it to decide whether to
    // unlink first.
    node->list = list;
    node->next = nullptr;
    node->prev = list->tail;
    if (list->tail != nullptr) {
        list->tail->next = node;
    } else {
        list->head = node;
    }
    list->tail = node;
}

void listUnlink(nolt_timer_node_t *node) {
    nolt_timer_list_t *list = node->list;
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        list->head = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        list->tail = node->prev;
    }
    node->list = nullptr;
    node->prev = node->next = nullptr;
}

// Appends a whole list behind another and empties it.
void listSplice(nolt_timer_list_t *into, nolt_timer_list_t *from) {
    if (from->head == nullptr) return;
    // The back pointers must follow, because listUnlink finds the head and tail to correct through
    // node->list.
    for (nolt_timer_node_t *n = from->head; n != nullptr; n = n->next) n->list = into;
    if (into->tail != nullptr) {
        into->tail->next = from->head;
        from->head->prev = into->tail;
    } else {
        into->head = from->head;
    }
    into->tail = from->tail;
    from->head = from->tail = nullptr;
}

uint64_t rotl(uint64_t x, unsigned r) {
    r &= 63;
    // A rotation by 0 is split off, since it would shift a 64-bit value by 64, which is undefined.
    return r == 0 ? x : (x << r) | (x >> (64 - r));
}

uint64_t rotr(uint64_t x, unsigned r) {
    r &= 63;
    return r == 0 ? x : (x >> r) | (x << (64 - r));
}

// Unlinks a node and clears the slot's pending bit when the slot empties.
void disarm(nolt_timer_t *wheel, nolt_timer_node_t *node) {
    nolt_timer_list_t *list = node->list;
    listUnlink(node);
    if (list == &wheel->expired || list->head != nullptr) return;
    // The slot's position is recovered from its address in the array: with 64 slots to a wheel,
    // index 70 is wheel 1, slot 6.
    ptrdiff_t index = list - &wheel->slots[0][0];
    if (index >= 0 && index < WHEEL_NUM * WHEEL_SLOTS) {
        wheel->pending[index / WHEEL_SLOTS] &= ~(1ull << (index % WHEEL_SLOTS));
    }
}

uint64_t earliestIn(const nolt_timer_list_t *list, uint64_t earliest) {
    for (const nolt_timer_node_t *n = list->head; n != nullptr; n = n->next) {
        if (n->due < earliest) earliest = n->due;
    }
    return earliest;
}

// Walks only the slots that hold nodes; run once per tick.
uint64_t earliestArmed(const nolt_timer_t *wheel) {
    uint64_t earliest = earliestIn(&wheel->expired, UINT64_MAX);
    for (unsigned w = 0; w < WHEEL_NUM; ++w) {
        // bits & (bits - 1) drops the lowest set bit, so 0b1100 visits slot 2 and then slot 3.
        for (uint64_t bits = wheel->pending[w]; bits != 0; bits &= bits - 1) {
            earliest = earliestIn(&wheel->slots[w][__builtin_ctzll(bits)], earliest);
        }
    }
    return earliest;
}

}  // namespace

nolt_timer_t *nolt_timer_init(void) {
    auto *wheel = nolt_calloc_one<nolt_timer_t>();
    if (wheel == nullptr) return nullptr;
    wheel->lock = nolt_mutex_create();
    if (wheel->lock == nullptr) {
        char text[128];
        NOLT_LOG(NOLT_LOG_FATAL, "nolt_timer_init nolt_mutex_create %d:%s\n", nolt_wsa_from_errno(ENOMEM),
                 nolt_error_text(ENOMEM, text, sizeof(text)));
        nolt_free(wheel);
        return nullptr;
    }
    wheel->next_due = UINT64_MAX;
    return wheel;
}

void nolt_timer_free(nolt_timer_t *wheel) {
    if (wheel == nullptr) return;
    // Nodes are not visited. Take them off before this call, since an armed node would keep a list
    // pointer into the freed block.
    nolt_mutex_destroy(wheel->lock);
    nolt_free(wheel);
}

void nolt_timer_add_impl(nolt_timer_t *wheel, nolt_timer_node_t *node, uint64_t due) {
    if (node->list != nullptr) disarm(wheel, node);
    node->due = due;
    // Lowered here but not raised when a node is deleted, so until the next update it may name a
    // time at which nothing is armed any more.
    if (due < wheel->next_due) wheel->next_due = due;
    if (due <= wheel->current) {
        listAppend(&wheel->expired, node);
        return;
    }
    uint64_t rem = due - wheel->current;
    // The cap bounds the wheel number, while the slot still follows the real due time. A node
    // further off is placed anew from its due time when its slot comes up.
    if (rem > kMaxLead) rem = kMaxLead;
    // The highest set bit of the distance picks the wheel; rem is at least 1 here, as
    // __builtin_clzll requires. Upper wheels use the slot one step early, so that the node moves
    // down before it is due. With WHEEL_BIT 6, current 0 and due 100, bit 6 gives wheel 1 and slot
    // 1 - 1 = 0.
    unsigned w = static_cast<unsigned>(63 - __builtin_clzll(rem)) / WHEEL_BIT;
    unsigned s = static_cast<unsigned>(((due >> (WHEEL_BIT * w)) - (w > 0 ? 1 : 0)) & (WHEEL_SLOTS - 1));
    if (w >= WHEEL_NUM) {
        NOLT_LOG(NOLT_LOG_FATAL, "out of range, wheel:%d, slot:%d\n", static_cast<int>(w), static_cast<int>(s));
        NOLT_LOG(NOLT_LOG_FATAL, " --- internal_strerror_assert --- %s %s \n", "nolt_timer_add_impl",
                 "(wheel < WHEEL_NUM) && (slot < (1 << WHEEL_BIT))");
        abort();
    }
    listAppend(&wheel->slots[w][s], node);
    wheel->pending[w] |= 1ull << s;
}

void nolt_timer_update(nolt_timer_t *wheel, uint64_t now) {
    nolt_timer_list_t todo = {nullptr, nullptr};
    uint64_t elapsed = now - wheel->current;
    for (unsigned w = 0; w < WHEEL_NUM; ++w) {
        unsigned shift = WHEEL_BIT * w;
        uint64_t due;
        // At least one full turn has passed, so every slot of this wheel came up.
        if ((elapsed >> shift) > WHEEL_SLOTS - 1) {
            due = ~0ull;
        } else {
            unsigned e = static_cast<unsigned>((elapsed >> shift) & (WHEEL_SLOTS - 1));
            unsigned o = static_cast<unsigned>((wheel->current >> shift) & (WHEEL_SLOTS - 1));
            unsigned n = static_cast<unsigned>((now >> shift) & (WHEEL_SLOTS - 1));
            // Marks the slots passed since the last update. From 5 to 8 on a 64-slot wheel e is 3
            // and run is 0b111: both rotations cover slots 5 to 7, and the last term adds slot 8.
            uint64_t run = (1ull << e) - 1;
            due = rotl(run, o) | rotr(rotl(run, n), e) | (1ull << n);
        }
        uint64_t hit = due & wheel->pending[w];
        while (hit != 0) {
            unsigned s = static_cast<unsigned>(__builtin_ctzll(hit));
            hit &= hit - 1;
            listSplice(&todo, &wheel->slots[w][s]);
            wheel->pending[w] &= ~(1ull << s);
        }
        if ((due & 1) == 0) break;  // this wheel did not wrap: the upper ones cannot be due
        // A wheel can wrap in less than a full turn, as 64 slots do from 62 to 65. Raising elapsed
        // to a full turn makes the next wheel count at least one step.
        uint64_t span = static_cast<uint64_t>(WHEEL_SLOTS) << shift;
        if (elapsed < span) elapsed = span;
    }
    // Set before the nodes are placed again, because nolt_timer_add_impl measures from current and
    // puts those due by now on the expired list.
    wheel->current = now;
    while (todo.head != nullptr) {
        nolt_timer_node_t *node = todo.head;
        // Unlinked first, so that nolt_timer_add_impl sees an unarmed node and does not run disarm
        // on this local list.
        listUnlink(node);
        nolt_timer_add_impl(wheel, node, node->due);
    }
    wheel->next_due = earliestArmed(wheel);
}

void nolt_timer_add(nolt_timer_t *wheel, nolt_timer_node_t *node, uint64_t due) {
    nolt_lock_guard guard(wheel->lock);
    nolt_timer_add_impl(wheel, node, due);
}

void nolt_timer_del(nolt_timer_t *wheel, nolt_timer_node_t *node) {
    nolt_lock_guard guard(wheel->lock);
    // A node that is on no list, such as one whose callback is running, is left alone, and the
    // call does not wait for that callback.
    if (node->list != nullptr) disarm(wheel, node);
}

void nolt_timer_tick(nolt_timer_t *wheel, uint64_t now) {
    nolt_mutex_lock(wheel->lock);
    nolt_timer_update(wheel, now);
    while (wheel->expired.head != nullptr) {
        nolt_timer_node_t *node = wheel->expired.head;
        // Taken off the list before the lock opens, and not read again after the callback returns,
        // so the callback may arm it anew. With the lock released, callbacks can add and delete
        // timers; the loop rereads the head because the list may have changed meanwhile.
        listUnlink(node);
        nolt_mutex_unlock(wheel->lock);
        if (node->callback != nullptr) node->callback(node, node->data);
        nolt_mutex_lock(wheel->lock);
    }
    // What ran is no longer due; what it armed again is in the slots.
    wheel->next_due = earliestArmed(wheel);
    nolt_mutex_unlock(wheel->lock);
}

uint64_t nolt_timer_next_due(nolt_timer_t *wheel) {
    nolt_lock_guard guard(wheel->lock);
    return wheel->next_due;
}
