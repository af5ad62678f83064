// MD5 (RFC 1321).
#pragma once
#include <stdint.h>

struct nolt_md5_t {
    uint32_t count[2];  // bit count, low and high
    uint32_t state[4];
    uint8_t buffer[64];
};

void nolt_md5_init(nolt_md5_t *ctx);
void nolt_md5_update(nolt_md5_t *ctx, const void *data, int length);  // nothing for length <= 0
void nolt_md5_final(nolt_md5_t *ctx, uint8_t out[16]);
