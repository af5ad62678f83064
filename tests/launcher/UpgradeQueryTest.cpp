// Job 1 against the simulated upgrade server: the request it sends, the
// answers it accepts, and the comparison with the installed modules.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThread>

#include "QtTestApp.h"
#include "ServerCluster.h"
#include "UpgradeQuery.h"
#include "UpgradeTestSupport.h"

namespace {

// Handed to the engine in SetUp. SendsPathTokenAndHeadersExactly expects it back unchanged behind
// "uuid:".
const char* const kUuid = "0b6a1c4e-uuid";

// Gives each test its own simulated server and engine, set up so that a plain query() already
// succeeds with no modules. Tests then change one thing, such as the answer, the cluster file or
// the installed modules, and look at the result, the captured messages and the recorded requests.
class UpgradeQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        vxtest::testApp();
        root_ = vxtest::scratchDir();
        // The server has to be up before writeCluster runs, because the cluster file carries the
        // port it listens on.
        server_ = std::make_unique<vxtest::SimUpgradeServer>(root_ + "/server");
        ASSERT_TRUE(server_->started());
        engine_.setAppDir(root_ + "/app");
        UpgradeSeams seams;
        // Replaces the random end of the request path by a fixed value, so the tests can compare
        // whole paths such as "/api/check/-42".
        seams.randomTail = [] { return qint64(-42); };
        engine_.setSeams(seams);
        engine_.setLocalModules({}, kUuid);
        writeCluster("test");
        // Prefix and key are the ones writeCluster stores for the engine. If either side changes
        // alone, the two no longer agree on the request. The default body has no "value", which
        // the engine takes as an answer without modules.
        server_->setScript(QJsonObject{
            {"query", QJsonObject{{"route", "/api/check/"}, {"prefix", "/api"}, {"key", "secret"}}},
            {"routes", QJsonObject{{"/api/check/", QJsonObject{{"body", "{\"retcode\":0}"}}}}}});
    }

    // Writes the engine's cluster file with one server under the given name. The name matters
    // beyond labelling: it decides whether the engine queries over http or https. Needs a started
    // server and the application directory already set.
    void writeCluster(const QString& currentName) {
        ServerClusterInfo cluster;
        cluster.servers = {{currentName, "127.0.0.1:" + QString::number(server_->port())}};
        cluster.currIndex = 0;
        cluster.prefix = "/api";
        cluster.path = "/check";
        cluster.key = "secret";
        QDir().mkpath(root_ + "/app/Conf/System");
        ASSERT_TRUE(writeServerClusterInfo(cluster, engine_.clusterConfigPath()));
    }

    // Swaps only this one route, so the "query" part of the script set in SetUp stays in force.
    void answer(const QJsonObject& route) { server_->setRoute("/api/check/", route); }
    void answerBody(const QByteArray& body) { answer(QJsonObject{{"body", QString::fromUtf8(body)}}); }

    // Calls the query directly on the test's thread, without starting the engine's own.
    // serverModules is dereferenced and must not be null, while need may be left out.
    UpgradeOpError query(QVector<ModuleVersion>* serverModules, QVector<ModuleVersion> installed = {},
                         QVector<ModuleVersion>* need = nullptr) {
        QVector<ModuleVersion> needUpgrade;
        const UpgradeOpError result = engine_.queryModuleVersions(installed, needUpgrade, *serverModules);
        if (need) *need = needUpgrade;
        return result;
    }

    // Members are built in this order and destroyed in reverse. The key is therefore in the
    // environment before the engine exists, and the engine goes before the server, the capture and
    // the variable.
    vxtest::ScopedEnv aesKey_{"KESTRUN_AES_KEY", vxtest::kTestAesKeyHex};
    vxtest::MessageCapture messages_;
    QString root_;
    std::unique_ptr<vxtest::SimUpgradeServer> server_;
    CUpgrade engine_;
};

