// Real tunnels: the library's tunnel and session code on one side of a PTCP
// or nolt channel over loopback UDP (or a TCP-relay channel), the simulated
// device in its own process on the other, and real TCP servers behind the
// device. Every transfer is checked by length and SHA-256.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "StreamChecks.h"
#include "TcpServers.h"
#include "TouLogLines.h"
#include "TunnelHarness.h"

using namespace ProxyTest;

namespace {

// 2 MiB in CI; bench/tunnel/run.sh asks for 16 MiB through TUNNEL_PATH_BYTES.
uint64_t bytesEachWay()
{
    const char* text = std::getenv("TUNNEL_PATH_BYTES");
    const uint64_t n = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
    return n > 0 ? n : 2 * 1024 * 1024;
}

struct Transfer {
    uint32_t seed;
    std::atomic<uint64_t> written{0};
    uint64_t received = 0;
    std::string receivedHash;
    bool sent = false;
};

// Writes the seeded stream and reads `total` bytes back at once, then closes.
void runTransfer(LocalTcpPair& pair, Transfer& t, uint64_t total)
{
    std::thread writer([&] { t.sent = sendStream(pair.peer, t.seed, total, &t.written); });
    t.receivedHash = receiveStream(pair.peer, total, &t.received);
    writer.join();
}

std::string kindName(const ::testing::TestParamInfo<const char*>& info)
{
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

}  // namespace

// The channel kinds a tunnel runs over. A failed case prints the library's
// log (nothing else prints it while it is collected).
class TunnelEachKind : public ::testing::TestWithParam<const char*> {
protected:
    void TearDown() override
    {
        if (HasFailure()) std::fprintf(stderr, "library log:\n%s", libraryLog.text().c_str());
    }
    ChannelTest::TouLogLines libraryLog;
};
INSTANTIATE_TEST_SUITE_P(Kinds, TunnelEachKind, ::testing::Values("ptcp", "nolt", "nolt-sub", "tcp"), kindName);

// The kinds whose channel has a send window of its own (one message per
// datagram): flow control is theirs.
class TunnelDatagramKind : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Kinds, TunnelDatagramKind, ::testing::Values("ptcp", "nolt", "nolt-sub"), kindName);

TEST_P(TunnelEachKind, EightConnectionsToEchoAndFileServers)
{
    TransferServers servers(bytesEachWay());
    TunnelHarness h({}, GetParam());
    ASSERT_TRUE(h.connected());
    LocalEnds pairs = transferEightAtOnce(
        [&](int i, uint16_t port) {
            int state = -1;
            std::unique_ptr<LocalTcpPair> pair = h.open(port, &state);
            if (!pair) ADD_FAILURE() << "connection " << i << ": session state " << state;
            return pair;
        },
        bytesEachWay(), servers);
    EXPECT_EQ(pairs.size(), 8u);
}

// The device stops reading the channel: the tunnel stops taking the local
// writer's bytes (its writes block) once the buffers on the way are full,
// and everything arrives after the device reads again.
TEST_P(TunnelDatagramKind, DeviceThatStopsReadingBlocksTheLocalWriter)
{
    constexpr uint64_t kUpload = 16 * 1024 * 1024;
    FileServer files(kFileSeed, kUpload);
    TunnelHarness h({}, GetParam());
    ASSERT_TRUE(h.connected());
    std::unique_ptr<LocalTcpPair> pair = h.open(files.port());
    ASSERT_TRUE(pair);

    Transfer t;
    t.seed = 0xB10C;
    h.device->command("pause-read 60000");
    std::thread run([&] { runTransfer(*pair, t, kUpload); });
    // The writer comes to a standstill of 500 ms short of the whole upload;
    // then the device reads again. A writer that is never held ends the look
    // with the whole upload written (or, at worst, when the device's pause
    // runs out), however slowly a busy machine lets it write.
    uint64_t last = 0;
    auto stillSince = std::chrono::steady_clock::now();
    bool stalled = false;
    while (!stalled && last < kUpload) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const uint64_t now = t.written.load();
        if (now != last) stillSince = std::chrono::steady_clock::now();
        last = now;
        stalled = now > 0 && now < kUpload && std::chrono::steady_clock::now() - stillSince >= std::chrono::milliseconds(500);
    }
    h.device->command("resume-read");
    EXPECT_TRUE(stalled) << "the writer went on while the device read nothing";
    run.join();
    EXPECT_EQ(t.received, kUpload);
    EXPECT_EQ(t.receivedHash, streamHash(kFileSeed, kUpload));
    pair.reset();
    ASSERT_TRUE(testsupport::eventually([&] { return files.uploads().size() == 1; }));
    EXPECT_EQ(files.uploads()[0], streamHash(t.seed, kUpload));
}

