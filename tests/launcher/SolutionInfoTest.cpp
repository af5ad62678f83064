// Solution-information files: reading modules, merging a packet's list into
// the installed one, and a save that cannot complete.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>

#include "QtTestApp.h"
#include "SolutionInfo.h"
#include "UpgradeTestSupport.h"
#include "davud/ZrDomNodeResolve.h"

namespace {

// The modules are inserted as finished XML, so a test can also pass elements that moduleXml()
// would not produce.
QByteArray solutionXml(const QString& modules) {
    return ("<?xml version=\"1.0\"?>\n<Solution>\n <SolutionS>\n" + modules + " </SolutionS>\n</Solution>\n").toUtf8();
}

// The name is derived from the id ("viewer" gives "viewer-name"), so a test can see where it ends
// up. `extra` is inserted as raw XML, for optional elements such as Desc and Size.
QString moduleXml(const QString& id, const QString& version, const QString& date, const QString& state,
                  const QString& extra = QString()) {
    // The multi-argument arg() replaces all places in one pass, both uses of %1 included, so a
    // percent sign in a value is not taken for another place.
    return QString("  <Module id=\"%1\" name=\"%1-name\"><Version>%2</Version><ReleaseDate>%3</ReleaseDate>"
                   "<State>%4</State>%5</Module>\n")
        .arg(id, version, date, state, extra);
}

class SolutionInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        vxtest::testApp();
        dir_ = vxtest::scratchDir();
    }
    vxtest::MessageCapture messages_;
    QString dir_;
};

TEST_F(SolutionInfoTest, ReadsFieldsAndTreatsOutOfRangeValuesAsZero) {
    vxtest::writeFile(dir_ + "/s.xml",
                      solutionXml(moduleXml("viewer", "1.2", "20250101", "2", "<Desc>Viewer</Desc><Size>12</Size>") +
                                  moduleXml("seven", "1", "x", "7", "<Size>1.5</Size>") +
                                  moduleXml("three", "", "-5", "3")));
    QVector<ModuleVersion> modules;
    ASSERT_TRUE(getModuleVersionFromSolutionInfoFile(dir_ + "/s.xml", modules));
    ASSERT_EQ(modules.size(), 3);
    EXPECT_EQ(modules[0].id, "viewer");
    // The reader puts the "name" attribute into the url field.
    EXPECT_EQ(modules[0].url, "viewer-name");
    EXPECT_EQ(modules[0].version, "1.2");
    EXPECT_EQ(modules[0].releaseDate, 20250101);
    EXPECT_EQ(modules[0].state, 2);
    EXPECT_EQ(modules[0].desc, "Viewer");
    EXPECT_EQ(modules[0].size, 12.0);
    EXPECT_EQ(modules[1].state, 0) << "state 7 is out of range";
    EXPECT_EQ(modules[1].size, 0.0) << "a size with a decimal point reads 0";
    // The date "x" is not a number and reads as 0, without failing the file.
    EXPECT_EQ(modules[1].releaseDate, 0);
    EXPECT_EQ(modules[2].state, 3);
    // A negative date is kept as it is; unlike the state, it has no range check here.
    EXPECT_EQ(modules[2].releaseDate, -5);
    EXPECT_TRUE(modules[2].desc.isEmpty());
}

TEST_F(SolutionInfoTest, ModuleWithoutIdFailsAndKeepsTheEarlierOnes) {
    // The module without an id stands between two valid ones to show that reading stops there: "a"
    // is already in the list and "c" is never added.
    vxtest::writeFile(dir_ + "/s.xml", solutionXml(moduleXml("a", "1", "1", "1") + "  <Module name=\"nameless\"/>\n" +
                                                   moduleXml("c", "1", "1", "1")));
    QVector<ModuleVersion> modules;
    EXPECT_FALSE(getModuleVersionFromSolutionInfoFile(dir_ + "/s.xml", modules));
    ASSERT_EQ(modules.size(), 1);
    EXPECT_EQ(modules[0].id, "a");
    EXPECT_TRUE(messages_.contains("get Modul eVersion from file failed"));

    // The list still holds "a" from above, so for the next two files just the return value and the
    // warning are checked.
    EXPECT_FALSE(getModuleVersionFromSolutionInfoFile(dir_ + "/missing.xml", modules));
    EXPECT_TRUE(messages_.contains("load file " + dir_ + "/missing.xml failed!"));
    vxtest::writeFile(dir_ + "/empty.xml", "<Solution/>");
    EXPECT_FALSE(getModuleVersionFromSolutionInfoFile(dir_ + "/empty.xml", modules));
    EXPECT_TRUE(messages_.contains("get node SolutionS from file failed"));
}