TEST_F(UpgradeQueryTest, SendsPathTokenAndHeadersExactly) {
    QVector<ModuleVersion> modules;
    ASSERT_EQ(query(&modules), UpgradeSuccess);
    const QList<QJsonObject> requests = server_->requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0]["path"].toString(), "/api/check/-42");
    EXPECT_TRUE(requests[0]["token_ok"].toBool());
    QStringList ours;
    // The record also holds headers the network library adds by itself. Keeping just the three
    // prefixes leaves those out, while the list comparison below still checks the order in which
    // ours were sent.
    for (const QJsonValue& line : requests[0]["headers"].toArray()) {
        const QString text = line.toString();
        if (text.startsWith("token") || text.startsWith("productname") || text.startsWith("uuid")) ours << text;
    }
    EXPECT_EQ(ours, QStringList({"token:fc53c2a5eb71a292dd0c612ea6055e1f", "productname:Halvex Desk",
                                 QString("uuid:") + kUuid}));
}

TEST_F(UpgradeQueryTest, OnlyTheTestAndInternalServersAreQueriedInClear) {
    // "Test" differs from "test" only in its capital letter and must go out over https, which
    // shows that the name is compared case-sensitively.
    const struct {
        const char* name;
        bool plain;
    } cases[] = {{"test", true}, {"inter", true}, {"Test", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record grows over all rounds of the loop, so each round counts from here. The failed
        // https attempt is recorded as well, with "tls" true.
        const int before = server_->requests().size();
        writeCluster(c.name);
        QVector<ModuleVersion> modules;
        // Our server speaks plain HTTP only: an https query fails at the TLS handshake.
        EXPECT_EQ(query(&modules), c.plain ? UpgradeSuccess : UpgradeQueryOrDownloadFailed);
        const QList<QJsonObject> requests = server_->requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.last()["tls"].toBool(), !c.plain);
    }
}

