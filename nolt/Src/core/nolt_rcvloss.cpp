/*
 * Tracks missing sequence numbers as ranges in a circular slot array, chained in both directions.
 * Insertion only works at the end: a range must lie beyond the largest number seen, so it either
 * lengthens the tail or becomes the new tail. Removal takes one number out of the range that holds
 * it by dropping, shifting, trimming or splitting that range, and it also raises the largest
 * number, which limits what later insertions accept. The slot arithmetic stays valid because the
 * head's slot and its first number advance by the same distance.
 */
#include "core/nolt_rcvloss.h"

#include <errno.h>

#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_error.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_ackwnd.h"
#include "core/nolt_assert_line.h"
#include "core/nolt_seq.h"

namespace {

int32_t endOf(const nolt_rcvloss_node_t &n) { return n.last == NOLT_SEQNO_NONE ? n.first : n.last; }

// The first field doubles as the in-use mark of a slot: insertion and the backward search in
// removal both read NOLT_SEQNO_NONE there as free, so a slot left uncleared would look like a live
// range.
void clearNode(nolt_rcvloss_node_t &n) { n = {NOLT_SEQNO_NONE, NOLT_SEQNO_NONE, -1, -1}; }

// The single-number form of [first, last].
int32_t lastField(int32_t first, int32_t last) { return first == last ? NOLT_SEQNO_NONE : last; }

// The offset must not be negative, since % would then give a negative index; both callers refuse
// negative distances first.
int slotOf(const nolt_rcvloss_t *list, int offset) { return (list->head + offset) % list->capacity; }

// Moves the range at `from` to `to` with a new first number, keeping its links.
void moveNode(nolt_rcvloss_t *list, int from, int to, int32_t first) {
    // The copy is needed because the source slot is cleared before the target is written. Other
    // ranges need no move when the head shifts: with head 100 in slot 5, number 105 maps to slot
    // 10, and with head 101 in slot 6 it still does.
    nolt_rcvloss_node_t n = list->nodes[from];
    int32_t end = endOf(n);
    clearNode(list->nodes[from]);
    list->nodes[to] = {first, lastField(first, end), n.next, n.prev};
    if (n.prev >= 0) list->nodes[n.prev].next = to;
    if (n.next >= 0) list->nodes[n.next].prev = to;
    if (list->head == from) list->head = to;
    if (list->tail == from) list->tail = to;
}

// Unlinking the only range sets head and tail to -1 together, since both its links are -1; that is
// the empty state the other functions test for.
void unlinkNode(nolt_rcvloss_t *list, int slot) {
    nolt_rcvloss_node_t n = list->nodes[slot];
    if (n.prev >= 0) list->nodes[n.prev].next = n.next;
    if (n.next >= 0) list->nodes[n.next].prev = n.prev;
    if (list->head == slot) list->head = n.next;
    if (list->tail == slot) list->tail = n.prev;
    clearNode(list->nodes[slot]);
}

}  // namespace

nolt_rcvloss_t *nolt_rcvloss_init(int capacity) {
    auto *list = nolt_calloc_one<nolt_rcvloss_t>();
    if (list != nullptr) {
        list->capacity = nolt_round_capacity(capacity);
        list->nodes = static_cast<nolt_rcvloss_node_t *>(
            nolt_malloc(static_cast<size_t>(list->capacity) * sizeof(nolt_rcvloss_node_t)));
        if (list->nodes == nullptr) {
            nolt_free(list);
            list = nullptr;
        }
    }
    if (list == nullptr) {
        char reason[128];
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_rcvloss_init malloc self, error %d, %s", nolt_wsa_from_errno(ENOMEM),
                 nolt_error_text(ENOMEM, reason, sizeof(reason)));
        return nullptr;
    }
    // Zero is a valid sequence number, so free slots have to be marked explicitly and cannot
    // simply be zero-filled.
    for (int i = 0; i < list->capacity; ++i) clearNode(list->nodes[i]);
    list->head = list->tail = -1;
    list->largest = NOLT_SEQNO_NONE;
    return list;
}

