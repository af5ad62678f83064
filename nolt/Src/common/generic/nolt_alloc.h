// The allocator hooks: every block of the library is allocated and freed
// through this process-wide table (global configuration 1 replaces it).
#pragma once
#include <stddef.h>

#include "nolt/nolt.h"

// Replaces the whole table; -1 for a null table or one without malloc,
// calloc or free (a null slot would be called later), else 0.
int nolt_alloc_set_hooks(const nolt_alloc_hooks_t *hooks);
void nolt_alloc_get_hooks(nolt_alloc_hooks_t *out);

// The defaults: the standard library's functions.
void *nolt_alloc_malloc(size_t size);
void *nolt_alloc_calloc(size_t count, size_t size);
void *nolt_alloc_realloc(void *block, size_t size);
void nolt_alloc_free(void *block);

// What the library calls: slots 0, 1 and 3 of the current table.
void *nolt_malloc(size_t size);
void *nolt_calloc(size_t count, size_t size);
void nolt_free(void *block);

// Adapters for containers that take (user, size) and (user, block) callbacks.
void *nolt_map_alloc_adapter(void *user, size_t size);
void nolt_map_free_adapter(void *user, void *block);

// Typed helper: one cleared object of type T, or null.
template <class T>
T *nolt_calloc_one() {
    return static_cast<T *>(nolt_calloc(1, sizeof(T)));
}