// Builds one well-formed element of the "upgrade" array. Entries in extra replace the defaults,
// and a null entry removes its key: {"OutUrl", QJsonValue()} gives a module that has no OutUrl at
// all.
QJsonObject module(const char* id, QJsonObject extra = {}) {
    QJsonObject m{{"ID", id}, {"OutUrl", QString("http://h/%1.7z").arg(id)}, {"IconUrl", "http://h/i.png"},
                  {"Desc", "d"}, {"ReleaseDate", 5}, {"Size", "3"}, {"Version", "1.0"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        if (it.value().isNull()) {
            m.remove(it.key());
        } else {
            m[it.key()] = it.value();
        }
    }
    return m;
}

// Wraps the modules as {"value":{"upgrade":[...]}}. Whatever top holds, such as a retcode, ends up
// beside "value".
QByteArray answerOf(QJsonArray modules, QJsonObject top = {}) {
    top["value"] = QJsonObject{{"upgrade", modules}};
    return QJsonDocument(top).toJson(QJsonDocument::Compact);
}

TEST_F(UpgradeQueryTest, AnswersAreReadTypeCheckedAndBounded) {
    // The brackets balance, so it is the depth alone, far beyond what Qt's JSON parser accepts,
    // that makes this body fail.
    const QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
    // ids lists the modules the caller still receives, also on failure. With a, b, c where b has
    // an empty IconUrl, reading stops at b and leaves only a. An empty warning means that no
    // particular text is checked for that case.
    struct Case {
        const char* what;
        QJsonObject route;
        UpgradeOpError result;
        QStringList ids;
        QString warning;
    } cases[] = {
        {"no value", {{"body", "{\"retcode\":0}"}}, UpgradeSuccess, {}, ""},
        {"value without upgrade", {{"body", "{\"value\":{}}"}}, UpgradeSuccess, {}, ""},
        {"value not an object", {{"body", "{\"value\":[1]}"}}, UpgradeQueryOrDownloadFailed, {},
         "json format error failed!"},
        {"upgrade not an array", {{"body", "{\"value\":{\"upgrade\":{}}}"}}, UpgradeQueryOrDownloadFailed, {},
         "json format error failed!"},
        {"retcode 0", {{"body", QString(answerOf({module("a")}, {{"retcode", 0}}))}}, UpgradeSuccess, {"a"}, ""},
        {"retcode missing", {{"body", QString(answerOf({module("a")}))}}, UpgradeSuccess, {"a"}, ""},
        {"retcode text", {{"body", QString(answerOf({module("a")}, {{"retcode", "3"}}))}}, UpgradeSuccess, {"a"}, ""},
        {"retcode 3", {{"body", QString(answerOf({module("a")}, {{"retcode", 3}}))}}, UpgradeQueryOrDownloadFailed, {},
         "get json error failed!"},
        {"Url only", {{"body", QString(answerOf({module("a", {{"OutUrl", QJsonValue()}, {"Url", "http://h/u.7z"}})}))}},
         UpgradeSuccess, {"a"}, ""},
        {"empty IconUrl", {{"body", QString(answerOf({module("a"), module("b", {{"IconUrl", ""}}), module("c")}))}},
         UpgradeQueryOrDownloadFailed, {"a"}, "json format error failed!"},
        {"id not a string", {{"body", QString(answerOf({module("a"), module("b", {{"ID", 7}})}))}},
         UpgradeQueryOrDownloadFailed, {"a"}, "json format error failed!"},
        {"element not an object", {{"body", "{\"value\":{\"upgrade\":[3]}}"}}, UpgradeQueryOrDownloadFailed, {},
         "json format error failed!"},
        {"root an array", {{"body", "[1]"}}, UpgradeQueryOrDownloadFailed, {}, "json format error failed!"},
        {"malformed", {{"body", "{\"value\":"}}, UpgradeQueryOrDownloadFailed, {}, "parse json failed!"},
        {"nested too deep", {{"body", QString(deep)}}, UpgradeQueryOrDownloadFailed, {}, "parse json failed!"},
        {"5 MiB", {{"body_size", 5 * 1024 * 1024}}, UpgradeQueryOrDownloadFailed, {}, ""},
        {"status 500", {{"status", 500}, {"body", "boom"}}, UpgradeQueryOrDownloadFailed, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.route);
        // A new capture empties the shared message list, so a case can't pass on a warning left by
        // the one before it.
        vxtest::MessageCapture messages;
        QVector<ModuleVersion> modules;
        EXPECT_EQ(query(&modules), c.result);
        QStringList ids;
        for (const ModuleVersion& m : modules) ids << m.id;
        EXPECT_EQ(ids, c.ids);
        if (!c.warning.isEmpty()) {
            EXPECT_TRUE(messages.contains(c.warning)) << messages.texts().join(" | ").toStdString();
        }
        if (c.result != UpgradeSuccess) {
            EXPECT_TRUE(messages.contains("getVersionInfoFromServer failed"));
        }
    }
    // A failed request names the url and the body.
    answer({{"status", 500}, {"body", "boom"}});
    // The inner captures are gone by now, but the fixture's own capture goes on collecting, so
    // messages_ sees this request.
    QVector<ModuleVersion> modules;
    query(&modules);
    EXPECT_TRUE(messages_.contains("get " + server_->base() + "/api/check/-42 failed! result is boom"));
}

TEST_F(UpgradeQueryTest, NumbersAndTextsOfAModuleTakeTheirDocumentedForms) {
    // The date must be a number and the size a text. 12.9 is cut to 12, while "x" and 1e30, which
    // is too large for qint64, give 0. Size "2.5" gives 2.5, but the number 10 gives 0. None of
    // these makes the query fail, unlike a wrong ID or an empty IconUrl.
    struct Case {
        QJsonValue releaseDate;
        qint64 expectedDate;
        QJsonValue size;
        double expectedSize;
    } cases[] = {
        {12.9, 12, "10", 10}, {"x", 0, "x", 0}, {1e30, 0, 10, 0}, {-7, -7, "2.5", 2.5},
        {QJsonValue(qint64(1) << 40), qint64(1) << 40, QJsonValue(), 0},
    };
    for (const Case& c : cases) {
        // For the last case the size is null, so module() drops the key and the test covers a
        // missing Size.
        QJsonObject extra{{"ReleaseDate", c.releaseDate}, {"Size", c.size}, {"Desc", 5}};
        answerBody(answerOf({module("a", extra)}));
        QVector<ModuleVersion> modules;
        ASSERT_EQ(query(&modules), UpgradeSuccess);
        ASSERT_EQ(modules.size(), 1);
        EXPECT_EQ(modules[0].releaseDate, c.expectedDate);
        EXPECT_EQ(modules[0].size, c.expectedSize);
        EXPECT_TRUE(modules[0].desc.isEmpty()) << "a number is not a text";
        EXPECT_EQ(modules[0].url, "http://h/a.7z");
        EXPECT_EQ(modules[0].iconUrl, "http://h/i.png");
        EXPECT_EQ(modules[0].version, "1.0");
        EXPECT_EQ(modules[0].state, 0);
    }
}

TEST_F(UpgradeQueryTest, UnreadableClusterFileGivesSix) {
    // Takes away the file SetUp wrote. The empty request list below shows that the engine gives up
    // before it contacts a server.
    QFile::remove(engine_.clusterConfigPath());
    QVector<ModuleVersion> modules;
    EXPECT_EQ(query(&modules), UpgradeClusterFileUnreadable);
    EXPECT_TRUE(messages_.contains("read upgrade server cluster info from cfg failed"));
    EXPECT_TRUE(server_->requests().isEmpty());
}

// A short module for the comparison tables. On the installed side date and state matter; on the
// server side version serves as a label that tells which entry was picked.
ModuleVersion mv(const char* id, qint64 date, int state = 0, const char* version = "") {
    ModuleVersion m;
    m.id = id;
    m.releaseDate = date;
    m.state = state;
    m.version = version;
    return m;
}

// Needs neither server nor engine, so it does without the fixture. The table fixes three rules:
// the date must be strictly newer, an installed state of 0 blocks the offer, and the result
// follows the installed order with every newer server entry of the same id.
TEST(UpgradeComparisonTest, OffersOnlyNewerVersionsOfModulesThatTakeUpgrades) {
    struct Case {
        const char* what;
        QVector<ModuleVersion> installed, server;
        QStringList expected;  // versions appended, in order
    } cases[] = {
        {"newer", {mv("a", 5, 1)}, {mv("a", 6, 0, "a6")}, {"a6"}},
        {"state 0 never", {mv("a", 5, 0)}, {mv("a", 9, 0, "a9")}, {}},
        {"equal date", {mv("a", 5, 2)}, {mv("a", 5, 0, "a5")}, {}},
        {"older", {mv("a", 5, 3)}, {mv("a", 4, 0, "a4")}, {}},
        {"negative dates compare signed", {mv("a", -3, 1)}, {mv("a", -2, 0, "a-2")}, {"a-2"}},
        {"id twice", {mv("a", 1, 1)}, {mv("a", 2, 0, "first"), mv("b", 9, 0, "b"), mv("a", 3, 0, "second")},
         {"first", "second"}},
        {"installed order", {mv("b", 1, 1), mv("a", 1, 1)}, {mv("a", 2, 0, "a2"), mv("b", 2, 0, "b2")}, {"b2", "a2"}},
        {"nothing installed", {}, {mv("a", 2, 0, "a2")}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts with an entry of its own to prove that results are appended and that the caller's
        // list is not cleared.
        QVector<ModuleVersion> need{mv("kept", 0, 0, "kept")};
        EXPECT_TRUE(getUpdateModuleInfo(c.installed, c.server, need));
        QStringList versions;
        for (const ModuleVersion& m : need) versions << m.version;
        EXPECT_EQ(versions, QStringList{"kept"} + c.expected);
    }
}

TEST_F(UpgradeQueryTest, JobOneReportsOnTheOwnersThreadAndRefusesASecondStart) {
    const QString solution = root_ + "/Solution.xml";
    // Module a has state 1 and b has state 0, both with date 1. Reading this file gives the engine
    // its installed modules for the first start.
    vxtest::writeFile(solution, "<S><SolutionS><M id=\"a\"><ReleaseDate>1</ReleaseDate><State>1</State></M>"
                                "<M id=\"b\"><ReleaseDate>1</ReleaseDate><State>0</State></M></SolutionS></S>");
    // The answer comes slowly, so the job still runs at the second start.
    const QByteArray body = answerOf({module("a"), module("b")});
    // Spreads the answer over about a second whatever its length: a body of 240 bytes would make
    // 30 chunks with 33 ms each. The body must have at least 8 bytes, or the division would be by
    // zero.
    answer({{"body", QString(body)}, {"chunk", 8}, {"delay_ms", 1000 / (body.size() / 8)}});

    QThread* receivedOn = nullptr;
    // Lives on the test's thread and is the context of the connection. A signal sent from the
    // job's thread is therefore queued, and the lambda runs here once events are processed.
    QObject receiver;
    QObject::connect(&engine_, &CUpgrade::signalGetUpdateModuleVersionFinish, &receiver,
                     [&](UpgradeOpError, QVector<ModuleVersion>, QVector<ModuleVersion>) {
                         receivedOn = QThread::currentThread();
                     });
    engine_.startGetUpdateModuleVersion(solution, "first-uuid");
    ASSERT_TRUE(engine_.isRunning());
    EXPECT_EQ(engine_.timeOuts().requestTimeoutMs, 5000);
    // The missing path is deliberate. No read error for it may appear, which shows that the
    // running check comes before the solution file is read.
    engine_.startGetUpdateModuleVersion(root_ + "/missing.xml", "second-uuid");
    EXPECT_TRUE(messages_.contains("last upgrade is running now"));
    EXPECT_FALSE(messages_.contains("getModuleVersionFromSolutionInfoFile from" + root_ + "/missing.xml failed!"));

    // The queued signal arrives only while this thread processes events, so a plain wait() would
    // not deliver it. The limit keeps a lost signal from hanging the test.
    QElapsedTimer waited;
    waited.start();
    while (!receivedOn && waited.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // The end signal can arrive while the thread is still finishing, and a start in that moment
    // would be refused.
    engine_.wait(10000);
    EXPECT_EQ(receivedOn, QThread::currentThread());
    const QList<QJsonObject> requests = server_->requests();
    ASSERT_EQ(requests.size(), 1);
    // The refused start must not have replaced the uuid of the job under way.
    EXPECT_TRUE(requests[0]["headers"].toArray().contains("uuid:first-uuid"));

    // A further start after the end runs again, with its own results.
    vxtest::JobOutcome outcome;
    // Both modules are now newer than the installed date 1. Both come back as server modules, but
    // only a is offered, since b is installed with state 0.
    answerBody(answerOf({module("a", {{"ReleaseDate", 2}}), module("b", {{"ReleaseDate", 2}})}));
    engine_.setLocalModules({mv("a", 1, 1), mv("b", 1, 0)}, "third-uuid");
    outcome = vxtest::runJob(engine_, 1);
    ASSERT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.result, UpgradeSuccess);
    ASSERT_EQ(outcome.serverModules.size(), 2);
    ASSERT_EQ(outcome.needUpgrade.size(), 1);
    EXPECT_EQ(outcome.needUpgrade[0].id, "a");
}

TEST_F(UpgradeQueryTest, StartWithAnUnreadableSolutionFileDoesNothing) {
    // The file is read on the caller's thread before a mode is set or the thread starts. The
    // checks can therefore follow at once, without waiting.
    engine_.startGetUpdateModuleVersion(root_ + "/missing.xml", "u");
    EXPECT_FALSE(engine_.isRunning());
    EXPECT_EQ(engine_.currentMode(), 0);
    EXPECT_TRUE(messages_.contains("getModuleVersionFromSolutionInfoFile from" + root_ + "/missing.xml failed!"));
}

// For an application directory <base>/a/b/app the engine has to look at <base>/a/ToolBox.exe.
TEST_F(UpgradeQueryTest, ToolBoxIsLookedForTwoLevelsUp) {
    const QString base = vxtest::scratchDir();
    const struct {
        const char* appDir;
        bool toolBox;
        bool expected;
    } cases[] = {
        {"/a/b/app", true, true},
        {"/a/b/app", false, false},
        {"/missing/x/app", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appDir);
        QDir().mkpath(base + "/a/b/app");
        // The cases share one directory tree, so the file of the first case must go before the
        // second expects none.
        QFile::remove(base + "/a/ToolBox.exe");
        if (c.toolBox) vxtest::writeFile(base + "/a/ToolBox.exe", "tool");
        CUpgrade engine;
        engine.setAppDir(base + c.appDir);
        EXPECT_EQ(engine.hasToolBox(), c.expected);
    }
}

}  // namespace
