// The server cluster file: fixtures written by hand with values encrypted by
// the openssl tool, the reader's rules and warnings, and the writer.
#include <gtest/gtest.h>

#include "QtTestApp.h"
#include "ServerCluster.h"
#include "UpgradeTestSupport.h"

namespace {

using vxtest::opensslEncryptHex;

// A server in plain text as a test states it; clusterXml() encrypts the address and leaves the
// name readable.
struct Server {
    QString name, svrurl;
};

// A cluster file as the writer lays it out; values given here are encrypted.
QByteArray clusterXml(const QString& current, const QList<Server>& servers, const QString& prefix = "/api",
                      const QString& key = "secret", const QString& path = "/check") {
    // Empty text stays empty instead of becoming an encrypted empty string, so a test can produce
    // an attribute such as prefix="".
    auto enc = [](const QString& text) { return text.isEmpty() ? QString() : opensslEncryptHex(text); };
    QString xml = "<?xml version=\"1.0\"?>\n<UpgradeServer>\n";
    xml += QString("  <Upgrade key=\"%1\" prefix=\"%2\" path=\"%3\"/>\n").arg(enc(key), enc(prefix), enc(path));
    xml += "  <CurrServer>" + current + "</CurrServer>\n  <Servers>\n";
    for (const Server& s : servers)
        xml += QString("    <Server name=\"%1\" svrurl=\"%2\"/>\n").arg(s.name, enc(s.svrurl));
    xml += "  </Servers>\n</UpgradeServer>\n";
    return xml.toUtf8();
}

class ServerClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        vxtest::testApp();
        file_ = vxtest::scratchDir() + "/UpgradeServerCluster.xml";
    }
    // Writes and reads the same file_, because the reader's warnings contain the path and the
    // tests compare it.
    bool read(const QByteArray& xml, ServerClusterInfo* record) {
        vxtest::writeFile(file_, xml);
        return readServerClusterInfo(file_, record);
    }

    // Gives each test a working key from the start; a test that needs another key or none puts a
    // second ScopedEnv over it.
    vxtest::ScopedEnv aesKey_{"KESTRUN_AES_KEY", vxtest::kTestAesKeyHex};
    vxtest::MessageCapture messages_;
    QString file_;
};

TEST_F(ServerClusterTest, ReadsEncryptedFieldsAndTheLaterServerOfTheCurrentName) {
    ServerClusterInfo record;
    // Two servers are called "main", at indexes 1 and 2. The later one wins, so currIndex is 2.
    ASSERT_TRUE(read(clusterXml("main", {{"backup", "b.example:8443"}, {"main", "m1.example"}, {"main", "m2.example"}}),
                     &record));
    EXPECT_EQ(record.prefix, "/api");
    EXPECT_EQ(record.key, "secret");
    EXPECT_EQ(record.path, "/check");
    ASSERT_EQ(record.servers.size(), 3);
    EXPECT_EQ(record.servers[0].svrurl, "b.example:8443");
    EXPECT_EQ(record.currIndex, 2);
}

TEST_F(ServerClusterTest, ReadingIntoAFilledRecordCountsItsEarlierServers) {
    ServerClusterInfo record;
    // The reader appends to the list and does not clear it. With one old server in front, the
    // server read from the file lands at index 1, and currIndex counts from the start of the whole
    // list. Reusing a record therefore accumulates servers.
    record.servers = {{"old", "o.example"}};
    ASSERT_TRUE(read(clusterXml("main", {{"main", "m.example"}}), &record));
    ASSERT_EQ(record.servers.size(), 2);
    EXPECT_EQ(record.currIndex, 1);
    EXPECT_EQ(record.servers[record.currIndex].svrurl, "m.example");
}

TEST_F(ServerClusterTest, CurrentNameWithoutServerIsInvalid) {
    for (const QList<Server>& servers : {QList<Server>{{"other", "o.example"}}, QList<Server>{}}) {
        // A capture of its own for each pass, so that warnings from the pass before cannot satisfy
        // the check.
        vxtest::MessageCapture messages;
        ServerClusterInfo record;
        EXPECT_FALSE(read(clusterXml("main", servers), &record));
        EXPECT_TRUE(messages.inOrder("invalid ServerInfo", "Curr Server Info Invalid in " + file_))
            << messages.texts().join(" | ").toStdString();
    }
}

TEST_F(ServerClusterTest, EmptyPrefixFailsWithBothWarningsInOrder) {
    ServerClusterInfo record;
    // The empty prefix reaches the file as prefix="". The general attribute warning comes first,
    // then the one that names the prefix and the file.
    EXPECT_FALSE(read(clusterXml("main", {{"main", "m.example"}}, ""), &record));
    EXPECT_TRUE(messages_.inOrder("get node attribute name failed!",
                                  "get Node Upgrade Attribute prefix from " + file_ + " failed"));
}

