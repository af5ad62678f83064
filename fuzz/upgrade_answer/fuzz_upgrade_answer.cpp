// The upgrade server's JSON answer: any body is read without throwing, and
// every module handed on is complete.
#include <QByteArray>
#include <QtGlobal>

#include <cstdint>

#include "FuzzSupport.h"
#include "UpgradeAnswer.h"

namespace {

void dropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (qInstallMessageHandler(dropMessage), true);
    (void)quiet;
    QVector<ModuleVersion> modules;
    parseUpgradeAnswer(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)), modules);
    for (const ModuleVersion& m : modules) {
        VX_FUZZ_CHECK(!m.id.isEmpty() && !m.url.isEmpty() && !m.iconUrl.isEmpty());
        VX_FUZZ_CHECK(m.state == 0);
    }
    return 0;
}
