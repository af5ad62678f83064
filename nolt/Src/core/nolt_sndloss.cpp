/*
 * Holds sequence number ranges in ascending order in a circular slot array and hands them out from
 * the front. Insertion accepts ranges in any order, extends or creates a node, then absorbs the
 * following ranges it has reached, keeping the length equal to the count of distinct numbers.
 * Popping and removing up to a number share one helper that shortens the first range. The internal
 * helpers take no lock themselves: the public functions that read or change the ranges hold the
 * list's lock around them. The last insertion's slot is remembered as a shortcut for the next
 * search and is dropped whenever that slot stops being valid.
 */
#include "core/nolt_sndloss.h"

#include <errno.h>

#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_error.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_ackwnd.h"
#include "core/nolt_assert_line.h"
#include "core/nolt_seq.h"

namespace {

int32_t endOf(const nolt_sndloss_node_t &n) { return n.last < 0 ? n.first : n.last; }
int32_t lastField(int32_t first, int32_t last) { return first == last ? -1 : last; }
void clearNode(nolt_sndloss_node_t &n) { n = {-1, -1, -1}; }
// Adding the capacity keeps the index positive for a range placed before the head: with capacity
// 16, head slot 2 and offset -5 the slot is 13. Offsets must stay above -capacity.
int slotAt(const nolt_sndloss_t *list, int32_t offset) {
    return static_cast<int>((list->capacity + list->head + offset) % list->capacity);
}

// The range at `slot` grows to `last` when that is further; the numbers added.
int extendTo(nolt_sndloss_t *list, int slot, int32_t last) {
    nolt_sndloss_node_t &n = list->nodes[slot];
    int32_t end = endOf(n);
    // A range that ends earlier or at the same number adds nothing, so {5, 9} stays as it is when
    // asked to reach 7.
    if (nolt_seq_cmp(last, end) <= 0) return 0;
    n.last = last;
    return nolt_seq_off(last, end);
}

// Absorbs the ranges that the (real) range at `slot` now reaches.
int mergeFrom(nolt_sndloss_t *list, int slot) {
    int removed = 0;
    nolt_sndloss_node_t &n = list->nodes[slot];
    while (n.last >= 0 && n.next >= 0) {
        nolt_sndloss_node_t &next = list->nodes[n.next];
        if (nolt_seq_cmp(next.first, nolt_seq_incr(n.last)) > 0) break;
        int32_t nextEnd = endOf(next);
        int32_t overlapEnd = nolt_seq_cmp(nextEnd, n.last) < 0 ? nextEnd : n.last;
        if (nolt_seq_cmp(overlapEnd, next.first) >= 0) removed += nolt_seq_off(overlapEnd, next.first) + 1;
        if (nolt_seq_cmp(nextEnd, n.last) > 0) n.last = nextEnd;
        int gone = n.next;
        n.next = next.next;
        // The absorbed slot is about to be cleared, so a shortcut pointing at it moves to the
        // surviving range.
        if (list->last_insert == gone) list->last_insert = slot;
        clearNode(list->nodes[gone]);
    }
    return removed;
}

// The furthest first number of the list, measured from `from`.
int32_t furthestStart(const nolt_sndloss_t *list, int32_t from) {
    int32_t far = 0;
    for (int i = list->head; i >= 0; i = list->nodes[i].next) {
        int32_t d = nolt_seq_off(list->nodes[i].first, from);
        if (d > far) far = d;
    }
    return far;
}

// The result is the growth in length, not the size of the range given. With {10, 12} and {15, 20}
// stored, inserting 12 to 16 extends the first range by 4, then merging takes off 2 for the
// overlap 15 to 16: the length goes from 9 to 11, and 2 is returned, for 13 and 14.
int insertLocked(nolt_sndloss_t *list, int32_t first, int32_t last) {
    if (first < 0 || last < 0) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_sndloss_insert", " tried to nolt_sndloss_insert negative seqno(%d, %d)\n",
                    first, last);
        return 0;
    }
    // A reversed range gives 0 or less and is refused here, as is one covering the full capacity
    // or more.
    int32_t len = nolt_seq_off(last, first) + 1;
    if (len <= 0 || len >= list->capacity) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_sndloss_insert",
                    " tried to nolt_sndloss_insert too big range of seqno(%d, %d)\n", first, last);
        return 0;
    }
    int before = list->length;
    if (list->head < 0) {
        list->head = list->last_insert = 0;
        list->nodes[0] = {first, lastField(first, last), -1};
        list->length = len;
        return len;
    }
    int32_t headFirst = list->nodes[list->head].first;
    int32_t d = nolt_seq_off(first, headFirst);
    // At this distance the slot index would wrap round onto slots belonging to numbers nearer the
    // head.
    if (d >= list->capacity) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_sndloss_insert",
                    " %s -- capacity:%d, lenght:%d, offset:%d (%d, %d) too far from the first\n", list->name,
                    list->capacity, list->length, d, headFirst, first);
        return 0;
    }
    // A new head must keep every range within capacity of itself, or two
    // ranges would share a slot.
    if (d < 0 && (-d >= list->capacity || furthestStart(list, first) >= list->capacity)) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_sndloss_insert",
                    " %s -- capacity:%d length:%d new loss record is too old. beg:%d, seqno(%d, %d) (%d, %d)\n",
                    list->name, list->capacity, list->length, headFirst, first, last, d,
                    nolt_seq_off(last, headFirst));
        return 0;
    }
    int slot = slotAt(list, d);
    int changed = -1;
    if (d < 0) {
        // The full size is added even if the range runs into the old head; the merge at the end
        // takes the overlap off again.
        list->nodes[slot] = {first, lastField(first, last), list->head};
        list->head = slot;
        list->length += len;
        changed = slot;
    } else if (d == 0) {
        nolt_sndloss_node_t &h = list->nodes[list->head];
        if (h.last < 0 && first == last) return 0;
        list->length += extendTo(list, list->head, last);
        changed = list->head;
    } else if (list->nodes[slot].first == first) {
        if (first == last) return 0;
        list->length += extendTo(list, slot, last);
        changed = slot;
    } else {
        int prev = list->head;
        // The shortcut serves only if its range begins before the new one, because the walk below
        // goes forward only. Otherwise the head is the start, and it is known to begin earlier
        // since d is positive here.
        if (list->last_insert >= 0 && list->nodes[list->last_insert].first >= 0 &&
            nolt_seq_cmp(list->nodes[list->last_insert].first, first) < 0) {
            prev = list->last_insert;
        }
        while (list->nodes[prev].next >= 0 && nolt_seq_cmp(list->nodes[list->nodes[prev].next].first, first) < 0) {
            prev = list->nodes[prev].next;
        }
        nolt_sndloss_node_t &p = list->nodes[prev];
        // Touching counts as reaching: after {5, 9}, a range beginning at 10 extends it, while one
        // beginning at 11 gets its own node.
        if (nolt_seq_cmp(nolt_seq_incr(endOf(p)), first) >= 0) {
            list->length += extendTo(list, prev, last);
            changed = prev;
        } else {
            list->nodes[slot] = {first, lastField(first, last), p.next};
            p.next = slot;
            list->length += len;
            changed = slot;
        }
    }
    list->last_insert = changed;
    list->length -= mergeFrom(list, changed);
    return list->length - before;
}

