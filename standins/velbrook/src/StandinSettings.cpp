#include "velbrook/StandinSettings.h"

#include <QtGlobal>

namespace velbrook {
namespace {

int readInt(const char* name, int fallback) {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

}  // namespace

const StandinSettings& standinSettings() {
    static const StandinSettings settings = [] {
        StandinSettings s;
        s.rpcInitResult = readInt("VELBROOK_RPC_INIT_RESULT", 0);
        s.moduleInitResult = readInt("VELBROOK_MODULE_INIT_RESULT", 0);
        s.quitAfterMs = readInt("VELBROOK_QUIT_AFTER_MS", -1);
        return s;
    }();
    return settings;
}

}  // namespace velbrook
