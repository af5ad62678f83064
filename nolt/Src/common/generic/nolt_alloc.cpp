/*
 * Routes the library's allocations through one process-wide table of function pointers that starts
 * out with the C library's functions. nolt_malloc, nolt_calloc and nolt_free read their slot at
 * the moment of the call, so a block has to be freed under a table whose free_fn accepts it.
 */
#include "common/generic/nolt_alloc.h"

#include <stdlib.h>
#include <string.h>

static_assert(sizeof(nolt_alloc_hooks_t) == 96, "the hook table is 12 pointers");

void *nolt_alloc_malloc(size_t size) { return malloc(size); }
void *nolt_alloc_calloc(size_t count, size_t size) { return calloc(count, size); }
void *nolt_alloc_realloc(void *block, size_t size) { return realloc(block, size); }
void nolt_alloc_free(void *block) { free(block); }

// Replaced only while the library is not initialised (the caller's lock),
// so readers never see a table change under them.
static nolt_alloc_hooks_t g_hooks = {nolt_alloc_malloc, nolt_alloc_calloc, nolt_alloc_realloc,
                                     nolt_alloc_free, {}};

int nolt_alloc_set_hooks(const nolt_alloc_hooks_t *hooks) {
    // realloc_fn is left out of the check because nothing here calls that slot, so a table without
    // it is accepted.
    if (hooks == nullptr || hooks->malloc_fn == nullptr || hooks->calloc_fn == nullptr ||
        hooks->free_fn == nullptr) {
        return -1;
    }
    memcpy(&g_hooks, hooks, sizeof(g_hooks));
    return 0;
}

void nolt_alloc_get_hooks(nolt_alloc_hooks_t *out) { memcpy(out, &g_hooks, sizeof(g_hooks)); }

void *nolt_malloc(size_t size) { return g_hooks.malloc_fn(size); }
void *nolt_calloc(size_t count, size_t size) { return g_hooks.calloc_fn(count, size); }
void nolt_free(void *block) {
    // Null is dropped here, so a replacement free_fn is not handed a null block by this path.
    if (block != nullptr) g_hooks.free_fn(block);
}

void *nolt_map_alloc_adapter(void *, size_t size) { return nolt_malloc(size); }
void nolt_map_free_adapter(void *, void *block) { nolt_free(block); }