// The first range loses its numbers up to and including seq.
void dropHeadThrough(nolt_sndloss_t *list, int32_t seq) {
    int h = list->head;
    nolt_sndloss_node_t n = list->nodes[h];
    int32_t end = endOf(n);
    if (nolt_seq_cmp(end, seq) <= 0) {
        list->length -= nolt_seq_off(end, n.first) + 1;
        if (list->last_insert == h) list->last_insert = -1;
        clearNode(list->nodes[h]);
        list->head = n.next;
        return;
    }
    int32_t rest = nolt_seq_incr(seq);
    // The slot is worked out from the old head, so this must come before the head changes.
    // Dropping through 11 from {10, 14} leaves {12, 14} two slots further on and takes 2 off the
    // length.
    int to = slotAt(list, nolt_seq_off(rest, n.first));
    list->length -= nolt_seq_off(rest, n.first);
    if (list->last_insert == h) list->last_insert = -1;
    clearNode(list->nodes[h]);
    list->nodes[to] = {rest, lastField(rest, end), n.next};
    list->head = to;
}

}  // namespace

nolt_sndloss_t *nolt_sndloss_init(int capacity, const char *name) {
    auto *list = nolt_calloc_one<nolt_sndloss_t>();
    if (list != nullptr) {
        list->capacity = nolt_round_capacity(capacity);
        list->nodes = static_cast<nolt_sndloss_node_t *>(
            nolt_malloc(static_cast<size_t>(list->capacity) * sizeof(nolt_sndloss_node_t)));
        list->lock = nolt_mutex_create();
        if (list->nodes == nullptr || list->lock == nullptr) {
            nolt_free(list->nodes);
            nolt_mutex_destroy(list->lock);
            nolt_free(list);
            list = nullptr;
        }
    }
    if (list == nullptr) {
        char reason[128];
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_ack_window_init malloc self, error %d, %s", nolt_wsa_from_errno(ENOMEM),
                 nolt_error_text(ENOMEM, reason, sizeof(reason)));
        return nullptr;
    }
    for (int i = 0; i < list->capacity; ++i) clearNode(list->nodes[i]);
    list->head = list->last_insert = -1;
    // Only the pointer is kept, so the caller's string must outlive the list.
    list->name = name != nullptr ? name : "";
    return list;
}