void nolt_rcvloss_insert(nolt_rcvloss_t *list, int32_t first, int32_t last) {
    // A refused range changes nothing: writing it anyway would break the
    // links, and an ACK built from a broken list can go backwards.
    if (first == NOLT_SEQNO_NONE || last == NOLT_SEQNO_NONE || first < 0 || last < 0) {
        nolt_assert_line("nolt_rcvloss_insert", "seqno1 != NOLT_SEQNO_NONE && seqno2 != NOLT_SEQNO_NONE");
        return;
    }
    if (nolt_seq_cmp(first, last) > 0) {
        nolt_assert_line("nolt_rcvloss_insert", "nolt_seq_cmp(seqno1, seqno2) <= 0");
        return;
    }
    if (list->largest != NOLT_SEQNO_NONE && nolt_seq_cmp(first, list->largest) <= 0) {
        if (nolt_seq_cmp(last, list->largest) <= 0) {
            NOLT_LOG(NOLT_LOG_ERROR, " insert(%d, %d) to be inserted is too small max:%d\n", first, last,
                     list->largest);
            return;
        }
        // Only the part beyond the largest number is kept: with largest 10, the range 8 to 12
        // becomes 11 to 12.
        int32_t adjusted = nolt_seq_incr(list->largest);
        NOLT_LOG(NOLT_LOG_WARN, " insert seqno1:%d too small, adjust to %d\n", first, adjusted);
        first = adjusted;
        // The order holds for the first number given, not always for the
        // moved one: a range half the number space long passes the check
        // above and its count from the moved first would come out negative.
        if (nolt_seq_cmp(first, last) > 0) {
            nolt_assert_line("nolt_rcvloss_insert", "nolt_seq_cmp(seqno1, seqno2) <= 0");
            return;
        }
    }
    // Both ends count, also across the wrap: from 0x7FFFFFFF to 1 the distance is 2, so the count
    // is 3.
    int32_t count = nolt_seq_off(last, first) + 1;
    if (list->head < 0) {
        if (count > list->capacity) {
            NOLT_LOG(NOLT_LOG_ERROR, " insert(%d, %d) beyond capacity:%d\n", first, last, list->capacity);
            return;
        }
        // An empty list has no slot mapping to respect, so it starts again at slot 0. The largest
        // number is raised only once the range is accepted.
        list->largest = last;
        list->head = list->tail = 0;
        list->nodes[0] = {first, lastField(first, last), -1, -1};
        list->length = count;
        return;
    }
    int32_t headFirst = list->nodes[list->head].first;
    int32_t d = nolt_seq_off(first, headFirst);
    if (d < 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " insert(%d, %d) PREDATES HEAD %d REJECTING:%d\n", first, last, last, headFirst);
        return;
    }
    // Measured from the head through first: the distance from the head to
    // last wraps negative past a quarter of the number space.
    if (static_cast<int64_t>(d) + count > list->capacity) {
        NOLT_LOG(NOLT_LOG_ERROR, " insert(%d, %d) beyond capacity:%d\n", first, last, list->capacity);
        return;
    }
    int slot = slotOf(list, d);
    nolt_rcvloss_node_t &occupant = list->nodes[slot];
    if (occupant.first != NOLT_SEQNO_NONE) {
        NOLT_LOG(NOLT_LOG_ERROR,
                 " nolt_assert_test insert(%d, %d) offset:%d, already in use {lbeg:%d, rend:%d, next:%d, prev:%d}\n",
                 first, last, d, occupant.first, occupant.last, occupant.next, occupant.prev);
        return;
    }
    list->largest = last;
    nolt_rcvloss_node_t &tail = list->nodes[list->tail];
    // Only a tail that already spans several numbers is lengthened: {5, 7} followed by 8 to 9
    // becomes {5, 9}, while a single 5 followed by 6 gets a second node. Neighbouring ranges can
    // therefore touch, and code walking the list must not expect a gap between them.
    if (tail.last != NOLT_SEQNO_NONE && nolt_seq_incr(tail.last) == first) {
        tail.last = last;
    } else {
        list->nodes[slot] = {first, lastField(first, last), -1, list->tail};
        tail.next = slot;
        list->tail = slot;
    }
    list->length += count;
}

int nolt_rcvloss_remove(nolt_rcvloss_t *list, int32_t seq) {
    // This happens even when seq is not in the list, so a number already handled is not recorded
    // as missing later: after removing 20 from an empty list, inserting 18 to 22 stores only 21 to
    // 22.
    if (list->largest == NOLT_SEQNO_NONE || nolt_seq_cmp(seq, list->largest) > 0) list->largest = seq;
    if (list->head < 0) return 0;
    int32_t d = nolt_seq_off(seq, list->nodes[list->head].first);
    // Insertion keeps every range within capacity of the head, and the head only moves forward, so
    // a number outside this window cannot be in the list.
    if (d < 0 || d >= list->capacity) return 0;
    int slot = slotOf(list, d);
    nolt_rcvloss_node_t &n = list->nodes[slot];
    if (n.first == seq) {
        if (n.last == NOLT_SEQNO_NONE) {
            unlinkNode(list, slot);
        } else {
            // The range now begins one number later and must move one slot on to keep its place in
            // the mapping. That slot is free because it belonged to a number inside this same
            // range.
            moveNode(list, slot, (slot + 1) % list->capacity, nolt_seq_incr(seq));
        }
        --list->length;
        return 1;
    }
    // No range begins at seq, so the search steps back to the nearest one that begins before it.
    // After at most d steps it reaches the head's slot; the cost grows with the distance to the
    // start of the range.
    int before = slot;
    for (int step = 0; step < d; ++step) {
        before = (before + list->capacity - 1) % list->capacity;
        if (list->nodes[before].first != NOLT_SEQNO_NONE) break;
    }
    nolt_rcvloss_node_t &range = list->nodes[before];
    // The nearest earlier range may end before seq, in which case seq lies in a gap and was not
    // missing.
    if (range.first == NOLT_SEQNO_NONE || nolt_seq_cmp(endOf(range), seq) < 0) return 0;
    int32_t end = endOf(range);
    // Here seq lies after the range's first number, so the left part is never empty. Removing 103
    // from 100 to 105 leaves 100 to 102 in place and puts 104 to 105 in the slot after the one for
    // 103; removing 105 only trims the end.
    int32_t newEnd = nolt_seq_decr(seq);
    range.last = lastField(range.first, newEnd);
    if (end != seq) {
        int after = (slot + 1) % list->capacity;
        int32_t rest = nolt_seq_incr(seq);
        // The new right part takes over the old next link, so it has to be written before
        // range.next is redirected to it.
        list->nodes[after] = {rest, lastField(rest, end), range.next, before};
        if (range.next >= 0) list->nodes[range.next].prev = after;
        range.next = after;
        if (list->tail == before) list->tail = after;
    }
    --list->length;
    return 1;
}

int nolt_rcvloss_length(const nolt_rcvloss_t *list) { return list->length; }

int32_t nolt_rcvloss_first(const nolt_rcvloss_t *list) {
    return list->head < 0 ? NOLT_SEQNO_NONE : list->nodes[list->head].first;
}

void nolt_rcvloss_destroy(nolt_rcvloss_t *list) {
    if (list == nullptr) return;
    nolt_free(list->nodes);
    nolt_free(list);
}
