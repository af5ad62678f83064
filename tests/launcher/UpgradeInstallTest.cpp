// Job 3 and the install from a packet: copy with backup, roll back on a
// failure, keep a backup that a failed restore left behind.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "QtTestApp.h"
#include "SafeCopy.h"
#include "UpgradeTestSupport.h"

namespace {

using vxtest::readFile;
using vxtest::writeFile;

// The install from the packet below base into "<base>target" ends with
// `expected` and changes nothing below base.
void expectInstallFromPacketTouchesNothing(const QString& base, UpgradeOpError expected) {
    // The snapshot covers everything below base, so the packet, a leftover backup and the target
    // must all survive the call unchanged.
    const auto before = vxtest::manifest(base);
    EXPECT_EQ(CUpgrade::installFromPacket(base, base + "target/Solution.xml"), expected);
    EXPECT_EQ(vxtest::manifest(base), before);
}

// The fixture lays out an installation with two files that a packet can replace and two that it
// must leave alone. Tests write the packet directly into the engine's packet directory, so neither
// a server nor an archiver is needed.
class UpgradeInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        vxtest::testApp();
        app_ = vxtest::scratchDir() + "/app";
        engine_.setAppDir(app_);
        writeFile(app_ + "/a.txt", "old a");
        writeFile(app_ + "/keep.txt", "not in the packet");
        writeFile(app_ + "/sub/b.txt", "old b");
        writeFile(app_ + "/sub/keep2.txt", "not in the packet either");
    }
    // The packet lies in Tmp, below the app directory itself. That is why a test comparing the
    // tree before and after an install leaves "Tmp" out of its manifests.
    QString packet() const { return engine_.packetDirPath(); }

    vxtest::MessageCapture messages_;
    QString app_;
    CUpgrade engine_;
};

// The packet replaces files at the top and in a subdirectory, brings one in a new directory and
// one that is hidden. Job 3 must copy all four and then remove Tmp.
TEST_F(UpgradeInstallTest, ReplacesAndCreatesFilesLeavesOthersAndRemovesTmp) {
    writeFile(packet() + "/a.txt", "new a");
    writeFile(packet() + "/sub/b.txt", "new b");
    writeFile(packet() + "/sub/new/c.txt", "new c");
    writeFile(packet() + "/.hidden", "new hidden");
    const vxtest::JobOutcome outcome = vxtest::runJob(engine_, 3);
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.result, UpgradeSuccess);
    EXPECT_EQ(readFile(app_ + "/a.txt"), "new a");
    EXPECT_EQ(readFile(app_ + "/sub/b.txt"), "new b");
    EXPECT_EQ(readFile(app_ + "/sub/new/c.txt"), "new c");
    EXPECT_EQ(readFile(app_ + "/.hidden"), "new hidden");
    EXPECT_EQ(readFile(app_ + "/keep.txt"), "not in the packet");
    EXPECT_EQ(readFile(app_ + "/sub/keep2.txt"), "not in the packet either");
    EXPECT_FALSE(QDir(engine_.tmpDirPath()).exists());
}

TEST_F(UpgradeInstallTest, FailureMidWalkRollsTheTreeBackExactly) {
    // Where the packet brings a file "sub/z", the installation has a
    // non-empty directory: the copy stops there.
    writeFile(app_ + "/sub/z/inner.txt", "in the way");
    // The packet also brings files around the blocked one, some replacing old files and some in
    // new directories. The rollback therefore has to restore content and remove what was created.
    writeFile(app_ + "/sub/y.txt", "old y");
    for (const char* name : {"a.txt", "sub/b.txt", "sub/y.txt", "sub/new/c.txt", "n1/n2/d.txt", "e.txt", "sub/z",
                             "sub/f.txt", "sub/new2/g.txt"})
        writeFile(packet() + "/" + name, QByteArray("packet ") + name);
    const auto before = vxtest::manifest(app_, "Tmp");

    EXPECT_EQ(engine_.installUpgrade(), UpgradeWriteOrInstallFailed);
    EXPECT_TRUE(messages_.contains("copyDir failed"));
    // Equal manifests require that new directories such as "n1/n2" are gone again, not only that
    // old files are back.
    EXPECT_EQ(vxtest::manifest(app_, "Tmp"), before);
    EXPECT_FALSE(QDir(engine_.tmpDirPath()).exists()) << "the restore succeeded";
}

TEST_F(UpgradeInstallTest, RestoreSkipsABadEntryAndRestoresTheRest) {
    const QString backup = vxtest::scratchDir() + "/backup";
    writeFile(backup + "/a.txt", "saved a");
    writeFile(backup + "/sub/d.txt", "saved d");
    writeFile(backup + "/sub/c.txt", "saved c");
    writeFile(backup + "/z.txt", "saved z");
    // A non-empty directory cannot be deleted as a file, so this one entry cannot be restored.
    writeFile(app_ + "/sub/d.txt/blocker", "a directory where the file must go");
    // Mode 2 restores without a backup record, hence the null pointer. It carries on past the bad
    // entry but still returns false, so the caller learns that the restore is incomplete.
    EXPECT_FALSE(copyDirSafety(backup, app_, 2, nullptr));
    EXPECT_EQ(readFile(app_ + "/a.txt"), "saved a");
    EXPECT_EQ(readFile(app_ + "/sub/c.txt"), "saved c");
    EXPECT_EQ(readFile(app_ + "/z.txt"), "saved z");
    EXPECT_TRUE(QFile::exists(app_ + "/sub/d.txt/blocker"));
    EXPECT_TRUE(messages_.contains("delete file " + app_ + "/sub/d.txtfailed!"));
}