// The local reader pauses for 2 s: the session keeps a payload pending and
// the rest waits in the channel; nothing is lost.
TEST_P(TunnelDatagramKind, PausedLocalReaderLeavesThePayloadPending)
{
    constexpr uint64_t kDownload = 16 * 1024 * 1024;
    FileServer files(kFileSeed, kDownload);
    TunnelHarness h({}, GetParam());
    ASSERT_TRUE(h.connected());
    std::unique_ptr<LocalTcpPair> pair = h.open(files.port());
    ASSERT_TRUE(pair);
    ProxySessionPtr session = h.session(0);
    ASSERT_TRUE(session);

    std::thread writer([&] { sendStream(pair->peer, 0x5107, kDownload); });
    EXPECT_TRUE(holdOffUntilPending(session, std::chrono::seconds(2)));
    uint64_t got = 0;
    EXPECT_EQ(receiveStream(pair->peer, kDownload, &got), streamHash(kFileSeed, kDownload));
    EXPECT_EQ(got, kDownload);
    writer.join();
}

TEST(TunnelRealPath, DelayedAnswerKeepsTheSessionWaiting)
{
    EchoServer echo;
    TunnelHarness h({"--delay-ms", "400"});
    ASSERT_TRUE(h.connected());
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<LocalTcpPair> pair = h.open(echo.port());
    ASSERT_TRUE(pair);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    Transfer t;
    t.seed = 9;
    runTransfer(*pair, t, 50000);
    EXPECT_EQ(t.receivedHash, streamHash(9, 50000));
}

TEST(TunnelRealPath, DeviceAnswersForWhatItCannotOpen)
{
    EchoServer echo;
    TunnelHarness h({"--sinv", "1"});
    ASSERT_TRUE(h.connected());
    int state = -1;
    EXPECT_FALSE(h.open(echo.port(), &state));
    EXPECT_EQ(state, sessionConnRepeatId);
    // A port held bound but not listening refuses the device's connection.
    uint16_t refusing = 0;
    const int holder = boundLoopbackTcp(refusing, 0);
    EXPECT_FALSE(h.open(refusing, &state));
    ::close(holder);
    EXPECT_EQ(state, sessionDisconnect);
}

