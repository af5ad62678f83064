// Load through one mapped port, as root in namespaces the test makes and
// removes, per link kind (PTCP) and over nolt sub channels: 256 connections
// at once, each fetching a body checked by size and SHA-256, then bulk over
// 64 connections at once, down and then up, then 64 fetches at once again;
// afterwards the mapping never failed, its channel is connected and one
// more fetch works. CI sizes are small; more through
// E2E_LOAD_BODY_BYTES (per connection of the 256) and E2E_LOAD_BULK_BYTES
// (all 64 together), e.g. 262144 and 67108864.
// The link is made on the lab's clock (LinkClockHold.h: it stands while
// either end waits for the other, and runs only for the ICE checks' first
// sends), and the first byte through the port fails only when the client's
// library log showed no move for 60 s.
// Each session's connect time-out (10 s) runs on the link clock: every row
// runs a client that reads the lab's shared clock (the lab's pellixmap, or
// e2e_tcprelay_map), and the clock stands while a session waits for the
// device's answer: over PTCP from its Syn to its "CONN" or refusal
// (SynClockHold.h); over nolt, whose sessions wait for their sub channels
// too, while a burst of sessions opens until each of them has its sub
// channel (the library's "setHandshakeInfo ret[" line). A loaded machine
// that answers the Syns slowly never fails a connect. Only lack of progress
// is bounded in real time (a fetch with no byte for 60 s fails, and the
// clock goes on).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BuiltPrograms.h"
#include "E2eLab.h"
#include "LinkClockHold.h"
#include "LoadFetch.h"
#include "SynClockHold.h"