TEST_F(SolutionInfoTest, MergeUpdatesInstalledModulesAndAppendsNewOnes) {
    const QString installed = dir_ + "/app/Solution.xml";
    // One module for each situation: "idle" has state 0 and is in the packet, "busy" has another
    // state and is in the packet, and "same" is not in the packet at all.
    vxtest::writeFile(installed,
                      solutionXml(moduleXml("idle", "1.0", "100", "0", "<Desc>Idle one</Desc><Size>7</Size>") +
                                  moduleXml("busy", "2.0", "200", "2", "<Desc>Busy</Desc>") +
                                  moduleXml("same", "3.0", "300", "3")));
    vxtest::writeFile(dir_ + "/packet/Solution.xml",
                      solutionXml(moduleXml("idle", "1.1", "150", "0", "<Desc>packet desc</Desc><Size>99</Size>") +
                                  moduleXml("busy", "2.5", "250", "1") + moduleXml("fresh", "0.9", "90", "2")));

    // The first argument is the packet's directory, in which Solution.xml is looked up, and the
    // second is the installed file, which is rewritten with the merged list.
    ASSERT_EQ(CUpgrade::mergePacketSolutionInfo(dir_ + "/packet", installed), UpgradeSuccess);

    QVector<ModuleVersion> merged;
    ASSERT_TRUE(getModuleVersionFromSolutionInfoFile(installed, merged));
    // Three installed modules plus "fresh" make four. Installed modules keep their order and new
    // ones follow.
    ASSERT_EQ(merged.size(), 4);
    // Version and date come from the packet, while the state stays with the installed file unless
    // it is 0: "busy" keeps 2 although the packet says 1. The packet's Desc and its Size of 99 are
    // dropped for "idle".
    struct Expect {
        const char* id;
        const char* version;
        qint64 date;
        int state;
        const char* name;
        const char* desc;
        double size;
    } expected[] = {
        {"idle", "1.1", 150, 1, "idle-name", "Idle one", 7},  // state 0 becomes 1; name, Desc, Size kept
        {"busy", "2.5", 250, 2, "busy-name", "Busy", 0},
        {"same", "3.0", 300, 3, "same-name", "", 0},
        {"fresh", "0.9", 90, 2, "", "", 0},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(merged[i].id, expected[i].id);
        EXPECT_EQ(merged[i].version, expected[i].version);
        EXPECT_EQ(merged[i].releaseDate, expected[i].date);
        EXPECT_EQ(merged[i].state, expected[i].state);
        EXPECT_EQ(merged[i].url, expected[i].name);
        EXPECT_EQ(merged[i].desc, expected[i].desc);
        EXPECT_EQ(merged[i].size, expected[i].size);
    }

    // The new module's element carries "id", "Version", "ReleaseDate" and "State" only.
    DAVUD::ZrDomNodeResolve root;
    ASSERT_TRUE(root.LoadXML(installed));
    // Index 3 is the appended module, behind the three installed ones.
    const DAVUD::ZrDomNodeResolve fresh = root.FindChildByNodeName("SolutionS").GetChild(3);
    // The appended element is called "Solution", not "Module". The reader accepts it all the same,
    // as the fourth entry of the list above shows.
    EXPECT_EQ(fresh.GetNodeName(), "Solution");
    // The fallback text separates a missing attribute from an empty one, which the url field alone
    // cannot do.
    EXPECT_EQ(fresh.GetAttribute("name", "<none>"), "<none>");
    ASSERT_EQ(fresh.GetChildNodeCount(), 3);
    EXPECT_EQ(fresh.GetChild(0).GetNodeName(), "Version");
    EXPECT_EQ(fresh.GetChild(1).GetNodeName(), "ReleaseDate");
    EXPECT_EQ(fresh.GetChild(2).GetNodeName(), "State");
}

