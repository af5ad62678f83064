// Job 2 against the simulated upgrade server: progress, signature checks
// (bound to the module's id and version), file names, declared sizes beyond
// the ceiling or the free space, bodies beyond their size, unsafe or
// oversized archives, archiver failures, abort and free space.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <limits>

#include "QtTestApp.h"
#include "UpgradeTestSupport.h"

namespace {

// The version every published module is offered in.
const char* const kVersion = "2.4.1";

// Each test gets a scratch root holding the app directory, a running simulated server and a key
// pair. A test builds and signs an archive with packet(), routes it with publish(), and hands the
// returned ModuleVersion to engine_, directly or through runJob. It then judges the run by the
// result code, the captured messages, the requests the server recorded, and whether Tmp still
// exists.
class UpgradeDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        vxtest::testApp();
        root_ = vxtest::scratchDir();
        app_ = root_ + "/app";
        QDir().mkpath(app_);
        engine_.setAppDir(app_);
        // The app directory must exist and be set on the engine first, because the archiver path
        // is derived from it. The link is asserted, since a missing archiver would make the later
        // tests fail as unpack errors.
        ASSERT_TRUE(QFile::link(VX_BUILD_7Z, engine_.sevenZipProgramPath()));
        server_ = std::make_unique<vxtest::SimUpgradeServer>(root_ + "/server");
        ASSERT_TRUE(server_->started());
        QDir().mkpath(root_ + "/keys");
        key_ = vxtest::makeSigningKey(root_ + "/keys", "upgrade");
        // The setting lasts as long as the fixture. A test that needs another key setting puts a
        // second ScopedEnv over it in an inner scope.
        keySetting_ = std::make_unique<vxtest::ScopedEnv>("HALVEX_UPGRADE_PUBLIC_KEY", key_.publicPem.toLocal8Bit());
    }

    // A 7z packet of the given files (relative path -> content), signed for
    // module `name` in kVersion.
    QString packet(const QString& name, const QMap<QString, QByteArray>& files) {
        // The directory carries the module's name, so two packets built in one test do not mix
        // their files. Nothing here empties it between two calls with the same name.
        const QString content = root_ + "/content-" + name;
        for (auto it = files.begin(); it != files.end(); ++it) vxtest::writeFile(content + "/" + it.key(), it.value());
        const QString archive = root_ + "/published/" + name;
        QDir().mkpath(root_ + "/published");
        vxtest::make7z(archive, content);
        // The id and version signed here are the ones publish() puts into the ModuleVersion, so a
        // packet passes verification unless the test re-signs it or changes its ".sig" file.
        vxtest::signFile(key_, archive, name, kVersion);
        return archive;
    }

    // Serves the archive and, when present, its ".sig" under /files/, as
    // module `name` in kVersion.
    ModuleVersion publish(const QString& name, const QString& archive, double sizeMb = 1, QJsonObject extra = {}) {
        QJsonObject route{{"body_file", archive}};
        // The extra keys go in last, so they can slow the body down or even replace "body_file".
        for (auto it = extra.begin(); it != extra.end(); ++it) route[it.key()] = it.value();
        server_->setRoute("/files/" + name, route);
        // Without a ".sig" file no route is set. The engine still asks for the signature, and that
        // request counts in requests().
        if (QFile::exists(archive + ".sig")) server_->setRoute("/files/" + name + ".sig", {{"body_file", archive + ".sig"}});
        ModuleVersion module;
        module.id = name;
        module.version = kVersion;
        // The name goes into the URL as it stands, so a name such as "a%5Cb.7z" reaches the engine
        // still percent-encoded.
        module.url = server_->base() + "/files/" + name;
        module.size = sizeMb;
        return module;
    }

    // The path must match exactly, so a body and its ".sig" are counted apart. The count covers
    // the whole test, which is why loops subtract the value they took before the call.
    int requestsFor(const QString& path) const {
        int n = 0;
        for (const QJsonObject& r : server_->requests()) n += r["path"].toString() == path;
        return n;
    }

    // Declared ahead of engine_, so the capture is in place before the engine is constructed and
    // goes away after it.
    vxtest::MessageCapture messages_;
    QString root_, app_;
    CUpgrade engine_;
    std::unique_ptr<vxtest::SimUpgradeServer> server_;
    vxtest::SigningKey key_;
    std::unique_ptr<vxtest::ScopedEnv> keySetting_;
};

