/*
 * Keeps two rings of packet intervals and turns each into a rate. Arrivals and probe pairs
 * overwrite the oldest slot with a new interval; the two estimators take the median of the whole
 * ring, average the samples near it and divide one million by that mean, so times are in
 * microseconds. Rings are prefilled at creation, so the estimators need no separate count of real
 * samples. Nothing here locks, and recording and estimating share the window's rings.
 */
#include "core/nolt_pktwnd.h"

#include <errno.h>
#include <math.h>
#include <string.h>

#include <utility>

#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_error.h"
#include "common/linux/nolt_log.h"

namespace {

void logNoMemory(const char *format) {
    char reason[128];
    NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_pktwnd_init", format, nolt_wsa_from_errno(ENOMEM),
                nolt_error_text(ENOMEM, reason, sizeof(reason)));
}

int *allocFilled(int n, int value) {
    auto *a = static_cast<int *>(nolt_calloc(static_cast<size_t>(n), sizeof(int)));
    if (a != nullptr) {
        for (int i = 0; i < n; ++i) a[i] = value;
    }
    return a;
}

void freeArrays(nolt_pktwnd_t *wnd) {
    nolt_free(wnd->arrival);
    nolt_free(wnd->arrival_scratch);
    nolt_free(wnd->probe);
    nolt_free(wnd->probe_scratch);
}

// Works on a copy because the selection reorders its input; reordering the ring itself would lose
// the age order that lets the next write replace the oldest sample.
int medianOf(const int *live, int *scratch, int n) {
    memcpy(scratch, live, static_cast<size_t>(n) * sizeof(int));
    return nolt_median_value(scratch, n);
}

// Adds the samples within (median / 8, 8 x median) to sum and count.
void addInBand(const int *values, int n, int median, int64_t *sum, int *count) {
    for (int i = 0; i < n; ++i) {
        int x = values[i];
        // Both bounds are exclusive: a median of 1000 keeps 126 to 7999. The product is 64-bit
        // because a clamped interval times 8 overflows an int.
        if ((median >> 3) < x && static_cast<int64_t>(x) < 8LL * median) {
            *sum += x;
            ++*count;
        }
    }
}

}  // namespace

nolt_pktwnd_t *nolt_pktwnd_init(int arrival_size, int probe_size) {
    if (arrival_size < 1 || probe_size < 1) return nullptr;
    auto *wnd = nolt_calloc_one<nolt_pktwnd_t>();
    if (wnd == nullptr) {
        logNoMemory(" nolt_pktwnd_t malloc self, error %d, %s\n");
        return nullptr;
    }
    wnd->arrival_size = arrival_size;
    wnd->probe_size = probe_size;
    wnd->arrival = allocFilled(arrival_size, 1000000);
    wnd->arrival_scratch = allocFilled(arrival_size, 0);
    wnd->probe = allocFilled(probe_size, 1000);
    wnd->probe_scratch = allocFilled(probe_size, 0);
    if (!wnd->arrival || !wnd->arrival_scratch || !wnd->probe || !wnd->probe_scratch) {
        logNoMemory(" nolt_pktwnd_init malloc self, error %d, %s\n");
        freeArrays(wnd);
        nolt_free(wnd);
        return nullptr;
    }
    return wnd;
}

nolt_pktwnd_t *nolt_pktwnd_init_def(void) { return nolt_pktwnd_init(17, 65); }

void nolt_pktwnd_on_arrival(nolt_pktwnd_t *wnd, uint64_t now) {
    // Zero means no packet yet, so the first arrival only sets the reference time and stores no
    // interval.
    if (wnd->last_arrival != 0) {
        // A clock that steps back yields 0 instead of a huge unsigned difference.
        uint64_t d = now > wnd->last_arrival ? now - wnd->last_arrival : 0;
        wnd->arrival[wnd->arrival_index] = d > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(d);
        wnd->arrival_index = (wnd->arrival_index + 1) % wnd->arrival_size;
    }
    wnd->last_arrival = now;
}

void nolt_pktwnd_probe1(nolt_pktwnd_t *wnd, uint64_t now) { wnd->probe_start = now; }

void nolt_pktwnd_probe2(nolt_pktwnd_t *wnd, uint64_t now) {
    uint64_t d = now > wnd->probe_start ? now - wnd->probe_start : 0;
    wnd->probe[wnd->probe_index] = d > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(d);
    wnd->probe_index = (wnd->probe_index + 1) % wnd->probe_size;
}

// Quickselect: each pass partitions around a pivot and keeps only the side holding the middle
// index. For 5, 1, 4, 2 that is index 1, giving 2.
int nolt_median_value(int *values, int n) {
    if (values == nullptr || n < 1) return -1;
    int midPos = (n - 1) / 2, lo = 0, hi = n - 1;
    while (lo < hi) {
        int pivot = values[(lo + hi) / 2], i = lo, j = hi;
        while (i <= j) {
            while (values[i] < pivot) ++i;
            while (values[j] > pivot) --j;
            if (i <= j) std::swap(values[i++], values[j--]);
        }
        if (midPos <= j) {
            hi = j;
        } else if (midPos >= i) {
            lo = i;
        } else {
            // The index lies between the two parts, where the value equals the pivot and is
            // already in place.
            break;
        }
    }
    return values[midPos];
}

int nolt_pktwnd_recv_speed(nolt_pktwnd_t *wnd) {
    int n = wnd->arrival_size;
    int m = medianOf(wnd->arrival, wnd->arrival_scratch, n);
    int64_t sum = 0;
    int count = 0;
    addInBand(wnd->arrival, n, m, &sum, &count);
    // More than half the samples must be in band: at least 9 of 17.
    if (count <= n / 2) return 0;
    int64_t mean = sum / count;
    if (mean == 0) return 0;
    return static_cast<int>(1000000.0 / static_cast<double>(mean));
}

int nolt_pktwnd_bandwidth(nolt_pktwnd_t *wnd) {
    int n = wnd->probe_size;
    int m = medianOf(wnd->probe, wnd->probe_scratch, n);
    // The median counts as one extra sample.
    int64_t sum = m;
    int count = 1;
    addInBand(wnd->probe, n, m, &sum, &count);
    if (count <= wnd->arrival_size / 2) return 0;
    int64_t mean = sum / count;
    if (mean == 0) return 0;
    // Rounds up, unlike the receive speed: a mean of 3000 gives 334 here, 333 there.
    return static_cast<int>(ceil(1000000.0 / static_cast<double>(mean)));
}

void nolt_pktwnd_destroy(nolt_pktwnd_t *wnd) {
    if (wnd == nullptr) return;
    freeArrays(wnd);
    nolt_free(wnd);
}
