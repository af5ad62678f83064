// End to end, as root, in namespaces the test makes and removes: a client
// program maps a local port to the HTTP server beside simdevice, and curl
// fetches a file through it, alone and four at once, byte-exact, then puts
// 16 MiB up through it, byte-exact, over each link kind (PTCP), and over
// P2P with nolt, whose sessions ride sub channels, and over the UDP relay
// (PTCP and nolt) with both ends behind NATs that pick a new random port for
// each destination. P2P, UDP relay and local
// go through the lab's pellixmap (pellixmap with the library built in, so
// that it reads the lab's link clock); the TCP relay, off in the shipped
// options, through e2e_tcprelay_map, which builds the login's option store
// itself. The shipped pellixmap has its own cases (pellixmap_cli_test,
// remap_test, clients_test, lan_neighbour_test).
// The link is made on the lab's clock, which stands while either end waits
// for the other (LinkClockHold.h), so no link or check budget runs out on a
// loaded machine; then the clock stands while a session waits for the
// device's answer to its Syn
// (SynClockHold.h): a session's "CONN" rides the tunnel behind the bytes
// of the sessions before it (over PTCP and the TCP relay one stream carries
// them all), so four fetches at once on a loaded machine may take longer
// than the session's 10 s connect time-out to see their answers.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "E2eCases.h"
#include "LinkClockHold.h"
#include "LoadFetch.h"
#include "SynClockHold.h"
#include "lab/LabFiles.h"

