// The common-services stand-in: AES helpers keyed by their setting, and the
// HTTP client's limits against the simulated server.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "QtTestApp.h"
#include "UpgradeTestSupport.h"
#include "kestrun/Aes.h"
#include "kestrun/CHttp.h"

namespace {

TEST(KestrunAesTest, RoundTripNeedsTheKeySetting) {
    vxtest::ScopedEnv key("KESTRUN_AES_KEY", vxtest::kTestAesKeyHex);
    QByteArray sealed, sealedAgain, plain;
    ASSERT_EQ(Kestrun::AES_Encrypt("upgrade.example:443", sealed), Kestrun::ERR_OK);
    ASSERT_EQ(Kestrun::AES_Encrypt("upgrade.example:443", sealedAgain), Kestrun::ERR_OK);
    // The 19 characters are padded to two AES blocks, 32 bytes, and the 16-byte IV stands in
    // front, which gives 48.
    EXPECT_EQ(sealed.size(), 16 + 32);
    EXPECT_NE(sealed, sealedAgain) << "a fresh IV each time";
    Kestrun::AES_Decrypt(sealed, plain);
    EXPECT_EQ(plain, "upgrade.example:443");
    // What `openssl enc -aes-256-cbc` writes, behind its IV, decrypts too.
    Kestrun::AES_Decrypt(QByteArray::fromHex(vxtest::opensslEncryptHex("by openssl").toLatin1()), plain);
    EXPECT_EQ(plain, "by openssl");

    // In turn: 24 bytes behind the IV, which is no whole number of blocks; less than an IV;
    // nothing; and one byte too many. Decryption has no result code here, so an empty output is
    // the sign of failure, and the text left from the last success must be cleared.
    for (const QByteArray& broken : {sealed.left(40), sealed.left(15), QByteArray(), sealed + "x"}) {
        Kestrun::AES_Decrypt(broken, plain);
        EXPECT_TRUE(plain.isEmpty());
    }
    // An unset or empty value, one that is too short, and one of 64 characters, the length of a
    // 256-bit key in hex, that are not hex digits.
    for (const QByteArray& setting : {QByteArray(), QByteArray("abcd"), QByteArray(64, 'g')}) {
        vxtest::ScopedEnv other("KESTRUN_AES_KEY", setting);
        // Filled beforehand so that output left untouched by a failure would show.
        QByteArray out = "stale";
        EXPECT_NE(Kestrun::AES_Encrypt("x", out), Kestrun::ERR_OK);
        Kestrun::AES_Decrypt(sealed, out);
        EXPECT_TRUE(out.isEmpty());
    }
}

class KestrunHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        vxtest::testApp();
        server_ = std::make_unique<vxtest::SimUpgradeServer>(vxtest::scratchDir());
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // server that did not start.
        ASSERT_TRUE(server_->started());
        http_.InitData();
    }
    // Members are destroyed in reverse order, so the client goes before the server it talks to.
    std::unique_ptr<vxtest::SimUpgradeServer> server_;
    CHttp http_;
};

TEST_F(KestrunHttpTest, InfoKeepsTheBodyOfAFailedStatusAndRefusesLargeBodies) {
    server_->setRoute("/ok", {{"body", "fine"}});
    server_->setRoute("/gone", {{"status", 404}, {"body", "no such thing"}});
    // One byte over 4 MiB (4194304 bytes) is refused, while the next route serves exactly 4 MiB
    // and must pass, which pins the limit from both sides.
    server_->setRoute("/big", {{"body_size", 4 * 1024 * 1024 + 1}});
    server_->setRoute("/limit", {{"body_size", 4 * 1024 * 1024}});
    EXPECT_EQ(http_.GetInfo(server_->base() + "/ok", {"a:b"}), HTTP_OK);
    EXPECT_EQ(http_.GetResult(), "fine");
    EXPECT_EQ(http_.GetInfo(server_->base() + "/gone", {}), HTTP_ERR_STATUS);
    EXPECT_EQ(http_.GetResult(), "no such thing");
    EXPECT_EQ(http_.GetInfo(server_->base() + "/limit", {}), HTTP_OK);
    EXPECT_EQ(http_.GetResult().size(), 4 * 1024 * 1024);
    EXPECT_EQ(http_.GetInfo(server_->base() + "/big", {}), HTTP_ERR_TOO_LARGE);
}