// Random content hardly compresses, so an archive stays about as large as its input. The size must
// be a multiple of 4: only size / 4 whole words are filled, and leftover bytes would stay
// uninitialized.
QByteArray randomBytes(int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

TEST_F(UpgradeDownloadTest, TwoSlowModulesReportProgressInTheirSharesThenFinish) {
    const int tenMb = 10 * 1024 * 1024;
    // A body of about 10 MiB in pieces of 65536 bytes makes some 160 pieces, enough for the
    // progress to be reported in many small steps.
    const QJsonObject slow{{"chunk", 65536}, {"delay_ms", 2}};
    const ModuleVersion first =
        publish("viewer.7z", packet("viewer.7z", {{"Solutions/viewer.bin", randomBytes(tenMb)}}), 10, slow);
    const ModuleVersion second =
        publish("player.7z", packet("player.7z", {{"Solutions/player.bin", randomBytes(tenMb)}}), 10, slow);
    // Job 2 takes its modules from this list, so it must be set before runJob.
    engine_.setDownloadModules({first, second});

    const vxtest::JobOutcome outcome = vxtest::runJob(engine_, 2);
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.result, UpgradeSuccess) << messages_.texts().join(" | ").toStdString();

    // 20 x done/count plus 80 x bytes/total: 0..40 for the first, 50..90 for the second.
    ASSERT_GE(outcome.progress.size(), 10);
    // The range check in the loop would also pass if just one module had reported, so these flags
    // prove that both did.
    bool sawFirst = false, sawSecond = false;
    int previous = 0;
    for (int p : outcome.progress) {
        // A report must lie at least 6 above the one before, and the first at least 6 above 0. At
        // most 13 reports fit: 6, 12 up to 36 for the first module, then 50, 56 up to 86 for the
        // second. That leaves little room above the 10 required.
        EXPECT_GT(p - previous, 5);
        // Nothing may fall between 40 and 50. When the second module starts, one of two is done
        // and half the bytes are in: 20 x 1/2 + 80 x 10/20 = 50.
        EXPECT_TRUE((p > 0 && p <= 40) || (p >= 50 && p <= 90)) << p;
        sawFirst |= p <= 40;
        sawSecond |= p >= 50;
        previous = p;
    }
    EXPECT_TRUE(sawFirst && sawSecond);
    EXPECT_EQ(vxtest::readFile(engine_.packetDirPath() + "/Solutions/viewer.bin").size(), tenMb);
    EXPECT_EQ(vxtest::readFile(engine_.packetDirPath() + "/Solutions/player.bin").size(), tenMb);
    EXPECT_TRUE(QDir(engine_.backupDirPath()).exists());
    // A successful download keeps Tmp with the archive, the unpacked files and the backup
    // directory, because job 3 installs from there.
    EXPECT_TRUE(QFile::exists(engine_.tmpDirPath() + "/viewer.7z"));
    EXPECT_EQ(requestsFor("/files/viewer.7z.sig"), 1);
}

TEST_F(UpgradeDownloadTest, EmptyListHasNothingToDo) {
    EXPECT_EQ(engine_.downloadUpgradePackets({}), UpgradeNothingToDo);
    EXPECT_TRUE(messages_.contains("no module need update"));
}