// Destroying the tunnel closes it with one touTypeFin and no session "DISC".
TEST_P(TunnelEachKind, DestructionSendsOneFinAndNoDisc)
{
    EchoServer echo;
    TunnelHarness h({"--record"}, GetParam());
    ASSERT_TRUE(h.connected());
    std::unique_ptr<LocalTcpPair> a = h.open(echo.port());
    std::unique_ptr<LocalTcpPair> b = h.open(echo.port());
    ASSERT_TRUE(a && b);
    h.close();
    // The Fin has left the tunnel when close() returns; a loaded device may
    // read it late, so only a device that never does fails here.
    ASSERT_TRUE(h.device->waitLine("fin", testsupport::kNoProgressMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(h.device->countLines("frame 14"), 1u);
    EXPECT_EQ(h.device->countLines("frame 12"), 0u);
    EXPECT_EQ(h.device->countLines("frame 11"), 2u);
}

// Syns for sub channels that reach the device together: the first "CONN"
// leaves while the device still opens the other sub channels, not after the
// last of them (each costs the transport its buffers, and a loaded device
// took seconds for a burst of 256).
TEST(TunnelRealPath, BurstOfSubChannelSynsIsAnsweredBeforeEverySubChannelIsOpen)
{
    constexpr int kBurst = 16;
    EchoServer echo;
    TunnelHarness h({"--record"}, "nolt-sub");
    ASSERT_TRUE(h.connected());
    // The device reads nothing until every Syn waits in its channel.
    h.device->command("pause-read 600000");
    ASSERT_TRUE(h.device->waitLine("reading paused", testsupport::kNoProgressMs));
    std::vector<std::unique_ptr<LocalTcpPair>> pairs(kBurst);
    std::vector<std::thread> openers;
    for (int i = 0; i < kBurst; ++i) openers.emplace_back([&, i] { pairs[i] = h.open(echo.port()); });
    const bool allSent = testsupport::eventually([&] { return h.synsSent() == kBurst; });
    h.device->command("resume-read");
    for (std::thread& opener : openers) opener.join();
    ASSERT_TRUE(allSent);
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(pairs[i]) << "session " << i;

    size_t opened = 0;
    size_t openedBeforeFirstAnswer = 0;
    bool answered = false;
    for (const std::string& line : h.device->lines()) {
        if (line.compare(0, 7, "answer ") == 0) answered = true;
        if (line.compare(0, 19, "sub channel opened ") != 0) continue;
        ++opened;
        if (!answered) ++openedBeforeFirstAnswer;
    }
    EXPECT_EQ(opened, static_cast<size_t>(kBurst));
    EXPECT_LT(openedBeforeFirstAnswer, static_cast<size_t>(kBurst))
        << "every sub channel of the burst was opened before the first answer left";
}

// Messages the device should not send: a wrong-size one is refused by the
// checks, data for an unknown session and a session request are dropped, and
// the tunnel goes on; a Fin ends it.
TEST_P(TunnelEachKind, StrayDeviceMessagesLeaveTheTunnelWorking)
{
    EchoServer echo;
    TunnelHarness h({}, GetParam());
    ASSERT_TRUE(h.connected());
    // On a stream the TCP channel cuts messages by the same sizes, so a
    // wrong-size one would take the next message's bytes: datagram kinds only.
    const bool stream = std::string(GetParam()) == "tcp";
    if (!stream) h.device->command("wrong-size");
    h.device->command("unknown-data");
    h.device->command("syn");
    if (!stream) {
        ASSERT_TRUE(testsupport::eventually([&] { return libraryLog.count("packet.size()[16] != [22]packetLength") == 1; }));
    }
    std::unique_ptr<LocalTcpPair> pair = h.open(echo.port());
    ASSERT_TRUE(pair);
    Transfer t;
    t.seed = 7;
    runTransfer(*pair, t, 100000);
    EXPECT_EQ(t.receivedHash, streamHash(7, 100000));
    h.device->command("fin");
    EXPECT_TRUE(testsupport::eventually([&] { return h.tunnel->getState() == proxyChannelStateDisconnect; }));
    EXPECT_EQ(h.tunnel->getReason(), proxyReasonPtcpRemoteClose);
}

// Sub-channel mode (nolt towards a device of version 1.0.0): each session
// opens its own nolt sub channel without handshake, the Syn carries the MTU
// and the channel's nolt id (28 bytes), and the device's 24-byte "CONN"
// completes the channel with the device's end. The session's data then goes
// on its sub channel only; acknowledgements stay on the main channel.
TEST(TunnelRealPath, SubChannelSessionsCarryTheirDataOnTheirOwnChannel)
{
    EchoServer echo;
    TunnelHarness h({"--record"}, "nolt-sub");
    ASSERT_TRUE(h.connected());
    std::unique_ptr<LocalTcpPair> pairs[2] = {h.open(echo.port()), h.open(echo.port())};
    ASSERT_TRUE(pairs[0] && pairs[1]);
    const std::vector<P2PChannelPtr> subs = h.subChannels();
    ASSERT_EQ(subs.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ProxySessionPtr session = h.session(i);
        ASSERT_TRUE(session);
        // Connected only once the device's connId has completed it.
        EXPECT_EQ(subs[i]->getState(), ptcpChannelStateConnSuccess);
        EXPECT_EQ(session->getChannelId(), subs[i]->getChannelId());
        EXPECT_NE(session->getChannelId(), h.main->getChannelId());
        Transfer t;
        t.seed = 0x5B0 + static_cast<uint32_t>(i);
        runTransfer(*pairs[i], t, 300000);
        EXPECT_EQ(t.receivedHash, streamHash(t.seed, 300000));
    }
    // Each Syn has 28 bytes: length 16, then the MTU (1144) and its sub
    // channel's nolt id, big-endian.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        char prefix[40];
        snprintf(prefix, sizeof prefix, "frame 11000010%08x", static_cast<unsigned>(h.session(i)->getSessionId()));
        char block[17];
        snprintf(block, sizeof block, "%08x%08x", 1144u, static_cast<unsigned>(subs[i]->getFd()));
        std::string syn;
        ASSERT_TRUE(h.device->waitLine(prefix, testsupport::kNoProgressMs, &syn));
        EXPECT_EQ(syn.size(), std::string("frame ").size() + 2 * 28);
        EXPECT_EQ(syn.substr(syn.size() - 16), block);
    }
    EXPECT_EQ(h.device->countLines("frame 10"), 0u) << "data on the main channel";
    EXPECT_GT(h.device->countLines("subframe 10"), 0u);
}