// The lock is held throughout, so no insertion or pop sees a half-built array. Slots depend on the
// capacity, so the ranges must be placed anew and cannot be copied index by index.
int nolt_sndloss_reserve(nolt_sndloss_t *list, int capacity) {
    capacity = nolt_round_capacity(capacity);
    nolt_lock_guard guard(list->lock);
    if (capacity <= list->capacity) return 0;
    auto *nodes = static_cast<nolt_sndloss_node_t *>(nolt_malloc(static_cast<size_t>(capacity) * sizeof(nolt_sndloss_node_t)));
    if (nodes == nullptr) return -1;
    for (int i = 0; i < capacity; ++i) clearNode(nodes[i]);
    // The head moves to slot 0; every range keeps its distance from it.
    int head = -1, prev = -1;
    if (list->head >= 0) {
        int32_t headFirst = list->nodes[list->head].first;
        for (int i = list->head; i >= 0; i = list->nodes[i].next) {
            // The distance is below the old capacity and so fits the larger array without
            // wrapping. With capacity 16 and head 100 in slot 14, number 105 sat in slot 3; it now
            // goes to slot 5, with 100 in slot 0.
            int slot = nolt_seq_off(list->nodes[i].first, headFirst);
            nodes[slot] = {list->nodes[i].first, list->nodes[i].last, -1};
            if (prev >= 0) {
                nodes[prev].next = slot;
            } else {
                head = slot;
            }
            prev = slot;
        }
    }
    nolt_free(list->nodes);
    list->nodes = nodes;
    list->capacity = capacity;
    list->head = head;
    // The shortcut was an index into the old array; without it the next search starts at the head.
    list->last_insert = -1;
    return 0;
}

int nolt_sndloss_insert(nolt_sndloss_t *list, int32_t first, int32_t last) {
    nolt_lock_guard guard(list->lock);
    return insertLocked(list, first, last);
}

void nolt_sndloss_remove_upto(nolt_sndloss_t *list, int32_t seq) {
    nolt_lock_guard guard(list->lock);
    // Whole ranges go first; one that reaches past seq is cut to begin right after it, which ends
    // the loop.
    while (list->head >= 0 && nolt_seq_cmp(list->nodes[list->head].first, seq) <= 0) {
        dropHeadThrough(list, seq);
    }
}

// Takes one number, not a range: {10, 14} returns 10 and stays as {11, 14} one slot further on.
int32_t nolt_sndloss_pop(nolt_sndloss_t *list) {
    nolt_lock_guard guard(list->lock);
    if (list->length <= 0 || list->head < 0) {
        if (list->head != -1) nolt_assert_line("nolt_sndloss_pop", "m_head == -1");
        return -1;
    }
    int32_t first = list->nodes[list->head].first;
    dropHeadThrough(list, first);
    return first;
}

int nolt_sndloss_get_ranges(nolt_sndloss_t *list, int32_t (*out)[2], int n) {
    nolt_lock_guard guard(list->lock);
    int count = 0;
    for (int i = list->head; i >= 0 && count < n; i = list->nodes[i].next, ++count) {
        out[count][0] = list->nodes[i].first;
        out[count][1] = endOf(list->nodes[i]);
    }
    return count;
}

// The lock itself is destroyed here, so no other thread may still be using the list.
void nolt_sndloss_destroy(nolt_sndloss_t *list) {
    if (list == nullptr) return;
    nolt_mutex_destroy(list->lock);
    nolt_free(list->nodes);
    nolt_free(list);
}