namespace {

using e2e::E2eLab;
using e2e::Kind;
using e2e::MappedPort;

constexpr int kLocalPort = 18080;
constexpr int kManyConnections = 256;
constexpr int kBulkConnections = 64;

uint64_t envBytes(const char* name, uint64_t fallback)
{
    const char* text = std::getenv(name);
    const uint64_t n = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
    return n > 0 ? n : fallback;
}

struct LoadCase {
    Kind kind;
    const char* program;    // the client program, "" when it is not built
    const char* missing;    // why, when it is not built
    int transType;          // what the device answers: 0 PTCP, 1 nolt (sessions on sub channels)
    const char* connecting;  // the program's line for a channel still connecting
    const char* connected;   // and for a connected one
    bool holdsClock = false;  // the program reads the lab's link clock (LabSetup::sharedLinkClock)
};

class Load : public testing::TestWithParam<LoadCase> {
protected:
    void SetUp() override
    {
        const std::string reason = E2eLab::skipReason(GetParam().program, GetParam().missing);
        if (!reason.empty()) GTEST_SKIP() << reason;
    }
};

size_t countOf(const std::string& text, const char* what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Over nolt, while it lives, the lab's shared link clock stands from the moment the
// tunnel has its link (the library's "Use ... Link!" line) until `sessions`
// more sub channels than at its start have had their handshake (connected or
// refused), then goes on; it goes on at the latest when the object goes.
// Nothing happens without a shared clock.
class ClockHeldWhileSubChannelsOpen {
public:
    ClockHeldWhileSubChannelsOpen(const E2eLab& lab, const MappedPort& port, size_t sessions)
        : m_lab(lab), m_port(port), m_target(countOf(port.libraryLog(), kHandshakeLine) + sessions)
    {
        if (!lab.setup().sharedLinkClock || lab.setup().transType != 1) return;
        standOnceLinked();
        m_watch = std::thread([this] { watch(); });
    }
    ~ClockHeldWhileSubChannelsOpen()
    {
        m_stop = true;
        if (m_watch.joinable()) m_watch.join();
        m_lab.releaseLinkClock();
    }
    ClockHeldWhileSubChannelsOpen(const ClockHeldWhileSubChannelsOpen&) = delete;
    ClockHeldWhileSubChannelsOpen& operator=(const ClockHeldWhileSubChannelsOpen&) = delete;

private:
    static constexpr const char* kHandshakeLine = "setHandshakeInfo ret[";

    // The tunnel's own checks are paced by the clock: it runs until the link
    // is chosen.
    void standOnceLinked()
    {
        if (!m_standing && !m_port.useLine().empty()) {
            m_lab.stopLinkClock();
            m_standing = true;
        }
    }

    void watch()
    {
        while (!m_stop) {
            standOnceLinked();
            if (m_standing && countOf(m_port.libraryLog(), kHandshakeLine) >= m_target) {
                m_lab.releaseLinkClock();
                return;
            }
            ::usleep(100000);
        }
    }

    const E2eLab& m_lab;
    const MappedPort& m_port;
    const size_t m_target;
    bool m_standing = false;  // written by the constructor, then by the watch thread only
    std::atomic<bool> m_stop{false};
    std::thread m_watch;
};

// `count` fetches of `name` at once (uploads of `size` bytes each with
// `upload`), all byte-exact; the figures printed.
void expectRound(const E2eLab& lab, const MappedPort& port, const std::string& name, uint64_t size,
                 const std::string& sha256, int count, bool upload = false, bool untilClose = false)
{
    e2e::LoadRequest request;
    request.ns = lab.clientNs();
    request.port = kLocalPort;
    request.path = "/" + name;
    request.size = size;
    request.sha256 = sha256;
    request.connections = count;
    request.upload = upload;
    request.untilClose = untilClose;
    e2e::LoadResult got;
    {
        ClockHeldWhileSubChannelsOpen held(lab, port, static_cast<size_t>(count));
        got = loadFetch(request);
    }
    std::printf("[ %s ] %d x %llu bytes %s: %d exact in %.1f s, first byte p50 %.0f ms p99 %.0f ms, end p99 %.0f ms\n",
                e2e::kindName(lab.setup().kind), count, static_cast<unsigned long long>(size),
                upload ? "up" : untilClose ? "down until closed" : "down", got.exact, got.seconds,
                got.firstBytePercentile(50), got.firstBytePercentile(99), got.endPercentile(99));
    std::string failures;
    for (const std::string& f : got.failures) failures += f + "\n";
    EXPECT_EQ(got.exact, count) << failures << port.output() << "\ndevice:\n" << lab.deviceLog();
}

// Over nolt the client's links whose server closed end: a few seconds after
// the round none of them is closing any more. Fails when the number closing
// has not gone down for 30 s (a link that waits for acknowledgements from a
// device that has gone stays closing for the 180 s limit).
void expectNoClientLinkClosing(MappedPort& port)
{
    constexpr int kClosing = 6;  // NOLT_STATUS_CLOSING
    constexpr uint64_t kNoProgressMs = 30000;
    int closing = port.noltLinksIn(kClosing);
    ASSERT_GE(closing, 0) << "the client program told no link states\n" << port.output();
    const int atFirst = closing;
    auto lastDrop = std::chrono::steady_clock::now();
    while (closing > 0 && std::chrono::steady_clock::now() - lastDrop < std::chrono::milliseconds(kNoProgressMs)) {
        ::usleep(200000);
        const int now = port.noltLinksIn(kClosing);
        if (now < closing) lastDrop = std::chrono::steady_clock::now();
        closing = now;
    }
    std::printf("[ nolt ] client links closing after the round: %d, then %d\n", atFirst, closing);
    EXPECT_EQ(closing, 0) << "client links still closing";
}

// The mapping links on the lab's clock, which stands while either end waits
// for the other (LinkClockHold.h), and the first byte comes through the
// port; only lack of progress fails it.
void expectFirstByte(const E2eLab& lab, MappedPort& port)
{
    int windows = 0;
    const long ms = e2e::firstByteLinkedOnLabClock(lab, port, &windows);
    ASSERT_GE(ms, 0) << port.output() << "\ndevice:\n" << lab.deviceLog();
    std::printf("[ %s ] first byte %ld ms after the port was bound (%d check windows)\n",
                e2e::kindName(lab.setup().kind), ms, windows);
}

}  // namespace

TEST_P(Load, ManyConnectionsAtOnceThenBulkThroughOnePort)
{
    const uint64_t body = envBytes("E2E_LOAD_BODY_BYTES", 64 * 1024);
    const uint64_t bulk = envBytes("E2E_LOAD_BULK_BYTES", 16ull * 1024 * 1024) / kBulkConnections;
    e2e::LabSetup setup = e2e::setupFor(GetParam().kind, GetParam().transType);
    setup.fileBytes = 64 * 1024;
    setup.uploads = true;
    setup.sharedLinkClock = GetParam().holdsClock;
    if (setup.sharedLinkClock) setup.deviceArgs = e2e::ClockHeldWhileLinking::deviceOptions();
    E2eLab lab(e2e::builtPrograms(), setup);
    ASSERT_TRUE(lab.ok()) << lab.error();
    const std::string bodySha = lab.addFile("body.bin", body);
    const std::string bulkSha = lab.addFile("bulk.bin", bulk);
    ASSERT_FALSE(bodySha.empty() || bulkSha.empty());

    MappedPort port(lab, GetParam().program, kLocalPort);
    ASSERT_TRUE(port.started());
    ASSERT_NO_FATAL_FAILURE(expectFirstByte(lab, port));
    // Over PTCP: a session's Syn stands the clock until it is answered.
    std::unique_ptr<e2e::ClockHeldWhileSynsUnanswered> synsHeld;
    if (GetParam().transType == 0) synsHeld = std::make_unique<e2e::ClockHeldWhileSynsUnanswered>(lab, port);
    expectRound(lab, port, "body.bin", body, bodySha, kManyConnections);
    expectRound(lab, port, "bulk.bin", bulk, bulkSha, kBulkConnections);
    expectRound(lab, port, "upload", bulk, "", kBulkConnections, true);
    // After bulk both ways, many at once again (the sessions of the bulk
    // rounds still wait out their end beside the new ones).
    expectRound(lab, port, "body.bin", body, bodySha, kBulkConnections);

    if (synsHeld) {
        std::printf("[ %s ] the link clock stood %llu times for unanswered Syns\n", e2e::kindName(lab.setup().kind),
                    static_cast<unsigned long long>(synsHeld->stands()));
    }

    // The mapping never failed and is connected; one more fetch works.
    {
        ClockHeldWhileSubChannelsOpen held(lab, port, 1);
        EXPECT_TRUE(lab.fetch(kLocalPort, 1).allMatch()) << port.output();
    }
    const std::vector<std::string> lines = port.ownLines();
    std::string last;
    for (const std::string& line : lines) {
        if (line.compare(0, 8, "channel ") != 0) continue;
        last = line;
        EXPECT_TRUE(line.find(GetParam().connecting) == 0 || line.find(GetParam().connected) == 0) << line;
    }
    EXPECT_EQ(last.find(GetParam().connected), 0u) << port.output();
}

// Over nolt a connection whose server closes ends: the device ends the
// session's sub channel once its last byte is sent, and the client ends the
// local connection when that sub channel ends, every byte written first.
// Through the UDP relay alone and over P2P: 64 MiB down and up over 64
// connections, then 64 fetches at once of 1 KiB that each read until the
// server closes (HTTP/1.0, not stopping at Content-Length). Before, the
// device kept the sub channel open and every such fetch waited for the
// session's 180 s Delay DisConnect: the round failed on its bound of 60 s
// without progress, all 64 with every byte read and no end. Afterwards no
// nolt link of the client's is still closing.
class NoltServerClose : public Load {};

TEST_P(NoltServerClose, BulkBothWaysThenFetchesThatReadUntilTheServerClosesAllEnd)
{
    const uint64_t bulk = envBytes("E2E_LOAD_BULK_BYTES", 64ull * 1024 * 1024) / kBulkConnections;
    constexpr uint64_t kSmall = 1024;
    e2e::LabSetup setup = e2e::setupFor(GetParam().kind, GetParam().transType);
    setup.fileBytes = kSmall;
    setup.uploads = true;
    setup.sharedLinkClock = GetParam().holdsClock;
    if (setup.sharedLinkClock) setup.deviceArgs = e2e::ClockHeldWhileLinking::deviceOptions();
    E2eLab lab(e2e::builtPrograms(), setup);
    ASSERT_TRUE(lab.ok()) << lab.error();
    const std::string bulkSha = lab.addFile("bulk.bin", bulk);
    ASSERT_FALSE(bulkSha.empty());
    MappedPort port(lab, GetParam().program, kLocalPort);
    ASSERT_TRUE(port.started());
    ASSERT_NO_FATAL_FAILURE(expectFirstByte(lab, port));
    EXPECT_NE(std::string::npos, port.useLine().find(e2e::useLine(GetParam().kind))) << port.output();
    expectRound(lab, port, "bulk.bin", bulk, bulkSha, kBulkConnections);
    expectRound(lab, port, "upload", bulk, "", kBulkConnections, true);
    expectRound(lab, port, E2eLab::kFileName, kSmall, lab.fileSha256(), kBulkConnections, false, true);
    expectNoClientLinkClosing(port);
}

const LoadCase kNoltCases[] = {
    {Kind::udpRelay, LABCLOCK_PELLIXMAP_PATH, "", 1, "channel 11 ", "channel 0 ", true},
    {Kind::p2p, LABCLOCK_PELLIXMAP_PATH, "", 1, "channel 11 ", "channel 0 ", true},
};

INSTANTIATE_TEST_SUITE_P(Kinds, NoltServerClose, testing::ValuesIn(kNoltCases),
                         [](const testing::TestParamInfo<LoadCase>& info) {
                             return std::string(e2e::kindName(info.param.kind)) + "_nolt";
                         });

const LoadCase kCases[] = {
    {Kind::p2p, LABCLOCK_PELLIXMAP_PATH, "", 0, "channel 11 ", "channel 0 ", true},
    {Kind::local, LABCLOCK_PELLIXMAP_PATH, "", 0, "channel 11 ", "channel 0 ", true},
    {Kind::udpRelay, LABCLOCK_PELLIXMAP_PATH, "", 0, "channel 11 ", "channel 0 ", true},
    {Kind::tcpRelay, TCPRELAY_MAP_PATH, "e2e_tcprelay_map is not built (the proxy client takes no option store)", 0,
     "channel 11 ", "channel 0 ", true},
    {Kind::p2p, LABCLOCK_PELLIXMAP_PATH, "", 1, "channel 11 ", "channel 0 ", true},
};

INSTANTIATE_TEST_SUITE_P(Kinds, Load, testing::ValuesIn(kCases), [](const testing::TestParamInfo<LoadCase>& info) {
    return std::string(e2e::kindName(info.param.kind)) + (info.param.transType == 1 ? "_nolt" : "");
});
