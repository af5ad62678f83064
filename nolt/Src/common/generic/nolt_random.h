// The library's random source: the kernel's generator (getrandom).
#pragma once
#include <stddef.h>
#include <stdint.h>

struct nolt_random_t {
    uint8_t *buffer;  // 4096 bytes, kept for the record's layout
    int capacity;
};

nolt_random_t *nolt_random_generator_init(void);  // null when it cannot be allocated
void nolt_random_free(nolt_random_t *source);
// Fills buf with len random bytes: 0, or -1 when the kernel could not give
// them all (callers then take nolt_random_fallback).
int nolt_get_random(nolt_random_t *source, void *buf, size_t len);
// A value mixed from the process id, the processor time and the clock.
uint64_t nolt_random_fallback(void);
// 32 random bits from the source, the fallback when it fails.
uint32_t nolt_random_u32(nolt_random_t *source);

// Test switch: while set, every nolt_get_random call fails.
void nolt_random_force_failure(bool fail);