TEST_F(UpgradeDownloadTest, KeyMissingOrUnusableStopsBeforeAnyRequest) {
    const ModuleVersion module = publish("a.7z", packet("a.7z", {{"a.txt", "a"}}));
    vxtest::writeFile(root_ + "/keys/garbage.pem", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
    // The three settings are an empty value, a file that is no usable key, and a path where no
    // file exists. All must end alike, with a message naming the variable.
    for (const QByteArray& setting : {QByteArray(), (root_ + "/keys/garbage.pem").toLocal8Bit(),
                                      (root_ + "/keys/absent.pem").toLocal8Bit()}) {
        SCOPED_TRACE(setting.toStdString());
        vxtest::ScopedEnv key("HALVEX_UPGRADE_PUBLIC_KEY", setting);
        vxtest::MessageCapture messages;
        EXPECT_EQ(engine_.downloadUpgradePackets({module}), UpgradeQueryOrDownloadFailed);
        EXPECT_TRUE(messages.texts().join("\n").contains("HALVEX_UPGRADE_PUBLIC_KEY"));
    }
    // publish() only sets routes, so a recorded request could come only from the engine. The key
    // is therefore checked before the network is used and before Tmp is created.
    EXPECT_TRUE(server_->requests().isEmpty());
    EXPECT_FALSE(QDir(engine_.tmpDirPath()).exists());
}

TEST_F(UpgradeDownloadTest, UnverifiedPacketsAndBadNamesEndWithFourAndNothingUnpacked) {
    const QString good = packet("good.7z", {{"good.txt", "good"}});
    const vxtest::SigningKey other = vxtest::makeSigningKey(root_ + "/keys", "other", "RSA");
    const QString wrong = packet("wrong.7z", {{"wrong.txt", "wrong"}});
    // This replaces the signature packet() wrote. Id and version still match, so the key is the
    // only thing wrong.
    vxtest::signFile(other, wrong, "wrong.7z", kVersion);
    const QString unsigned7z = packet("unsigned.7z", {{"u.txt", "u"}});
    // The file must go before publish() runs, which then sets no signature route.
    QFile::remove(unsigned7z + ".sig");
    const QString bigSig = packet("bigsig.7z", {{"b.txt", "b"}});
    vxtest::writeFile(bigSig + ".sig", QByteArray(5000, 's'));

    const ModuleVersion first = publish("good.7z", good);
    // A verified good packet costs two requests, body and signature. A second packet with a bad
    // signature adds two more (4), a missing body adds one (3), and a refused file name adds none
    // (2). The bad names reuse the good archive, and the expected warning shows that the name was
    // the reason.
    struct Case {
        const char* what;
        ModuleVersion module;
        QString warning;
        int requests;  // made by the job, the good packet's two included
    } cases[] = {
        {"signature missing", publish("unsigned.7z", unsigned7z),
         "verify " + engine_.tmpDirPath() + "/unsigned.7z failed!", 4},
        {"signed by another key", publish("wrong.7z", wrong), "verify " + engine_.tmpDirPath() + "/wrong.7z failed!", 4},
        {"signature too large", publish("bigsig.7z", bigSig), "verify " + engine_.tmpDirPath() + "/bigsig.7z failed!",
         4},
        {"packet missing", publish("absent.7z", root_ + "/published/absent.7z"),
         "get " + server_->base() + "/files/absent.7z failed", 3},
        {"url ends in a slash", publish("dir/", good), "no plain file name in " + server_->base() + "/files/dir/", 2},
        {"name ..", publish("..", good), "no plain file name in " + server_->base() + "/files/..", 2},
        {"name %2E%2E", publish("%2E%2E", good), "no plain file name in " + server_->base() + "/files/%2E%2E", 2},
        {"name with a backslash", publish("a%5Cb.7z", good),
         "no plain file name in " + server_->base() + "/files/a%5Cb.7z", 2},
        {"name with a NUL", publish("a%00b.7z", good), "no plain file name in " + server_->base() + "/files/a%00b.7z", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vxtest::MessageCapture messages;
        // The server's list keeps growing over the cases, so each one counts from here.
        const int before = server_->requests().size();
        // The good packet first: its unpacked files must go as well.
        EXPECT_EQ(engine_.downloadUpgradePackets({first, c.module}), UpgradeQueryOrDownloadFailed);
        EXPECT_FALSE(QDir(engine_.tmpDirPath()).exists());
        EXPECT_TRUE(messages.contains(c.warning)) << messages.texts().join(" | ").toStdString();
        EXPECT_EQ(server_->requests().size() - before, c.requests);
    }
    // After all the cases the app directory holds the archiver link and nothing else, so no case
    // left a file beside Tmp either.
    EXPECT_TRUE(QDir(root_ + "/app").entryList(QDir::NoDotAndDotDot | QDir::AllEntries) == QStringList{"7z.exe"});
}

TEST_F(UpgradeDownloadTest, UnsafeArchivesAndFailingArchiversEndWithTen) {
    const QString sentinel = root_ + "/sentinel";
    QDir().mkpath(sentinel);
    // Each tar is properly signed under its own file name. It therefore passes verification, and
    // the refusal has to come from the archiver step.
    auto unsafeTar = [&](const char* kind) {
        const QString archive = root_ + "/published/" + kind + ".tar";
        QDir().mkpath(root_ + "/published");
        // An ASSERT cannot be used here, because it returns without a value and this lambda
        // returns the archive path.
        EXPECT_EQ(vxtest::runTool(VX_MAKE_UNSAFE_TAR, {archive, kind, sentinel}), 0);
        vxtest::signFile(key_, archive, QString(kind) + ".tar", kVersion);
        return archive;
    };
    // The link points at the sentinel directory, so unpacking through it would leave files there,
    // which the check at the end of each case would notice.
    QDir().mkpath(root_ + "/linked");
    QFile::link(sentinel, root_ + "/linked/link");
    const QString link7z = root_ + "/published/link.7z";
    vxtest::make7z(link7z, root_ + "/linked");
    vxtest::signFile(key_, link7z, "link.7z", kVersion);
    const QString plain = packet("plain.7z", {{"p.txt", "p"}});

    // The fake archivers pass the listing command "l" on to the real 7z. The exec replaces the
    // shell, so the lines after it run only for the unpack call, and the failure lands in that
    // step.
    const QString passList = "if [ \"$1\" = l ]; then exec 7z \"$@\"; fi\n";
    // The script that plants a link takes its third argument, strips the leading "-o" and uses the
    // rest as the output directory. It therefore relies on the order in which the engine passes
    // the unpack arguments. The plain packet is harmless, so in those cases the archiver alone
    // causes the failure.
    struct Case {
        const char* what;
        QString archive;
        QString archiver;  // script for <app>/7z.exe; empty: the real one
        QString warning;   // the start of the archiver step's own warning
    } cases[] = {
        {"tar with ..", unsafeTar("dotdot"), "", "archive "},
        {"tar with an absolute path", unsafeTar("absolute"), "", "archive "},
        {"tar with a link", unsafeTar("symlink"), "", "archive "},
        {"7z with a link", link7z, "", "archive "},
        {"archiver exits 2", plain, "#!/bin/sh\n" + passList + "exit 2\n", "excute 7z ("},
        {"archiver killed by a signal", plain, "#!/bin/sh\n" + passList + "kill -KILL $$\n", "excute 7z ("},
        {"archiver plants a link", plain,
         "#!/bin/sh\n" + passList + "out=\"${3#-o}\"\nmkdir -p \"$out\"\nln -s / \"$out/escape\"\n",
         "unpacked packet holds a link or special file: "},
        {"archiver cannot start", plain, "not a program", "list ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The old entry must be removed first. It may be the link to the built 7z, and writing a
        // script through that link would overwrite the real program.
        QFile::remove(engine_.sevenZipProgramPath());
        if (c.archiver.isEmpty()) {
            ASSERT_TRUE(QFile::link(VX_BUILD_7Z, engine_.sevenZipProgramPath()));
        } else {
            vxtest::writeFile(engine_.sevenZipProgramPath(), c.archiver.toUtf8());
            // A script needs read permission for the shell and execute permission to start. The
            // text without "#!" gets no execute permission, so the start itself fails, already at
            // the listing.
            QFile::setPermissions(engine_.sevenZipProgramPath(),
                                  c.archiver.startsWith("#!") ? QFile::ReadOwner | QFile::ExeOwner : QFile::ReadOwner);
        }
        const QString name = QFileInfo(c.archive).fileName();
        vxtest::MessageCapture messages;
        EXPECT_EQ(engine_.downloadUpgradePackets({publish(name, c.archive)}), UpgradeUnpackFailed);
        EXPECT_TRUE(messages.contains("do7z " + engine_.tmpDirPath() + "/" + name + " to " + engine_.packetDirPath() +
                                      " failed!"))
            << messages.texts().join(" | ").toStdString();
        // The messages are joined with newlines, so a match after a newline means that a message
        // starts with the warning. The first message has no newline before it and is tested
        // separately; value(0) is an empty string when there are none.
        EXPECT_TRUE(messages.texts().join("\n").contains("\n" + c.warning) || messages.texts().value(0).startsWith(c.warning))
            << messages.texts().join(" | ").toStdString();
        EXPECT_FALSE(QDir(engine_.tmpDirPath()).exists());
        EXPECT_TRUE(QDir(sentinel).isEmpty()) << "something was written outside";
    }
}

TEST_F(UpgradeDownloadTest, AbortStopsAtTheFirstPiece) {
    const ModuleVersion module = publish("a.7z", packet("a.7z", {{"a.txt", QByteArray(300000, 'a')}}));
    // The abort is requested before the download starts, so the call must not clear the flag on
    // entry.
    engine_.requestAbort();
    EXPECT_EQ(engine_.downloadUpgradePackets({module}), UpgradeQueryOrDownloadFailed);
    // The request for the body still goes out, but the job ends before it asks for the signature.
    EXPECT_EQ(requestsFor("/files/a.7z"), 1);
    EXPECT_EQ(requestsFor("/files/a.7z.sig"), 0);
    // It stays set for every later download of this engine.
    EXPECT_EQ(engine_.downloadUpgradePackets({module}), UpgradeQueryOrDownloadFailed);
    EXPECT_FALSE(QDir(engine_.tmpDirPath()).exists());
}

TEST_F(UpgradeDownloadTest, FreeSpaceOfTwiceTheSizePassesAndOneByteLessFails) {
    const ModuleVersion module = publish("a.7z", packet("a.7z", {{"a.txt", QByteArray(100000, 'a')}}));
    const struct {
        qint64 offset;
        bool writable;
        UpgradeOpError result;
        const char* warning;
    } cases[] = {
        {0, true, UpgradeSuccess, nullptr},
        {-1, true, UpgradeCheckFailed, "Driver space does not enough"},
        {0, false, UpgradeCheckFailed, "app dir can not be write"},
    };
    for (const auto& c : cases) {
        // This stays at -1 until the engine asks for the free space of the app directory, so the
        // check below also proves that it asked.
        qint64 measured = -1;
        UpgradeSeams seams;
        // The limit is computed when the engine asks, from what Tmp holds at that moment. If Tmp
        // held 100200 bytes, 200400 free bytes would pass and 200399 would fail. The lambda refers
        // to locals of this round, so each round must set new seams before it calls the engine.
        seams.freeBytes = [&](const QString& path) -> qint64 {
            // Room to download and to unpack.
            if (path == engine_.tmpDirPath() || path == engine_.packetDirPath()) return qint64(1) << 40;
            EXPECT_EQ(path, app_);
            int count = 0;
            measured = CUpgrade::getDirSize(engine_.tmpDirPath(), count);
            return 2 * measured + c.offset;
        };
        seams.appWritable = [&] { return c.writable; };
        engine_.setSeams(seams);
        vxtest::MessageCapture messages;
        EXPECT_EQ(engine_.downloadUpgradePackets({module}), c.result);
        if (c.writable) {
            // The unpacked file alone has 100000 bytes. A larger sum shows that the engine asks
            // after unpacking, with the archive counted as well.
            EXPECT_GT(measured, 100000);
        }
        // Both failing cases return the same code, so only the warning tells lack of space from a
        // directory that cannot be written.
        if (c.warning) {
            EXPECT_TRUE(messages.contains(c.warning));
            EXPECT_TRUE(messages.contains("test can upgrade failed!"));
        }
        EXPECT_EQ(QDir(engine_.tmpDirPath()).exists(), c.result == UpgradeSuccess);
    }
}

// The signature covers the module's id and version with the bytes: a packet
// signed for another version or module fails as unsigned ones do.
TEST_F(UpgradeDownloadTest, SignatureBindsTheModuleIdAndVersion) {
    const struct {
        const char* what;
        const char* signedId;
        const char* signedVersion;
        UpgradeOpError result;
    } cases[] = {
        {"signed for this module and version", "viewer.7z", kVersion, UpgradeSuccess},
        {"an older signed packet offered as newer", "viewer.7z", "2.4.0", UpgradeQueryOrDownloadFailed},
        {"the version in another form", "viewer.7z", "2.4.1.0", UpgradeQueryOrDownloadFailed},
        {"signed for another module", "player.7z", kVersion, UpgradeQueryOrDownloadFailed},
    };
    const QString archive = packet("viewer.7z", {{"Solutions/viewer.bin", "viewer"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round overwrites the ".sig" of the same archive, so the packet's bytes are
        // identical in all cases.
        vxtest::signFile(key_, archive, c.signedId, c.signedVersion);
        vxtest::MessageCapture messages;
        EXPECT_EQ(engine_.downloadUpgradePackets({publish("viewer.7z", archive)}), c.result)
            << messages.texts().join(" | ").toStdString();
        if (c.result == UpgradeSuccess) {
            EXPECT_EQ(vxtest::readFile(engine_.packetDirPath() + "/Solutions/viewer.bin"), "viewer");
            // Success leaves Tmp in place, so it is removed here and the next case starts without
            // it.
            engine_.removeTmpDir();
            continue;
        }
        EXPECT_TRUE(messages.contains("verify " + engine_.tmpDirPath() + "/viewer.7z failed!"));
        EXPECT_FALSE(QDir(engine_.tmpDirPath()).exists()) << "nothing unpacked, nothing kept";
    }
}

// A body that grows past its declared size (rounded up to whole MiB, plus
// 1 MiB) is stopped while it downloads, before any check.
TEST_F(UpgradeDownloadTest, BodyBeyondItsDeclaredSizeIsStopped) {
    const qint64 mib = 1024 * 1024;
    // The limits work out as 1 + 1 = 2 MiB for 1 MB, 1 + 1 = 2 MiB for 0.1 MB, and 2 + 1 = 3 MiB
    // for 1.5 MB. A body of exactly the limit is let through, and one byte more is stopped.
    const struct {
        const char* what;
        double sizeMb;
        QJsonObject route;
        bool stopped;  // else it downloads whole and fails verification
    } cases[] = {
        {"2 MiB for 1 MB", 1, {{"body_size", double(2 * mib)}}, false},
        {"a byte more", 1, {{"body_size", double(2 * mib + 1)}}, true},
        {"a byte more for 0.1 MB (rounded up)", 0.1, {{"body_size", double(2 * mib + 1)}}, true},
        {"3 MiB for 1.5 MB", 1.5, {{"body_size", double(3 * mib)}}, false},
        {"an endless body", 1, {{"endless", true}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No signature route exists for this name, so a body that downloads whole fails
        // verification afterwards. Both outcomes return the same code, and the messages have to
        // tell them apart.
        server_->setRoute("/files/big.7z", c.route);
        ModuleVersion module;
        module.id = "big.7z";
        module.version = kVersion;
        module.url = server_->base() + "/files/big.7z";
        module.size = c.sizeMb;
        vxtest::MessageCapture messages;
        EXPECT_EQ(engine_.downloadUpgradePackets({module}), UpgradeQueryOrDownloadFailed);
        const bool stopped = messages.texts().join("\n").contains("get " + module.url + " stopped, more than");
        EXPECT_EQ(stopped, c.stopped) << messages.texts().join(" | ").toStdString();
        EXPECT_EQ(messages.contains("get " + module.url + " failed"), c.stopped);
        EXPECT_EQ(messages.contains("verify " + engine_.tmpDirPath() + "/big.7z failed!"), !c.stopped);
        EXPECT_FALSE(QDir(engine_.tmpDirPath()).exists());
    }
    // Only the two bodies that stay within their limit, 2 MiB and 3 MiB, get as far as the
    // signature request.
    EXPECT_EQ(requestsFor("/files/big.7z.sig"), 2) << "no signature asked for a stopped body";
}

// A declared size is what bounds a download, and it comes from the server's
// answer: above 4096 MiB, negative or not finite, the job fails with 4
// before any body is asked for; none declared (0) keeps the 2 GiB bound.
TEST_F(UpgradeDownloadTest, DeclaredSizesBeyondTheCeilingFailBeforeAnyBody) {
    const QString archive = packet("a.7z", {{"a.txt", "a"}});
    const struct {
        const char* what;
        double sizeMb;
        UpgradeOpError result;
    } cases[] = {
        {"1e13 MiB", 1e13, UpgradeQueryOrDownloadFailed},
        {"1e300 MiB", 1e300, UpgradeQueryOrDownloadFailed},
        {"4097 MiB", 4097, UpgradeQueryOrDownloadFailed},
        {"negative", -1, UpgradeQueryOrDownloadFailed},
        {"infinite", std::numeric_limits<double>::infinity(), UpgradeQueryOrDownloadFailed},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), UpgradeQueryOrDownloadFailed},
        {"4096 MiB", 4096, UpgradeSuccess},
        {"none declared", 0, UpgradeSuccess},
    };
    UpgradeSeams seams;
    // With 2^50 bytes reported free, the space check cannot decide a case. Otherwise 4096 MiB
    // could fail on a machine with a small disk.
    seams.freeBytes = [](const QString&) { return qint64(1) << 50; };
    seams.appWritable = [] { return true; };
    engine_.setSeams(seams);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = requestsFor("/files/a.7z");
        // A good module ahead of the refused one: nothing is fetched at all.
        ModuleVersion good = publish("a.7z", archive);
        // Only the declared size changes. The served body stays tiny, so a refusal can come from
        // nothing but the declaration.
        ModuleVersion declared = publish("a.7z", archive, c.sizeMb);
        vxtest::MessageCapture messages;
        EXPECT_EQ(engine_.downloadUpgradePackets({good, declared}), c.result)
            << messages.texts().join(" | ").toStdString();
        if (c.result == UpgradeSuccess) {
            // Both modules share one URL, so a successful run asks for it twice, once for each
            // list entry.
            EXPECT_EQ(requestsFor("/files/a.7z") - before, 2);
            engine_.removeTmpDir();
            continue;
        }
        // The refused module is second in the list, so an unchanged count shows that all declared
        // sizes are checked before the first body is fetched.
        EXPECT_EQ(requestsFor("/files/a.7z"), before) << "a body was asked for";
        EXPECT_TRUE(messages.texts().join("\n").contains("module a.7z declares ")) << messages.texts().join(" | ").toStdString();
        EXPECT_FALSE(QDir(engine_.tmpDirPath()).exists());
    }
}

// Before each download the archives' volume must hold the declared sizes of
// the modules still to fetch: one byte short fails with 3 before the body
// is asked for, and nothing stays on disk.
TEST_F(UpgradeDownloadTest, PacketsLargerThanTheFreeSpaceFailBeforeTheirBodies) {
    const qint64 mib = 1024 * 1024;
    const ModuleVersion first = publish("a.7z", packet("a.7z", {{"a.txt", "a"}}), 3);
    const ModuleVersion second = publish("b.7z", packet("b.7z", {{"b.txt", "b"}}), 2);
    // The need is 3 + 2 = 5 MiB before the first download and 2 MiB before the second. With 3 MiB
    // free the first packet alone would fit, yet the job fails at once, because the sum of all
    // outstanding packets counts.
    const struct {
        const char* what;
        qint64 freeForArchives;  // the free bytes of Tmp, whatever was written
        UpgradeOpError result;
        int firstBodies, secondBodies;
    } cases[] = {
        {"room for both", 5 * mib, UpgradeSuccess, 1, 1},
        {"a byte short of both", 5 * mib - 1, UpgradeCheckFailed, 0, 0},
        {"room for the first alone", 3 * mib, UpgradeCheckFailed, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpgradeSeams seams;
        seams.freeBytes = [&](const QString& path) -> qint64 {
            // Only the volume of the archives is tight. Other paths report plenty, so the checks
            // for unpacking and installing cannot cause the failure.
            if (path == engine_.tmpDirPath()) return c.freeForArchives;
            return qint64(1) << 40;
        };
        seams.appWritable = [] { return true; };
        engine_.setSeams(seams);
        const int firstBefore = requestsFor("/files/a.7z"), secondBefore = requestsFor("/files/b.7z");
        vxtest::MessageCapture messages;
        EXPECT_EQ(engine_.downloadUpgradePackets({first, second}), c.result)
            << messages.texts().join(" | ").toStdString();
        EXPECT_EQ(requestsFor("/files/a.7z") - firstBefore, c.firstBodies);
        EXPECT_EQ(requestsFor("/files/b.7z") - secondBefore, c.secondBodies);
        EXPECT_EQ(messages.texts().join("\n").contains("packets still to fetch declare"), c.result != UpgradeSuccess);
        EXPECT_EQ(QDir(engine_.tmpDirPath()).exists(), c.result == UpgradeSuccess);
        // The successful case leaves Tmp behind, and the following cases expect it to be absent
        // when they end.
        engine_.removeTmpDir();
    }
}

// An archive whose listed sizes exceed half the free space is not unpacked.
TEST_F(UpgradeDownloadTest, ArchiveLargerThanHalfTheFreeSpaceIsNotUnpacked) {
    // Zeros compress to a small fraction, so the archive passes the download checks easily. Only
    // the size it unpacks to can get it refused.
    const qint64 listed = 4 * 1024 * 1024;
    const ModuleVersion module =
        publish("zeros.7z", packet("zeros.7z", {{"zeros.bin", QByteArray(int(listed), 0)}}), 5);
    // With 8388607 bytes free, half is 4194303.5, just below the listed 4194304, and the archive
    // is refused. With 8388608 it fits exactly.
    for (const qint64 free : {2 * listed - 1, 2 * listed}) {
        SCOPED_TRACE(free);
        UpgradeSeams seams;
        seams.freeBytes = [&](const QString& path) -> qint64 {
            return path == engine_.packetDirPath() ? free : qint64(1) << 40;
        };
        engine_.setSeams(seams);
        vxtest::MessageCapture messages;
        const bool fits = free == 2 * listed;
        EXPECT_EQ(engine_.downloadUpgradePackets({module}), fits ? UpgradeSuccess : UpgradeUnpackFailed);
        EXPECT_EQ(messages.contains("archive " + engine_.tmpDirPath() + "/zeros.7z refused, it unpacks to " +
                                    QString::number(listed) + " bytes, more than half of the free " +
                                    QString::number(free)),
                  !fits)
            << messages.texts().join(" | ").toStdString();
        EXPECT_EQ(QFile::exists(engine_.packetDirPath() + "/zeros.bin"), fits);
        EXPECT_EQ(QDir(engine_.tmpDirPath()).exists(), fits);
        engine_.removeTmpDir();
    }
}

// The sum is 10 + 20 + 30 = 60 over 3 files, so directories add neither bytes nor counts, while
// hidden files and files below a hidden directory do.
TEST(UpgradeDirSizeTest, CountsHiddenFilesAndSubdirectories) {
    vxtest::testApp();
    const QString dir = vxtest::scratchDir();
    vxtest::writeFile(dir + "/a", QByteArray(10, 'a'));
    vxtest::writeFile(dir + "/.hidden", QByteArray(20, 'h'));
    vxtest::writeFile(dir + "/sub/.deep/b", QByteArray(30, 'b'));
    int count = 0;
    EXPECT_EQ(CUpgrade::getDirSize(dir, count), 60);
    EXPECT_EQ(count, 3);
    // Reset so that the count for a single file stands alone. A path to a file is measured as that
    // one file, and a missing path gives 0.
    count = 0;
    EXPECT_EQ(CUpgrade::getDirSize(dir + "/a", count), 10);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(CUpgrade::getDirSize(dir + "/absent", count), 0);
    EXPECT_GT(CUpgrade::getFreeBytes(dir), 0);
}

}  // namespace