TEST_F(UpgradeInstallTest, CopyWithBackupNeedsItsRecord) {
    writeFile(packet() + "/a.txt", "new a");
    // Mode 1 saves the files it replaces, so it refuses both a null record and one without a
    // backup directory before it touches any file.
    EXPECT_FALSE(copyDirSafety(packet(), app_, 1, nullptr));
    CopyDirParam empty;
    EXPECT_FALSE(copyDirSafety(packet(), app_, 1, &empty));
    EXPECT_TRUE(messages_.contains("copy safety need pCopyDirParam and pCopyDirParam->strBackupDir can't be empty"));
    EXPECT_FALSE(copyDirSafety(app_ + "/absent", app_, 2, nullptr));
    EXPECT_TRUE(messages_.contains("srcDir is Empty"));
    EXPECT_EQ(readFile(app_ + "/a.txt"), "old a");
}

TEST_F(UpgradeInstallTest, LeftoverBackupStopsJobsTwoAndThreeAndStaysIntact) {
    // A file in the backup directory stands for an earlier restore that failed. It may be the last
    // copy of the old file, so neither job may clear or overwrite it.
    writeFile(engine_.backupDirPath() + "/a.txt", "only copy of the old a");
    writeFile(packet() + "/a.txt", "new a");
    const auto before = vxtest::manifest(app_);
    const QString warning = "backup of a failed restore kept in " + engine_.backupDirPath();

    ModuleVersion module;
    module.id = "m";
    module.url = "http://127.0.0.1:9/files/m.7z";
    engine_.setDownloadModules({module});
    const vxtest::JobOutcome download = vxtest::runJob(engine_, 2);
    // This code, not the one for a failed download, shows that the job stops at the backup before
    // it tries the URL.
    EXPECT_EQ(download.result, UpgradeCheckFailed);
    EXPECT_EQ(engine_.installUpgrade(), UpgradeWriteOrInstallFailed);
    // One warning comes from the download and one from the install.
    EXPECT_EQ(messages_.texts().count(warning), 2);
    EXPECT_EQ(vxtest::manifest(app_), before);

    // The same for the install from a packet below a base directory.
    const QString base = vxtest::scratchDir() + "/";
    writeFile(base + "Tmp/Packet/Solution.xml", "<S><SolutionS/></S>");
    writeFile(base + "Tmp/Backup/x.txt", "only copy");
    writeFile(base + "target/Solution.xml", "<S><SolutionS/></S>");
    expectInstallFromPacketTouchesNothing(base, UpgradeWriteOrInstallFailed);
}

TEST_F(UpgradeInstallTest, InstallFromPacket) {
    const QString base = vxtest::scratchDir() + "/";
    writeFile(base + "target/Solution.xml", "<S><SolutionS/></S>");
    writeFile(base + "target/old.txt", "old");
    writeFile(base + "Tmp/Packet/other.txt", "packet");

    // Without the solution file in the packet nothing is touched.
    expectInstallFromPacketTouchesNothing(base, UpgradeNothingToDo);

    // Once the packet holds the solution file, the same call installs everything in it, the
    // solution file included, and leaves other files in the target alone.
    writeFile(base + "Tmp/Packet/Solution.xml", "<S><SolutionS><M id=\"a\"/></SolutionS></S>");
    writeFile(base + "Tmp/Packet/mod/new.txt", "new");
    EXPECT_EQ(CUpgrade::installFromPacket(base, base + "target/Solution.xml"), UpgradeSuccess);
    EXPECT_EQ(readFile(base + "target/Solution.xml"), "<S><SolutionS><M id=\"a\"/></SolutionS></S>");
    EXPECT_EQ(readFile(base + "target/mod/new.txt"), "new");
    EXPECT_EQ(readFile(base + "target/old.txt"), "old");
    EXPECT_FALSE(QDir(base + "Tmp").exists());

    // A failed copy is rolled back and the temporary directory goes.
    writeFile(base + "Tmp/Packet/Solution.xml", "newer");
    writeFile(base + "Tmp/Packet/mod/new.txt", "newer");
    // The packet has a file where the target has a non-empty directory, so the copy cannot
    // complete.
    writeFile(base + "Tmp/Packet/blocked", "file");
    writeFile(base + "target/blocked/inner", "a directory in the way");
    // Taken after the obstacle is in place, so the rollback must keep that directory as well as
    // the files installed before.
    const auto installed = vxtest::manifest(base + "target");
    EXPECT_EQ(CUpgrade::installFromPacket(base, base + "target/Solution.xml"), UpgradeWriteOrInstallFailed);
    EXPECT_EQ(vxtest::manifest(base + "target"), installed);
    EXPECT_FALSE(QDir(base + "Tmp").exists());
}

}  // namespace
