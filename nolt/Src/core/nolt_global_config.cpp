// Global configuration (nolt_global_setconfig / nolt_global_getconfig).
#include <string.h>

#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"

namespace {

// Reads and writes library-wide settings by numeric id, answering 0 or -1. Both entry points
// reject a null value or a length that is not positive, take the configuration lock and choose the
// handler by id, which then requires an exact length. Neither needs the library to be running;
// replacing the allocator even needs it stopped, while reading the P2P flag needs it initialised.
constexpr unsigned kTlogAttrSize = sizeof(nolt_tlog_attr_t);
constexpr unsigned kHooksSize = sizeof(nolt_alloc_hooks_t);
constexpr int kMinMss = 100;
constexpr int kMaxMss = 1452;
constexpr int kDefaultMss = 1316;

// Callers prove they use the same record layout by passing its size, so a changed structure would
// make existing callers fail the length checks. This stops such a change at build time.
static_assert(kTlogAttrSize == 88 && kHooksSize == 96, "configuration records keep their sizes");

int unknown(int id) {
    NOLT_LOG_AS(NOLT_LOG_WARN, "nolt_united_global_config", " unknown cfgname:%d\n", id);
    return -1;
}

int setAllocator(const void *value, int len) {
    if (static_cast<unsigned>(len) != kHooksSize) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_global_config", " arg invalid, len[%d] need to be[%u] \n", len, kHooksSize);
        return -1;
    }
    // Blocks of a running library would be freed through another allocator:
    // the table changes only while the library is stopped.
    if (nolt_united_ready() || nolt_alloc_set_hooks(static_cast<const nolt_alloc_hooks_t *>(value)) != 0) {
        NOLT_LOG_AS(NOLT_LOG_WARN, "nolt_united_global_config", nolt_profile()->text_alloc_config_refused, value,
                    len, kHooksSize);
        return -1;
    }
    return 0;
}

int setMss(const void *value, int len) {
    if (len != 4) {
        NOLT_LOG_AS(NOLT_LOG_WARN, "nolt_united_global_config", " arg invalid, len[%d] need to be[%u] \n", len, 4u);
        return -1;
    }
    int mss;
    // Copied bytewise because the caller's pointer need not be aligned for an int.
    memcpy(&mss, value, sizeof(mss));
    // Both ends are allowed: 100 and 1452 pass, 99 and 1453 are refused. A refused value leaves
    // the current default as it was; kDefaultMss is only quoted in the message and not applied.
    if (mss < kMinMss || mss > kMaxMss) {
        NOLT_LOG_AS(NOLT_LOG_WARN, "nolt_united_global_config_mss", nolt_profile()->text_mss_out_of_range, mss,
                    kDefaultMss);
        return -1;
    }
    nolt_united.default_mss = mss;
    return 0;
}

}  // namespace

extern "C" int nolt_global_setconfig(int id, const void *value, int len) {
    if (value == nullptr || len <= 0) return -1;
    // Held until the handler returns, so two threads setting values cannot interleave.
    std::lock_guard<std::mutex> guard(nolt_united_config_lock());
    switch (id) {
    case NOLT_GLOBAL_TLOG_ATTR:
        if (static_cast<unsigned>(len) == kTlogAttrSize) return 0;  // accepted and ignored
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_global_config", " arg invalid, len[%d] need to be[%u] \n", len,
                    kTlogAttrSize);
        return -1;
    case NOLT_GLOBAL_MEMORY_ALLOC:
        return setAllocator(value, len);
    case NOLT_GLOBAL_CONFIG_MSS:
        return setMss(value, len);
    default:
        return unknown(id);
    }
}

// Only the P2P flag can be read back, and only in a profile that knows it. The MSS can be set but
// not read, so its id ends up in unknown().
extern "C" int nolt_global_getconfig(int id, void *value, int len) {
    if (value == nullptr || len <= 0) return -1;
    std::lock_guard<std::mutex> guard(nolt_united_config_lock());
    if (id == NOLT_GLOBAL_TLOG_ATTR) {
        // Nothing ever stores the attributes, so they cannot be read back.
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_united_global_config",
                    " arg invalid, len[%d] need to be[%u] g_tlog_attr is %p\n", len, kTlogAttrSize, nullptr);
        return -1;
    }
    if (id == NOLT_GLOBAL_ENABLE_P2P_0RTT && nolt_profile()->knows_p2p_0rtt_config) {
        if (!nolt_united_ready() || len != 4) return -1;
        // Loaded once, so the logged value and the one given to the caller are the same.
        int32_t flag = nolt_united.p2p_0rtt_enabled.load();
        NOLT_LOG_AS(NOLT_LOG_INFO, "nolt_united_global_config", " %s NOLT_GLOBAL_ENABLE_P2P_0RTT = %d\n",
                    "nolt_united_global_getconfig", flag);
        memcpy(value, &flag, sizeof(flag));
        return 0;
    }
    return unknown(id);
}
