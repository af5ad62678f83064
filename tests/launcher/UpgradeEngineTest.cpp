// The upgrade engine object: its directories and limits, and signals that
// carry their module lists to receivers on other threads.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

#include <thread>

#include "QtTestApp.h"
#include "Upgrade.h"

namespace {

// A new engine takes the directory of the running program as its app directory, so the application
// object must exist first. The other paths are fixed places below it.
TEST(UpgradeEngineTest, DirectoriesAndLimitsAfterConstructionAndNewTmpDir) {
    vxtest::testApp();
    CUpgrade engine;
    const QString app = QCoreApplication::applicationDirPath();
    EXPECT_EQ(engine.appDirPath(), app);
    EXPECT_EQ(engine.tmpDirPath(), app + "/Tmp");
    EXPECT_EQ(engine.packetDirPath(), app + "/Tmp/Packet");
    EXPECT_EQ(engine.backupDirPath(), app + "/Tmp/Backup");
    EXPECT_EQ(engine.clusterConfigPath(), app + "/Conf/System/UpgradeServerCluster.xml");
    EXPECT_EQ(engine.sevenZipProgramPath(), app + "/7z.exe");
    EXPECT_EQ(engine.currentMode(), 0);
    EXPECT_EQ(engine.timeOuts().requestTimeoutMs, 20000);
    EXPECT_EQ(engine.timeOuts().lowSpeedBytesPerSecond, 512);
    EXPECT_EQ(engine.timeOuts().lowSpeedSeconds, 20);

    // Moving Tmp takes the packet and backup directories along, while the cluster configuration
    // stays below the app directory.
    engine.setTmpDir("/data/elsewhere");
    EXPECT_EQ(engine.packetDirPath(), "/data/elsewhere/Packet");
    EXPECT_EQ(engine.backupDirPath(), "/data/elsewhere/Backup");
    EXPECT_EQ(engine.clusterConfigPath(), app + "/Conf/System/UpgradeServerCluster.xml");
}

// The emitting thread differs from the receiver's, so Qt queues each signal and copies its
// arguments. That works only if Qt knows the argument types, the error code and the module lists
// included.
TEST(UpgradeEngineTest, SignalsReachAnotherThreadWithTheirLists) {
    vxtest::testApp();
    CUpgrade engine;
    ModuleVersion installed;
    installed.id = "viewer";
    installed.version = "1.2";
    ModuleVersion offered = installed;
    offered.version = "1.3";
    offered.releaseDate = 20260101;
    offered.size = 12.5;
    offered.state = 2;

    // The start values differ from what is emitted, so a signal that never arrives cannot pass the
    // checks below.
    UpgradeOpError queryResult = UpgradeSuccess, finishResult = UpgradeSuccess;
    QVector<ModuleVersion> needUpgrade, serverModules;
    int progress = -1;
    bool finished = false;
    // Passing this object as the context makes the lambdas run on its thread, not on the
    // emitter's.
    QObject receiver;  // lives on this (the GUI) thread
    QObject::connect(&engine, &CUpgrade::signalGetUpdateModuleVersionFinish, &receiver,
                     [&](UpgradeOpError e, QVector<ModuleVersion> need, QVector<ModuleVersion> server) {
                         queryResult = e;
                         needUpgrade = need;
                         serverModules = server;
                     });
    QObject::connect(&engine, &CUpgrade::signalGetUpgradePacketStatus, &receiver,
                     [&](UpgradeOpError, bool isFinished, int percent) {
                         finished = isFinished;
                         progress = percent;
                     });
    QObject::connect(&engine, &CUpgrade::signalUpgradeFinish, &receiver,
                     [&](UpgradeOpError e) { finishResult = e; });

    std::thread emitter([&] {
        emit engine.signalGetUpdateModuleVersionFinish(UpgradeQueryOrDownloadFailed, {offered}, {installed, offered});
        emit engine.signalGetUpgradePacketStatus(UpgradeSuccess, true, 100);
        emit engine.signalUpgradeFinish(UpgradeWriteOrInstallFailed);
    });
    // The thread is finished before events are processed, so the lambdas write the locals with no
    // other thread running beside them.
    emitter.join();

    // Queued calls to one receiver arrive in the order they were emitted. The finish signal is
    // sent last, so once its result is in, the other two have been delivered. The time limit keeps
    // a lost signal from hanging the test.
    QElapsedTimer waited;
    waited.start();
    while (finishResult == UpgradeSuccess && waited.elapsed() < 10000) QCoreApplication::processEvents();

    EXPECT_EQ(queryResult, UpgradeQueryOrDownloadFailed);
    ASSERT_EQ(needUpgrade.size(), 1);
    EXPECT_EQ(needUpgrade[0].version, "1.3");
    EXPECT_EQ(needUpgrade[0].releaseDate, 20260101);
    EXPECT_EQ(needUpgrade[0].size, 12.5);
    EXPECT_EQ(needUpgrade[0].state, 2);
    ASSERT_EQ(serverModules.size(), 2);
    EXPECT_EQ(serverModules[0].version, "1.2");
    EXPECT_TRUE(finished);
    EXPECT_EQ(progress, 100);
    EXPECT_EQ(finishResult, UpgradeWriteOrInstallFailed);
}

}  // namespace
