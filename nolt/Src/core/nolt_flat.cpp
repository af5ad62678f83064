// The flat interface: start and stop, error texts, random numbers, debug.
#include <string.h>

#include "common/linux/nolt_log.h"
#include "core/nolt_flat_gate.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"

namespace {

// Codes are stored positive; nolt_strerror drops the sign before it compares.
struct ErrorText {
    int code;
    const char *text;
};

const ErrorText kErrorTexts[] = {
    {1001, "NOLT 1001: resource uninitialized"},
    {1002, "NOLT 1002: interface not implemented"},
    {1003, "NOLT 1003: invalid param passed"},
    {1004, "NOLT 1004: internal error"},
    {2001, "NOLT 2001: link error st = init"},
    {2002, "NOLT 2002: link error st = opened"},
    {2003, "NOLT 2003: link error st = listening"},
    {2004, "NOLT 2004: link error st = onnecting"},
    {2005, "NOLT 2005: link error st = connected"},
    {2006, "NOLT 2006: link error st = broken"},
    {2007, "NOLT 2007: link error st = closing"},
    {2008, "NOLT 2008: link error st = closed"},
    {2009, "NOLT 2009: link error st = nonexist"},
    {2010, "NOLT 2010: conn not found"},
    {2011, "NOLT 2011: conn already exists"},
    {2012, "NOLT 2012: conn handshake timeout"},
    {2013, "NOLT 2013: conn accept not ready"},
    {3001, "NOLT 3001: epoll id invalid"},
    {3002, "NOLT 3002: epoll invalid event type"},
    {3003, "NOLT 3003: epoll invalid event size"},
    {3004, "NOLT 3004: epoll obj invalid"},
    {3005, "NOLT 3005: epoll repeat operation"},
    {5000, "NOLT 5000: socket invalid"},
    {5001, "NOLT 5001: socket invalid type"},
    {5002, "NOLT 5002: socket invalid address"},
    {5003, "NOLT 5003: network is unreachable"},
};

}  // namespace

extern "C" {

// Starts are counted: only the first one starts the library, and later ones return 0 without using
// their config. The config lock is held throughout, so a second caller returns only after the
// first start has finished or failed.
int nolt_initialization(nolt_init_config_t *config) {
    if (config == nullptr) return -NOLT_ERR_INVALID_PARAM;
    std::lock_guard<std::mutex> guard(nolt_united_config_lock());
    int count = ++nolt_united.init_count;
    if (count > 1) {
        NOLT_LOG_AS(NOLT_LOG_WARN, "nolt_united_initialization", " nolt resource has already been initialized, cnt:%d.\n",
                    count);
        return 0;
    }
    if (nolt_united_start(config) != 0) {
        // Takes the count back, so that the next call is again a first start and not taken for a
        // repeated one.
        --nolt_united.init_count;
        return -1;
    }
    memset(nolt_united.block, 0, sizeof(nolt_united.block));
    nolt_console_register_cmd();
    if (nolt_profile()->has_zero_rtt) nolt_united.p2p_0rtt_enabled = 1;
    return 0;
}

// Undoes one start. After two starts the first call leaves the count at 1 and returns 0 with the
// library running; the second reaches 0 and stops it.
int nolt_deinitialization(void) {
    std::lock_guard<std::mutex> guard(nolt_united_config_lock());
    // Both builds refuse a stop without a start (the count never goes below 0).
    if (nolt_united.init_count.load() <= 0) return -NOLT_ERR_UNINITIALIZED;
    int count = --nolt_united.init_count;
    NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_deinitialization", " nolt deinitialization, cnt:%d\n", count);
    if (count >= 1) return 0;
    // The commands go before the state is stopped, the reverse of the order at start.
    nolt_console_unregister_cmd();
    nolt_united_stop();
    return 0;
}

// Only sets a flag; no debug work is done in this call.
void nolt_user_debug_interface(void) { nolt_united.debug_once = 1; }

// Takes either sign: 3001 and -3001 give the same text. The result is a constant string that the
// caller must not free; codes outside the table, 0 included, give the unknown text.
const char *nolt_strerror(int code) {
    // Wide enough for the absolute value of INT_MIN.
    const long long absolute = code < 0 ? -static_cast<long long>(code) : code;
    for (const ErrorText &e : kErrorTexts) {
        if (e.code == absolute) return e.text;
    }
    return "NOLT unknown error";
}

unsigned int nolt_random(unsigned int lo, unsigned int hi) {
    if (nolt_profile()->random_tests_init && !nolt_united_ready()) {
        // The error comes back through the unsigned result: -1001 reads as 4294966295, whatever lo
        // and hi are.
        return static_cast<unsigned int>(-NOLT_ERR_UNINITIALIZED);
    }
    uint32_t r = nolt_united_random_u32();
    // Both bounds are included. For lo 5 and hi 9 the span is 5, and r = 13 gives 5 + 13 % 5 = 8.
    uint32_t span = hi - lo + 1;
    // A span of 2^32 wraps to 0: every 32-bit value is in range.
    return span == 0 ? lo + r : lo + r % span;
}

// Accepts the pointer and ignores it; the call has no effect.
void nolt_attach_tlog(void *) {}

}  // extern "C"
