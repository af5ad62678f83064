/*
 * Supplies random bytes by asking the kernel on each request. nolt_get_random reports failure as
 * -1, and nolt_random_u32 then turns to nolt_random_fallback, so it returns a number either way.
 * The nolt_random_t record is allocated and freed here, but no request reads it.
 */
#include "common/generic/nolt_random.h"

#include <errno.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_profile.h"

namespace {

constexpr int kBufferSize = 4096;
std::atomic<bool> g_forceFailure{false};

// getrandom may deliver fewer bytes than asked, so the loop continues from done: after 100 of 256
// bytes it asks for the remaining 156. A length of 0 succeeds without a call.
bool kernelRandom(void *buf, size_t len) {
    auto *out = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < len) {
        ssize_t got = getrandom(out + done, len - done, 0);
        if (got < 0) {
            // A signal interrupted the call before it delivered anything, so the same request is
            // repeated.
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

void nolt_random_force_failure(bool fail) { g_forceFailure = fail; }

nolt_random_t *nolt_random_generator_init(void) {
    auto *source = nolt_calloc_one<nolt_random_t>();
    if (source == nullptr) return nullptr;
    source->buffer = static_cast<uint8_t *>(nolt_calloc(1, kBufferSize));
    if (source->buffer == nullptr) {
        nolt_free(source);
        return nullptr;
    }
    source->capacity = kBufferSize;
    return source;
}

void nolt_random_free(nolt_random_t *source) {
    if (source == nullptr) return;
    nolt_free(source->buffer);
    nolt_free(source);
}

int nolt_get_random(nolt_random_t *, void *buf, size_t len) {
    if (buf == nullptr) return -1;
    // The switch is tested first, so a forced failure leaves buf untouched; after a kernel failure
    // buf may be partly filled and must not be used.
    if (g_forceFailure || !kernelRandom(buf, len)) {
        if (nolt_profile()->logs_random_failure) {
            NOLT_LOG(NOLT_LOG_ERROR, " --- internal_strerror_assert --- %s %s \n", "nolt_get_random", "result");
        }
        return -1;
    }
    return 0;
}

uint64_t nolt_random_fallback(void) {
    const uint64_t kMultiplier = 0x9E3779B1u;
    // The process id is moved to the upper 32 bits, id 5 becoming 0x500000000, before the other
    // two values are XORed in.
    uint64_t value = (static_cast<uint64_t>(getpid()) << 32) ^ (static_cast<uint64_t>(clock()) * kMultiplier) ^
                     nolt_now_us();
    NOLT_LOG(NOLT_LOG_WARN, " nolt_random_fallback use local %llu\n", static_cast<unsigned long long>(value));
    return value;
}

uint32_t nolt_random_u32(nolt_random_t *source) {
    uint32_t r = 0;
    if (nolt_get_random(source, &r, sizeof(r)) != 0) r = static_cast<uint32_t>(nolt_random_fallback());
    return r;
}
