#include "velbrook/StandinSettings.h"

#include <QtGlobal>

#include "velbrook/ServiceLog.h"

namespace velbrook {
namespace {

// The value of a whole-number setting; one that is set but is not a whole
// number is refused with a warning naming it, and the fallback holds.
int readInt(const char* name, int fallback) {
    if (!qEnvironmentVariableIsSet(name)) return fallback;
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    if (ok) return value;
    QString shown = qEnvironmentVariable(name);
    if (shown.size() > 60) shown = shown.left(60) + QStringLiteral("...");
    processLog().write(QStringLiteral("warning: %1=\"%2\" is not a whole number; the setting is ignored")
                           .arg(QString::fromLatin1(name), shown));
    return fallback;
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