TEST_F(KestrunHttpTest, HeaderLinesWithLineBreaksAndOtherSchemesAreRefusedUnsent) {
    // The route exists and would answer, so a refusal below comes from the header line alone.
    server_->setRoute("/ok", {{"body", "fine"}});
    EXPECT_EQ(http_.GetInfo(server_->base() + "/ok", {"uuid:x\r\nX-Evil: 1"}), HTTP_ERR_BAD_REQUEST);
    // A lone line feed is tested as well, since it could also split one header into two.
    EXPECT_EQ(http_.GetInfo(server_->base() + "/ok", {"uuid:x\nX-Evil: 1"}), HTTP_ERR_BAD_REQUEST);
    EXPECT_EQ(http_.GetInfo("file:///etc/passwd", {}), HTTP_ERR_BAD_REQUEST);
    EXPECT_TRUE(server_->requests().isEmpty());
}

TEST_F(KestrunHttpTest, RedirectsAreFollowedWithinHttpOnly) {
    server_->setRoute("/file", {{"status", 302}, {"location", "file:///etc/passwd"}});
    // The first request is plain HTTP and allowed; it is the redirect's target scheme that makes
    // the transfer fail.
    EXPECT_EQ(http_.GetInfo(server_->base() + "/file", {}), HTTP_ERR_TRANSFER);
    // Each route /r0 to /r6 points to the next, and /r7 ends the chain. From /r2 the hops lead to
    // /r3, /r4, /r5, /r6 and /r7, which makes five; from /r1 there is one more, and that is too
    // many.
    for (int i = 0; i < 7; ++i)
        server_->setRoute(QString("/r%1").arg(i),
                          {{"status", 302}, {"location", QString("%1/r%2").arg(server_->base()).arg(i + 1)}});
    server_->setRoute("/r7", {{"body", "end"}});
    EXPECT_EQ(http_.GetInfo(server_->base() + "/r2", {}), HTTP_OK) << "five redirects";
    EXPECT_EQ(http_.GetResult(), "end");
    EXPECT_EQ(http_.GetInfo(server_->base() + "/r1", {}), HTTP_ERR_TRANSFER) << "six redirects";
}

size_t takeAll(char*, size_t size, size_t count, void* user) {
    *static_cast<int*>(user) += static_cast<int>(size * count);
    // Returning the full size reports everything as taken; with curl-style write callbacks a
    // smaller number would abort the transfer.
    return size * count;
}

TEST_F(KestrunHttpTest, SilentServersAreGivenUpWithinTheLimits) {
    server_->setRoute("/quiet", {{"silence_s", 20}});
    http_.setTimeOut(1000, 512, 20);
    QElapsedTimer took;
    took.start();
    EXPECT_EQ(http_.GetInfo(server_->base() + "/quiet", {}), HTTP_ERR_TRANSFER);
    // Downloads give up when too slow: here under 512 bytes/s for a second.
    http_.setTimeOut(1000, 512, 1);
    int bytes = 0;
    EXPECT_EQ(http_.DownloadFile(server_->base() + "/quiet", DonwloadFileParam{takeAll, &bytes, nullptr}),
              HTTP_ERR_TRANSFER);
    // The time covers both requests to the silent route. Waiting out its 20 s of silence even once
    // would exceed the 15 s allowed.
    EXPECT_LT(took.elapsed(), 15000);
    server_->setRoute("/gone", {{"status", 404}, {"body", "no such thing"}});
    EXPECT_EQ(http_.DownloadFile(server_->base() + "/gone", DonwloadFileParam{takeAll, &bytes, nullptr}),
              HTTP_ERR_STATUS);
    // The counter runs across both downloads, so neither the silent answer nor the 404 body may
    // have reached the callback.
    EXPECT_EQ(bytes, 0) << "an error page never reaches the callback";
}

}  // namespace
