#include "Infra3/TouLog.h"

#include "Infra3/ExitReleased.h"
#include "Infra3/Mutex.h"
#include "Infra3/PrintLog.h"
#include "platform/log_text.h"

#include <atomic>
#include <cstdio>

namespace Vornex {
namespace Infra {

namespace {

std::atomic<int> g_touThreshold{5};

struct CallbackSlot {
    CMutex lock;
    TouLogCallback callback;
};

// Built at load (initTouLogCallback) and released at exit or unload; after
// that, messages go to the Infra logger.
TExitReleased<CallbackSlot> g_callbackSlot;

}  // namespace

int setTouLogLevel(int level) {
    g_touThreshold.store(level);
    return level;
}

int getTouLogLevel() { return g_touThreshold.load(); }

void initTouLogCallback() {
    CallbackSlot* slot = g_callbackSlot.get();
    if (slot == nullptr) return;
    CMutexGuard guard(slot->lock);
    Utils::initPlainDelegate(slot->callback, nullptr);
}

void prepareTouLog() { g_callbackSlot.get(); }

int setTouLogCallback(const TouLogCallback& callback) {
    CallbackSlot* slot = g_callbackSlot.get();
    if (slot == nullptr) return -1;
    CMutexGuard guard(slot->lock);
    if (callback.empty() || callback == slot->callback) return -1;
    slot->callback = callback;
    return 0;
}

const char* touLogFileName(const char* path) {
    if (path == nullptr) return "";
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '\\' || *p == '/') name = p + 1;
    return name;
}

int touLog(const char* module, const char* version, const char* file, int line, const char* function,
           int level, const char* fmt, ...) {
    if (level > g_touThreshold.load()) return 0;
    if (fmt == nullptr) fmt = "";
    char message[512] = {0};
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(message, sizeof(message), fmt, args);
    va_end(args);
    // What a peer sent stays on the message's one line, for the callback too.
    char text[512] = {0};
    if (n > 0)
        vxplat::escapeLogText(message, static_cast<size_t>(n) < sizeof(message) ? static_cast<size_t>(n) : sizeof(message) - 1,
                              text, sizeof(text));

    TouLogCallback callback;
    if (CallbackSlot* slot = g_callbackSlot.get()) {
        CMutexGuard guard(slot->lock);
        callback = slot->callback;
    }
    if (!callback.empty()) {
        callback(module, version, file, line, level, text);
    } else {
        const int infraLevel = (level >= 1 && level <= 5) ? level + 1 : logLevelTrace;
        // The text is already formatted: a '%' in it is printed as it is.
        logPrint(infraLevel, module, touLogFileName(file), function, line, version, "%s", text);
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace Infra
}  // namespace Vornex