namespace {

using e2e::E2eLab;
using e2e::Kind;
using e2e::MappedPort;

constexpr int kLocalPort = 18080;
constexpr uint64_t kFileBytes = 4ull * 1024 * 1024;  // a few MB: volume belongs to bench/
// Enough to fill the channel many times over: the session goes on each time
// the channel says it has room again.
constexpr uint64_t kUploadBytes = 16ull * 1024 * 1024;

struct KindCase {
    Kind kind;
    e2e::ClientProgram client;
    int transType;  // what the device answers: 0 PTCP, 1 nolt (sessions on sub channels)
    bool randomPortNats = false;  // both NATs pick a new random port for each destination
};

class EndToEnd : public e2e::ClientProgramTest<KindCase> {};

TEST_P(EndToEnd, CurlFetchesTheFileByteExactThroughTheMappedPort)
{
    const Kind kind = GetParam().kind;
    e2e::LabSetup setup = e2e::setupFor(kind, GetParam().transType);
    setup.fileBytes = kFileBytes;
    setup.uploads = true;
    setup.sharedLinkClock = GetParam().client.readsLabClock;
    setup.randomPortNats = GetParam().randomPortNats;
    if (setup.sharedLinkClock) setup.deviceArgs = e2e::ClockHeldWhileLinking::deviceOptions();
    E2eLab lab(stuntest::builtSimPrograms(), setup);
    ASSERT_TRUE(lab.ok()) << lab.error();
    // The case proper, from starting the client to the last fetch (the
    // namespaces and the platform around it are the fixture's), is timed
    // for the record, not bounded: a loaded machine is slow, not wrong.
    const auto begun = std::chrono::steady_clock::now();

    MappedPort port(lab, GetParam().client.path, kLocalPort);
    ASSERT_TRUE(port.started());
    const e2e::ClockHeldWhileSynsUnanswered synsHeld(lab, port);
    // The link is made on the lab's clock (LinkClockHold.h).
    const long firstByteMs = e2e::firstByteLinkedOnLabClock(lab, port);
    ASSERT_GE(firstByteMs, 0) << "no byte through the port\n" << port.output() << "\ndevice:\n" << lab.deviceLog();
    std::printf("[ %s ] Pellix_Connect to first byte: %ld ms\n", e2e::kindName(kind), firstByteMs);

    for (int parallel : {1, 4}) {
        SCOPED_TRACE(std::to_string(parallel) + " at once");
        e2e::FetchResult got = lab.fetch(kLocalPort, parallel);
        for (const std::string& line : got.lines) {
            std::printf("[ %s ] %s\n", e2e::kindName(kind), line.c_str());
        }
        EXPECT_TRUE(got.allMatch()) << port.output() << "\ndevice:\n" << lab.deviceLog();
        EXPECT_EQ(kFileBytes * static_cast<uint64_t>(parallel), got.bytes);
    }

    {
        SCOPED_TRACE("upload");
        e2e::LoadRequest up;
        up.ns = lab.clientNs();
        up.port = kLocalPort;
        up.path = "/upload";
        up.size = kUploadBytes;
        up.upload = true;
        const e2e::LoadResult sent = e2e::loadFetch(up);
        std::printf("[ %s ] upload of %llu bytes: %s in %.1f s\n", e2e::kindName(kind),
                    static_cast<unsigned long long>(kUploadBytes), sent.allExact() ? "exact" : "FAILED", sent.seconds);
        std::string failures;
        for (const std::string& f : sent.failures) failures += f + "\n";
        EXPECT_TRUE(sent.allExact()) << failures << port.output() << "\ndevice:\n" << lab.deviceLog();
    }

    const std::string use = port.useLine();
    std::printf("[ %s ] %s\n", e2e::kindName(kind), use.c_str());
    if (kind == Kind::local) {
        // The device on the client's LAN also answers the P2P road, and its
        // Policy lets the UDP relay run beside them: the race decides (on a
        // busy machine the relay now and then answers first), and the run
        // records which kind it gave; the fetches must be exact whichever.
        EXPECT_TRUE(use.find(e2e::useLine(Kind::local)) != std::string::npos ||
                    use.find(e2e::useLine(Kind::p2p)) != std::string::npos ||
                    use.find(e2e::useLine(Kind::udpRelay)) != std::string::npos)
            << port.output();
    } else {
        EXPECT_NE(std::string::npos, use.find(e2e::useLine(kind))) << port.output();
    }
    port.stop();
    if (setup.sharedLinkClock) {
        std::printf("[ %s ] the link clock stood %llu times for unanswered Syns\n", e2e::kindName(kind),
                    static_cast<unsigned long long>(synsHeld.stands()));
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun);
    std::printf("[ %s ] case took %lld s\n", e2e::kindName(kind), static_cast<long long>(seconds.count()));
}

const KindCase kCases[] = {
    {Kind::p2p, e2e::kLabPellixmap, 0},
    {Kind::udpRelay, e2e::kLabPellixmap, 0},
    {Kind::local, e2e::kLabPellixmap, 0},
    {Kind::tcpRelay, e2e::kTcpRelayMap, 0},
    {Kind::p2p, e2e::kLabPellixmap, 1},
    // Where punching fails and the relay is the only road: the client's start
    // reaches the relay's agent from another port than its relay request
    // reached the server from.
    {Kind::udpRelay, e2e::kLabPellixmap, 0, true},
    {Kind::udpRelay, e2e::kLabPellixmap, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Kinds, EndToEnd, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<KindCase>& info) {
                             return std::string(e2e::kindName(info.param.kind)) +
                                    (info.param.transType == 1 ? "_nolt" : "") +
                                    (info.param.randomPortNats ? "_randomportnats" : "");
                         });

// A device that a loaded machine starves while the client waits for it: it
// is stopped (SIGSTOP) from the client's P2P request on for 12 s, longer
// than the link's 10 s budget, then goes on. The link is made on the lab's
// clock, which stands meanwhile (LinkClockHold.h): the first try links, with
// no failed link and no second mapping. On a running clock the try ran out
// ("All Link failed!") and pellixmap mapped the port again.
TEST(LinkOnLabClock, DeviceStarvedLongerThanTheLinkBudgetStillLinksOnTheFirstTry)
{
    const std::string reason = E2eLab::skipReason(e2e::kLabPellixmap.path, e2e::kLabPellixmap.missing);
    if (!reason.empty()) GTEST_SKIP() << reason;
    e2e::LabSetup setup = e2e::setupFor(Kind::p2p);
    setup.fileBytes = 64 * 1024;
    setup.sharedLinkClock = true;
    setup.deviceArgs = e2e::ClockHeldWhileLinking::deviceOptions();
    E2eLab lab(stuntest::builtSimPrograms(), setup);
    ASSERT_TRUE(lab.ok()) << lab.error();
    MappedPort port(lab, e2e::kLabPellixmap.path, kLocalPort);
    ASSERT_TRUE(port.started());
    constexpr unsigned kStarvedSeconds = 12;
    std::atomic<bool> starved{false};
    std::thread starve([&] {
        if (!labfiles::waitForText(port.libraryLogPath(), " send p2p-channel,cseq[", E2eLab::kStallSeconds * 1000)) {
            return;
        }
        ::kill(lab.devicePid(), SIGSTOP);
        starved = true;
        ::sleep(kStarvedSeconds);
        ::kill(lab.devicePid(), SIGCONT);
    });
    const long ms = e2e::firstByteLinkedOnLabClock(lab, port);
    starve.join();
    ASSERT_TRUE(starved) << port.output();
    ASSERT_GE(ms, 0) << port.output() << "\ndevice:\n" << lab.deviceLog();
    std::printf("[ p2p ] first byte %ld ms after the bind, the device stopped for %u s\n", ms, kStarvedSeconds);
    EXPECT_EQ(std::string::npos, port.libraryLog().find("All Link failed!")) << port.output();
    EXPECT_NE(std::string::npos, port.useLine().find(e2e::useLine(Kind::p2p))) << port.output();
    EXPECT_TRUE(lab.fetch(kLocalPort, 1).allMatch()) << port.output() << "\ndevice:\n" << lab.deviceLog();
}

}  // namespace
