// The XML files of the upgrade engine (a packet brings its own solution
// file): any document is read as a solution file and as a server cluster
// file; every module read, written into a fresh document, reads back the same.
#include <QByteArray>
#include <QtGlobal>

#include <cstdint>

#include "FuzzSupport.h"
#include "ServerCluster.h"
#include "SolutionInfo.h"

namespace {

void dropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

void writeAndReadBack(const ModuleVersion& module) {
    DAVUD::ZrDomNodeResolve root;
    VX_FUZZ_CHECK(root.CreateRootNode(QStringLiteral("Solution")));
    DAVUD::ZrDomNodeResolve solutions = root.CreateChildNode(QStringLiteral("SolutionS"));
    VX_FUZZ_CHECK(CUpgrade::updateModuleVersionToSolution(solutions, module));
    QVector<ModuleVersion> back;
    VX_FUZZ_CHECK(readModuleVersions(root, back) && back.size() == 1);
    VX_FUZZ_CHECK(back[0].id == module.id && back[0].version == module.version);
    VX_FUZZ_CHECK(back[0].releaseDate == module.releaseDate && back[0].state == module.state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool setUp = (qInstallMessageHandler(dropMessage),
                         qputenv("KESTRUN_AES_KEY", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
                         true);
    (void)setUp;
    DAVUD::ZrDomNodeResolve root;
    if (!root.LoadXMLData(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)))) return 0;

    QVector<ModuleVersion> modules;
    readModuleVersions(root, modules);
    for (const ModuleVersion& module : modules) {
        VX_FUZZ_CHECK(!module.id.isEmpty() && module.state >= 0 && module.state <= 3);
        writeAndReadBack(module);
    }

    ServerClusterInfo cluster;
    if (readServerClusterRoot(root, QStringLiteral("fuzz.xml"), &cluster)) {
        VX_FUZZ_CHECK(cluster.currIndex >= 0 && cluster.currIndex < cluster.servers.size());
    }
    return 0;
}
