/*
 * Computes MD5 digests of data that arrives in pieces of any length. update() passes bytes to
 * absorb(), which runs transform() on each full 64-byte block and keeps the rest in the context's
 * buffer; hex() pads and closes the message once, then prints the stored digest. The finished flag
 * links the two: after hex(), the next non-empty update() starts a new message.
 */
#include "Utils/Md5.h"

#include "Infra3/PrintLog.h"

#include <cstdint>
#include <cstring>

namespace Vornex {
namespace Utils {

struct Md5Context {
    uint32_t state[4];
    uint32_t count[2];  // message length in bits, low word first
    // Holds the tail not yet transformed, fewer than 64 bytes between calls; its length is not
    // stored but derived from count.
    unsigned char buffer[64];
    unsigned char digest[16];
    unsigned char finished;
};

namespace {

const uint32_t kInitialState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Sine table: kSine[i] = floor(|sin(i + 1)| * 2^32).
const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Left-rotation amounts: four per round, repeated over the round's 16 steps.
const unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must be 1 to 31, since a shift by 32 is undefined; the table's amounts run from 4 to 23.
inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        // Assembles little-endian words byte by byte, so neither the host's byte order nor the
        // block's alignment matters.
        x[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 |
               uint32_t(block[i * 4 + 2]) << 16 | uint32_t(block[i * 4 + 3]) << 24;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Step i of a round: f is the round function, g the message word.
    auto step = [&](int i, uint32_t f, int g) {
        // Uses the old a and b, so it is computed before the four variables rotate.
        const uint32_t next = b + rotl(a + f + kSine[i] + x[g], kShift[i / 16][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    };
    // Each round reads all 16 message words once in its own order; the second starts at (5 * 16 +
    // 1) % 16 = 1, then takes 6 and 11.
    for (int i = 0; i < 16; ++i) step(i, (b & c) | (~b & d), i);
    for (int i = 16; i < 32; ++i) step(i, (b & d) | (c & ~d), (5 * i + 1) % 16);
    for (int i = 32; i < 48; ++i) step(i, b ^ c ^ d, (3 * i + 5) % 16);
    for (int i = 48; i < 64; ++i) step(i, c ^ (b | ~d), (7 * i) % 16);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void restart(Md5Context* ctx) {
    ctx->finished = 0;
    // A zero count also marks the buffer as empty, so its old bytes need no clearing here.
    ctx->count[0] = ctx->count[1] = 0;
    std::memcpy(ctx->state, kInitialState, sizeof ctx->state);
    std::memset(ctx->digest, 0, sizeof ctx->digest);
}

void absorb(Md5Context* ctx, const unsigned char* in, size_t len) {
    size_t used = (ctx->count[0] >> 3) & 0x3f;
    // The bit count is 64 bits wide over the two words, whatever the length.
    const uint64_t bits = (uint64_t(ctx->count[1]) << 32 | ctx->count[0]) + (uint64_t(len) << 3);
    ctx->count[0] = uint32_t(bits);
    ctx->count[1] = uint32_t(bits >> 32);

    size_t offset = 0;
    // Completes the buffered block first, then transforms whole blocks straight from the input.
    // With 60 bytes held and 100 new ones, 4 fill the buffer, 64 are transformed in place and 32
    // are kept.
    if (used + len >= 64) {
        offset = 64 - used;
        std::memcpy(ctx->buffer + used, in, offset);
        transform(ctx->state, ctx->buffer);
        for (; offset + 64 <= len; offset += 64) transform(ctx->state, in + offset);
        used = 0;
    }
    std::memcpy(ctx->buffer + used, in + offset, len - offset);
}

void finish(Md5Context* ctx) {
    unsigned char lengthBytes[8];
    // Must come before the padding, because absorb() adds the padding to count as well.
    for (int i = 0; i < 8; ++i) lengthBytes[i] = (unsigned char)(ctx->count[i / 4] >> (8 * (i % 4)));
    // Pad with 0x80 and zeros to 56 bytes modulo 64, then the bit length.
    static const unsigned char padding[64] = {0x80};
    const size_t used = (ctx->count[0] >> 3) & 0x3f;
    // Leaves exactly 8 bytes of the last block for the length: 3 used bytes take 53 of padding,
    // while 60 take 60 and spill into another block.
    absorb(ctx, padding, used < 56 ? 56 - used : 120 - used);
    absorb(ctx, lengthBytes, 8);
    for (int i = 0; i < 16; ++i) ctx->digest[i] = (unsigned char)(ctx->state[i / 4] >> (8 * (i % 4)));
    // Wipes what derives from the message; the digest stays, so hex() can be repeated.
    std::memset(ctx->state, 0, sizeof ctx->state);
    std::memset(ctx->count, 0, sizeof ctx->count);
    std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

} // namespace

CMd5::CMd5() : m_ctx(new Md5Context) {
    std::memset(m_ctx, 0, sizeof *m_ctx);
    restart(m_ctx);
}

CMd5::~CMd5() { delete m_ctx; }

void CMd5::init() { restart(m_ctx); }

void CMd5::update(const void* data, size_t len) {
    // Returns before the finished test, so an empty update after hex() keeps the digest instead of
    // starting over.
    if (data == nullptr || len == 0) return;
    if (m_ctx->finished) restart(m_ctx);
    absorb(m_ctx, static_cast<const unsigned char*>(data), len);
}

void CMd5::hex(char* out) {
    if (out == nullptr) {
        INFRA_LOG_ERROR("hash is NULL\n");
        return;
    }
    if (!m_ctx->finished) {
        finish(m_ctx);
        m_ctx->finished = 1;
    }
    static const char digits[] = "0123456789abcdef";
    // Writes exactly 32 characters and no NUL; the caller provides the room and any terminator.
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = digits[m_ctx->digest[i] >> 4];
        out[2 * i + 1] = digits[m_ctx->digest[i] & 0x0f];
    }
}

} // namespace Utils
} // namespace Vornex
