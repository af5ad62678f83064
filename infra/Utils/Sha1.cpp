/*
 * Computes SHA-1 incrementally: input is cut into 64-byte blocks, each folded into five 32-bit
 * state words, and a partial block waits in the context between calls. update feeds absorb, which
 * runs transform on full blocks; final has finish pad the message through the same absorb and
 * stores the digest in the context. The finished flag lets a repeated final return the same bytes
 * and makes the next non-empty update start a new digest.
 */
#include "Utils/Sha1.h"

#include "Infra3/PrintLog.h"

#include <cstdint>
#include <cstring>

namespace Vornex {
namespace Utils {

struct Sha1Context {
    uint64_t bitCount;
    uint32_t state[5];
    // Below 64 whenever absorb returns, because a full buffer is hashed and emptied at once.
    uint32_t fill;  // bytes waiting in buffer
    unsigned char buffer[64];
    unsigned char digest[20];
    unsigned char finished;
};

namespace {

inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void transform(uint32_t state[5], const unsigned char block[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        // Words are assembled big-endian whatever the host's byte order: bytes 01 02 03 04 give
        // 0x01020304.
        w[i] = uint32_t(block[i * 4]) << 24 | uint32_t(block[i * 4 + 1]) << 16 |
               uint32_t(block[i * 4 + 2]) << 8 | uint32_t(block[i * 4 + 3]);
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // One step: the round function f and constant k of the step's round.
    auto step = [&](uint32_t f, uint32_t k, uint32_t word) {
        const uint32_t next = rotl(a, 5) + f + e + k + word;
        e = d;
        d = c;
        // The shifts run from e back to a, so each variable is read before it is overwritten; c
        // needs the old b.
        c = rotl(b, 30);
        b = a;
        a = next;
    };
    for (int i = 0; i < 20; ++i) step((b & c) | (~b & d), 0x5a827999u, w[i]);
    for (int i = 20; i < 40; ++i) step(b ^ c ^ d, 0x6ed9eba1u, w[i]);
    for (int i = 40; i < 60; ++i) step((b & c) | (b & d) | (c & d), 0x8f1bbcdcu, w[i]);
    for (int i = 60; i < 80; ++i) step(b ^ c ^ d, 0xca62c1d6u, w[i]);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void restart(Sha1Context* ctx) {
    // Also clears fill, bitCount and finished, so a reused context carries nothing over.
    std::memset(ctx, 0, sizeof *ctx);
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xefcdab89u;
    ctx->state[2] = 0x98badcfeu;
    ctx->state[3] = 0x10325476u;
    ctx->state[4] = 0xc3d2e1f0u;
}

void absorb(Sha1Context* ctx, const unsigned char* in, size_t len) {
    ctx->bitCount += uint64_t(len) << 3;
    while (len > 0) {
        // Whole blocks are hashed straight from the input only while nothing is buffered;
        // otherwise the buffer is topped up first, which keeps the bytes in order.
        if (ctx->fill == 0 && len >= 64) {
            transform(ctx->state, in);
            in += 64;
            len -= 64;
            continue;
        }
        size_t take = 64 - ctx->fill;
        if (take > len) take = len;
        std::memcpy(ctx->buffer + ctx->fill, in, take);
        ctx->fill += uint32_t(take);
        in += take;
        len -= take;
        if (ctx->fill == 64) {
            transform(ctx->state, ctx->buffer);
            ctx->fill = 0;
        }
    }
}

void finish(Sha1Context* ctx) {
    // Read before padding, because absorb counts the padding bytes too.
    const uint64_t bits = ctx->bitCount;
    unsigned char lengthBytes[8];
    for (int i = 0; i < 8; ++i) lengthBytes[i] = (unsigned char)(bits >> (56 - 8 * i));
    // Pad with 0x80 and zeros to 56 bytes modulo 64, then the big-endian bit length.
    static const unsigned char padding[64] = {0x80};
    // With fill 3, 53 bytes reach 56. With fill 60 the length no longer fits, so 60 bytes go in: 4
    // complete this block and 56 start the next.
    absorb(ctx, padding, ctx->fill < 56 ? 56 - ctx->fill : 120 - ctx->fill);
    absorb(ctx, lengthBytes, 8);
    for (int i = 0; i < 20; ++i) ctx->digest[i] = (unsigned char)(ctx->state[i / 4] >> (24 - 8 * (i % 4)));
}

} // namespace

CSha1::CSha1() : m_ctx(new Sha1Context) { restart(m_ctx); }

CSha1::~CSha1() { delete m_ctx; }

void CSha1::update(const void* data, size_t len) {
    if (data == nullptr || len == 0) return;
    if (m_ctx->finished) restart(m_ctx);
    absorb(m_ctx, static_cast<const unsigned char*>(data), len);
}

void CSha1::final(unsigned char* out, size_t len) {
    if (out == nullptr) {
        INFRA_LOG_ERROR("hash is NULL!\n");
        return;
    }
    if (len < kDigestSize) {
        INFRA_LOG_ERROR("len:%u is invalid!\n", unsigned(len));
        return;
    }
    if (!m_ctx->finished) {
        finish(m_ctx);
        m_ctx->finished = 1;
    }
    std::memcpy(out, m_ctx->digest, kDigestSize);
}

} // namespace Utils
} // namespace Vornex