TEST_F(ServerClusterTest, AttributesThatDoNotDecryptFailTheRead) {
    // Encrypting the same text again must give the same hex digits as inside clusterXml();
    // otherwise replace() would find nothing and the file would stay valid. Forty hex digits are
    // 20 bytes, which is not a multiple of the 16-byte AES block.
    const QString good = opensslEncryptHex("m.example");
    struct Case {
        const char* what;
        QByteArray xml;
        QByteArray aesKey;
        // The %1 is filled with the file path in the check below. With a wrong or missing key the
        // expected warning is about the prefix, not about a server address.
        const char* warning;
    } cases[] = {
        {"svrurl cut short", clusterXml("main", {{"main", "m.example"}}).replace(good.toLatin1(), good.left(40).toLatin1()),
         vxtest::kTestAesKeyHex, "set Server node attribute svrurl from %1 failed"},
        {"svrurl not hex at all", clusterXml("main", {{"main", "m.example"}}).replace(good.toLatin1(), "zz-not-hex"),
         vxtest::kTestAesKeyHex, "set Server node attribute svrurl from %1 failed"},
        {"another key", clusterXml("main", {{"main", "m.example"}}),
         "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100",
         "get Node Upgrade Attribute prefix from %1 failed"},
        {"no key setting", clusterXml("main", {{"main", "m.example"}}), QByteArray(),
         "get Node Upgrade Attribute prefix from %1 failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vxtest::writeFile(file_, c.xml);
        // Lies over the fixture's key for this one case. The empty value stands for the case
        // without a key.
        vxtest::ScopedEnv key("KESTRUN_AES_KEY", c.aesKey);
        vxtest::MessageCapture messages;
        ServerClusterInfo record;
        EXPECT_FALSE(readServerClusterInfo(file_, &record));
        EXPECT_TRUE(messages.contains(QString(c.warning).arg(file_))) << messages.texts().join(" | ").toStdString();
    }
}

TEST_F(ServerClusterTest, MissingElementsFailTheRead) {
    // replace() changes a QByteArray in place, so each case below edits its own copy and this one
    // stays complete.
    const QByteArray whole = clusterXml("main", {{"main", "m.example"}});
    struct Case {
        QByteArray xml;
        // The texts are those the reader prints: a missing CurrServer is also reported as "get
        // node Upgrade", told apart from a missing Upgrade element by the wording after it.
        QString warning;
    } cases[] = {
        {"<UpgradeServer/>", "get node Upgrade from file from " + file_ + " failed"},
        {QByteArray(whole).replace("<CurrServer>main</CurrServer>", ""), "get node Upgrade from " + file_ + " failed"},
        {QByteArray(whole).replace("<Servers>", "<Other>").replace("</Servers>", "</Other>"),
         "get node Servers from " + file_ + " failed"},
        {QByteArray(whole).replace("name=\"main\"", "name=\"\""),
         "set Server node attribute name from " + file_ + " failed"},
        {"not xml", "load file " + file_ + " failed!"},
    };
    for (const Case& c : cases) {
        vxtest::MessageCapture messages;
        ServerClusterInfo record;
        EXPECT_FALSE(read(c.xml, &record)) << c.xml.toStdString();
        EXPECT_TRUE(messages.contains(c.warning)) << messages.texts().join(" | ").toStdString();
    }
}

TEST_F(ServerClusterTest, WrittenFileReadsBackTheSameRecord) {
    ServerClusterInfo written;
    // The port, the non-ASCII letter and the space in the key below check that such values survive
    // encryption, hex and XML unchanged.
    written.servers = {{"test", "127.0.0.1:8080"}, {"main", "upgrade.example/ü"}};
    written.currIndex = 1;
    written.prefix = "/api/v2";
    written.path = "/check";
    written.key = "s3cret key";
    ASSERT_TRUE(writeServerClusterInfo(written, file_));

    const QByteArray text = vxtest::readFile(file_);
    EXPECT_FALSE(text.contains("s3cret")) << "values are stored encrypted";
    // The file stores the name of the current server, not its index, so the reader has to find
    // index 1 again from "main".
    EXPECT_TRUE(text.contains("<CurrServer>main</CurrServer>"));
    // A new record is needed, since the reader would append to the servers already in a used one.
    ServerClusterInfo back;
    ASSERT_TRUE(readServerClusterInfo(file_, &back));
    EXPECT_EQ(back.currIndex, 1);
    ASSERT_EQ(back.servers.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(back.servers[i].name, written.servers[i].name);
        EXPECT_EQ(back.servers[i].svrurl, written.servers[i].svrurl);
    }
    EXPECT_EQ(back.prefix, written.prefix);
    EXPECT_EQ(back.path, written.path);
    EXPECT_EQ(back.key, written.key);
}

TEST_F(ServerClusterTest, WriterRefusesAnInvalidRecordAndAMissingKey) {
    ServerClusterInfo record;
    record.servers = {{"main", "m.example"}};
    // With one server the only valid index is 0, so this is the smallest index that is too large.
    record.currIndex = 1;  // equal to the count
    record.prefix = record.path = record.key = "x";
    EXPECT_FALSE(writeServerClusterInfo(record, file_));
    EXPECT_TRUE(messages_.contains("current serverClusterInfo invaild!"));
    EXPECT_FALSE(QFile::exists(file_));

    // The index is made valid so that the missing key is the one remaining reason to refuse.
    record.currIndex = 0;
    vxtest::ScopedEnv noKey("KESTRUN_AES_KEY", QByteArray());
    EXPECT_FALSE(writeServerClusterInfo(record, file_));
    EXPECT_TRUE(messages_.contains("set Node Upgrade Attribute key failed!"));
    // The writer has to fail before it creates the file, so a refused record leaves no partial
    // file behind.
    EXPECT_FALSE(QFile::exists(file_));
}

}  // namespace
