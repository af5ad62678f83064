/*
 * Keeps sent ACKs in a ring of entries so that a later answer can be timed. nolt_ackwnd_store
 * writes at head and pushes tail on when the ring is full; nolt_ackwnd_acknowledge searches from
 * tail to head and moves tail past the match. There is no lock, so calls on one window must not
 * overlap.
 */
#include "core/nolt_ackwnd.h"

#include <errno.h>

#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_error.h"
#include "common/linux/nolt_log.h"

namespace {

void logNoMemory(const char *format) {
    char reason[128];
    NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_ackwnd_init", format, nolt_wsa_from_errno(ENOMEM),
                nolt_error_text(ENOMEM, reason, sizeof(reason)));
}

void makeEmpty(nolt_ackwnd_t *wnd) {
    wnd->head = wnd->tail = 0;
    wnd->entries[0].ack_seq = -1;
}

int64_t found(nolt_ackwnd_t *wnd, int index, int32_t *data_seq) {
    const nolt_ackwnd_entry_t &e = wnd->entries[index];
    if (data_seq != nullptr) *data_seq = e.data_seq;
    return static_cast<int64_t>(nolt_now_us() - e.send_time);
}

}  // namespace

nolt_ackwnd_t *nolt_ackwnd_init(int capacity) {
    auto *wnd = nolt_calloc_one<nolt_ackwnd_t>();
    if (wnd == nullptr) {
        logNoMemory(" nolt_ackwnd_init malloc self, error %d, %s");
        return nullptr;
    }
    wnd->capacity = nolt_round_capacity(capacity);
    wnd->entries = static_cast<nolt_ackwnd_entry_t *>(
        nolt_calloc(static_cast<size_t>(wnd->capacity), sizeof(nolt_ackwnd_entry_t)));
    if (wnd->entries == nullptr) {
        logNoMemory(" nolt_ackwnd_init malloc error %d, %s");
        nolt_free(wnd);
        return nullptr;
    }
    makeEmpty(wnd);
    return wnd;
}

void nolt_ackwnd_store(nolt_ackwnd_t *wnd, int32_t ack_seq, int32_t data_seq) {
    wnd->entries[wnd->head] = {ack_seq, data_seq, nolt_now_us()};
    wnd->head = (wnd->head + 1) % wnd->capacity;
    // Full: the oldest entry is given up, because head == tail would read as empty. With capacity
    // 4, the fourth store writes slot 3, head becomes 0 and tail 1, leaving three entries.
    if (wnd->head == wnd->tail) wnd->tail = (wnd->tail + 1) % wnd->capacity;
}

int64_t nolt_ackwnd_acknowledge(nolt_ackwnd_t *wnd, int32_t ack_seq, int32_t *data_seq) {
    // Not wrapped: the valid entries are one run from tail to head - 1, and the loop does not run
    // when the window is empty.
    if (wnd->head >= wnd->tail) {
        for (int i = wnd->tail; i < wnd->head; ++i) {
            if (wnd->entries[i].ack_seq != ack_seq) continue;
            int64_t rtt = found(wnd, i, data_seq);
            if (i + 1 == wnd->head) {
                makeEmpty(wnd);
            } else {
                wnd->tail = (i + 1) % wnd->capacity;
            }
            return rtt;
        }
        return -1;
    }
    // Wrapped: k runs past the end and j folds it back. With capacity 8, tail 6 and head 2, k goes
    // from 6 to 9 and j visits 6, 7, 0, 1.
    for (int k = wnd->tail; k < wnd->head + wnd->capacity; ++k) {
        int j = k % wnd->capacity;
        if (wnd->entries[j].ack_seq != ack_seq) continue;
        int64_t rtt = found(wnd, j, data_seq);
        // If the match was the newest entry, tail now equals head and the window is empty.
        wnd->tail = (j + 1) % wnd->capacity;
        return rtt;
    }
    return -1;
}

void nolt_ackwnd_destroy(nolt_ackwnd_t *wnd) {
    if (wnd == nullptr) return;
    nolt_free(wnd->entries);
    nolt_free(wnd);
}
