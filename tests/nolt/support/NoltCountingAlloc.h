#pragma once
// An allocator hook table for one scope that counts live blocks and can
// fail the k-th allocation (malloc or calloc), to show that every creation
// path cleans up.
#include <stdlib.h>

#include <atomic>

#include "common/generic/nolt_alloc.h"

namespace nolttest {

class CountingAlloc {
public:
    // failAt: the 1-based allocation to refuse, 0 for none; failFrom makes
    // every allocation from that one on fail.
    explicit CountingAlloc(int failAt = 0, bool failFrom = false) {
        s_calls = 0;
        s_live = 0;
        s_failAt = failAt;
        s_failFrom = failFrom;
        nolt_alloc_get_hooks(&m_saved);
        nolt_alloc_hooks_t hooks = m_saved;
        hooks.malloc_fn = countedMalloc;
        hooks.calloc_fn = countedCalloc;
        hooks.free_fn = countedFree;
        nolt_alloc_set_hooks(&hooks);
    }
    ~CountingAlloc() { nolt_alloc_set_hooks(&m_saved); }
    CountingAlloc(const CountingAlloc &) = delete;
    CountingAlloc &operator=(const CountingAlloc &) = delete;

    static int live() { return s_live; }
    static int calls() { return s_calls; }
    static void failFromNow() {
        s_failFrom = true;
        s_failAt = s_calls + 1;
    }
    static void stopFailing() { s_failAt = 0; }

private:
    static bool refuse() {
        int n = ++s_calls;
        return s_failAt != 0 && (n == s_failAt || (s_failFrom && n > s_failAt));
    }
    static void *countedMalloc(size_t size) {
        if (refuse()) return nullptr;
        ++s_live;
        return malloc(size);
    }
    static void *countedCalloc(size_t count, size_t size) {
        if (refuse()) return nullptr;
        ++s_live;
        return calloc(count, size);
    }
    static void countedFree(void *block) {
        --s_live;
        free(block);
    }

    nolt_alloc_hooks_t m_saved;
    static inline std::atomic<int> s_calls{0};
    static inline std::atomic<int> s_live{0};
    static inline std::atomic<int> s_failAt{0};
    static inline std::atomic<bool> s_failFrom{false};
};

}  // namespace nolttest