TEST_F(SolutionInfoTest, MergeReportsUnreadableFiles) {
    vxtest::writeFile(dir_ + "/app/Solution.xml", solutionXml(moduleXml("a", "1", "1", "1")));
    // The packet has no Solution.xml yet. Below, the packet is readable and the installed file is
    // the missing one; both cases give the same error.
    EXPECT_EQ(CUpgrade::mergePacketSolutionInfo(dir_ + "/packet", dir_ + "/app/Solution.xml"),
              UpgradeSolutionFileUnreadable);
    vxtest::writeFile(dir_ + "/packet/Solution.xml", solutionXml(moduleXml("a", "2", "2", "1")));
    EXPECT_EQ(CUpgrade::mergePacketSolutionInfo(dir_ + "/packet", dir_ + "/app/Other.xml"),
              UpgradeSolutionFileUnreadable);
}

TEST_F(SolutionInfoTest, PacketWriterPutsTheUpdatedFileIntoAFreshPacketDirectory) {
    vxtest::writeFile(dir_ + "/Solution.xml", solutionXml(moduleXml("a", "1", "1", "1")));
    // A leftover from an earlier packet, which must be gone once the writer has prepared the
    // directory.
    vxtest::writeFile(dir_ + "/out/Tmp/Packet/stale.txt", "old");
    ModuleVersion updated;
    // The id matches the module in the file, so the entry is updated and the list still has one
    // module afterwards.
    updated.id = "a";
    updated.version = "2";
    updated.releaseDate = 2;
    updated.state = 1;
    ASSERT_TRUE(CUpgrade::writePacketSolutionInfo(dir_ + "/Solution.xml", dir_ + "/out", {updated}));
    EXPECT_FALSE(QFile::exists(dir_ + "/out/Tmp/Packet/stale.txt"));
    QVector<ModuleVersion> modules;
    ASSERT_TRUE(getModuleVersionFromSolutionInfoFile(dir_ + "/out/Tmp/Packet/Solution.xml", modules));
    ASSERT_EQ(modules.size(), 1);
    EXPECT_EQ(modules[0].version, "2");
}

// A save onto a full file system (a small tmpfs in a private mount namespace)
// fails and leaves the old file byte for byte.
TEST_F(SolutionInfoTest, SaveOnAFullDiskLeavesTheOldFileWhole) {
    // Mounting a tmpfs needs root, so the test is skipped for other users instead of failing.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    const QString original = dir_ + "/orig.xml";
    QString many;
    // Forty modules of a little over 100 bytes each make a file of about 4.4 KB, which still fits
    // on the 64 KB file system before it is filled.
    for (int i = 0; i < 40; ++i) many += moduleXml(QString("m%1").arg(i), "1", "1", "1");
    vxtest::writeFile(original, solutionXml(many));
    const QString mount = dir_ + "/full";
    QDir().mkpath(mount);
    // The order matters: the old file is copied while there is room, then dd takes up the rest. dd
    // is bound to fail, as it asks for 1000 KB, and "|| true" keeps "set -e" from ending the
    // script there. The writer runs as an if condition for the same reason.
    const QString script = QString(
        "set -e; mount -t tmpfs -o size=64k tmpfs '%1'; cp '%2' '%1/Solution.xml';"
        "dd if=/dev/zero of='%1/fill' bs=1k count=1000 2>/dev/null || true;"
        "if '%3' '%1/Solution.xml' '%1/Solution.xml'; then echo saved; else echo refused; fi;"
        "sha256sum < '%1/Solution.xml'")
                               .arg(mount, original, VX_SOLUTION_WRITER);
    QByteArray output;
    // The exit code is 0 even when the save is refused, because the script ends with sha256sum.
    // Anything else means that the setup itself failed, for example the mount.
    ASSERT_EQ(vxtest::runTool("unshare", {"--mount", "--propagation", "private", "sh", "-c", script}, QString(),
                              &output),
              0);
    // The reference hash is taken from the original outside the mount, which the writer never
    // touches. toHex() gives lower-case digits, as sha256sum prints them.
    const QByteArray hash = QCryptographicHash::hash(vxtest::readFile(original), QCryptographicHash::Sha256).toHex();
    EXPECT_TRUE(output.startsWith("refused\n")) << output.toStdString();
    EXPECT_TRUE(output.contains(hash)) << output.toStdString();
}

}  // namespace
