// copyDir moves a directory tree; a move that fails part-way keeps the
// source tree, which is then the only complete copy.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "Launcher.h"
#include "QtTestApp.h"

namespace {

// Global because a Qt message handler is a plain function and carries no context of its own.
QStringList g_warnings;

// Messages of every type are collected, so an empty list means that nothing at all was logged.
void captureWarnings(QtMsgType, const QMessageLogContext&, const QString& text) { g_warnings << text; }

// The parent directories are made first because opening a file does not create them. The file is
// closed when the function returns, so its content is written out before copyDir runs. A failed
// ASSERT leaves only this helper, not the test that called it.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    // The marker tells a file that cannot be opened from one that is empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class CopyDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = vxtest::scratchDir();
        // Only the paths are set here; each test creates what it needs, and one relies on the
        // source not existing.
        src_ = root_ + QStringLiteral("/Tmp/Packet/Upgrade");
        dst_ = root_ + QStringLiteral("/Upgrade");
        g_warnings.clear();
        // The handler is process-wide, so the previous one is kept and put back in TearDown.
        previous_ = qInstallMessageHandler(captureWarnings);
    }
    void TearDown() override { qInstallMessageHandler(previous_); }

    QString root_, src_, dst_;
    QtMessageHandler previous_ = nullptr;
};

TEST_F(CopyDirTest, MovesNestedTreeWithHiddenFilesOverExistingOnes) {
    writeFile(src_ + "/a.txt", "new a");
    writeFile(src_ + "/.hidden", "hidden");
    writeFile(src_ + "/sub/b.txt", "new b");
    // The length is given because the content starts with a zero byte, at which a plain C string
    // would end and leave the file empty.
    writeFile(src_ + "/sub/deeper/c.bin", QByteArray("\0\1\2", 3));
    writeFile(dst_ + "/a.txt", "old a");
    writeFile(dst_ + "/keep.txt", "untouched");

    ASSERT_TRUE(copyDir(src_, dst_)) << qPrintable(g_warnings.join('\n'));

    EXPECT_EQ(readFile(dst_ + "/a.txt"), "new a");
    EXPECT_EQ(readFile(dst_ + "/.hidden"), "hidden");
    EXPECT_EQ(readFile(dst_ + "/sub/b.txt"), "new b");
    EXPECT_EQ(readFile(dst_ + "/sub/deeper/c.bin"), QByteArray("\0\1\2", 3));
    // The trees are merged: a target file without a counterpart in the source survives the move.
    EXPECT_EQ(readFile(dst_ + "/keep.txt"), "untouched");
    EXPECT_FALSE(QFileInfo::exists(src_));
    EXPECT_TRUE(g_warnings.isEmpty());
}

TEST_F(CopyDirTest, FailureInsideTheTreeKeepsTheWholeSource) {
    writeFile(src_ + "/a.txt", "new a");
    writeFile(src_ + "/sub/b.txt", "new b");
    writeFile(src_ + "/sub/blocker", "file");
    // A non-empty directory where the file must go cannot be replaced.
    writeFile(dst_ + "/sub/blocker/inside.txt", "in the way");

    // The failure happens one level down, in sub, and has to be passed up to the outer call;
    // otherwise the source would be removed as if the move had succeeded.
    EXPECT_FALSE(copyDir(src_, dst_));

    EXPECT_EQ(readFile(src_ + "/a.txt"), "new a");
    EXPECT_EQ(readFile(src_ + "/sub/b.txt"), "new b");
    EXPECT_EQ(readFile(src_ + "/sub/blocker"), "file");
    const QString joined = g_warnings.join('\n');
    EXPECT_TRUE(joined.contains("delete file " + dst_ + "/sub/blockerfailed!")) << qPrintable(joined);
    // The second warning names the pair of subdirectories, which shows that the nested level
    // reported its own failure.
    EXPECT_TRUE(joined.contains("copyDir " + src_ + "/sub to " + dst_ + "/subfailed")) << qPrintable(joined);
}

TEST_F(CopyDirTest, MissingSourceOrUncreatableTargetMovesNothing) {
    EXPECT_FALSE(copyDir(src_, dst_));
    EXPECT_EQ(g_warnings, QStringList{"srcDir is Empty"});
    // The source is checked before the target is made, so a refused move leaves no empty directory
    // behind.
    EXPECT_FALSE(QFileInfo::exists(dst_));

    // The target is created one level deep only.
    g_warnings.clear();
    // With a source present, the missing parent of the target is the only thing left to fail.
    writeFile(src_ + "/a.txt", "a");
    EXPECT_FALSE(copyDir(src_, root_ + "/missing/Upgrade"));
    EXPECT_EQ(g_warnings, QStringList{"mkdir strDstDir failed"});
    EXPECT_EQ(readFile(src_ + "/a.txt"), "a");
}

}  // namespace
