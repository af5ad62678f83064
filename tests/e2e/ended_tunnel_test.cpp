// A device that ends the tunnel right after it has sent a reply, end to end:
// the device (simdevice --fin-after-reply) puts a file several times the
// sub channel's window on its channel, then its Fin, while curl reads it
// through the mapped port at a limited rate, so most of the file is still in
// the client's channel and session queue when the tunnel ends. curl is told
// to ignore the length the server announced: the connection's end is then
// the only end it knows, as for any stream without framing of its own.
// Either the file arrives whole, or curl reports the failure (56, the
// connection reset; 18, a partial file): a short file with exit 0 is a cut
// stream taken for a whole one, and a failure can only be the library's
// limit for a reader that takes nothing.
//
// The link is made on the lab's clock (LinkClockHold.h) and the clock stands
// while a session's Syn is unanswered (SynClockHold.h); only lack of progress
// is bounded (curl's 60 s without a byte).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "E2eCases.h"
#include "LinkClockHold.h"
#include "SynClockHold.h"

namespace {

using e2e::E2eLab;
using e2e::Kind;
using e2e::MappedPort;

constexpr int kLocalPort = 18080;
// Many times the window of a session's channel (the client's nolt sub
// channel takes 256 KiB, its PTCP main channel 64 KiB) and of its session
// queue (1 MiB), so the Fin comes while they hold the most of it.
constexpr uint64_t kFileBytes = 4ull * 1024 * 1024;
// curl 7.88 keeps to its rate by reading in bursts and then sleeping until
// its average is down again: at 1 MiB/s a sleep stays well within the
// client's 5 s limit for a reader that takes nothing (slower rates slept
// past it, and the session was reset for it), and long enough for the
// tunnel to be dropped meanwhile. About 3 s for the file.
// E2E_ENDED_CURL_OPTIONS replaces them (tests/e2e/held_open.sh runs the row
// at --limit-rate 20K).
constexpr const char* kCurlOptions = "--limit-rate 1M --ignore-content-length";

std::string curlOptions()
{
    const char* given = std::getenv("E2E_ENDED_CURL_OPTIONS");
    return given != nullptr && *given != '\0' ? given : kCurlOptions;
}

constexpr const char* kClientTcpBuffers = "4096 65536 262144";

// The library's word when it resets a session whose local reader stalled,
// on a live tunnel ("its local reader took nothing for") or an ended one
// ("the tunnel ended and its local reader took nothing for").
constexpr const char* kStalled = "local reader took nothing for";

// Whether pellixmap said the port is connected; it says so within a second
// of asking, so the bound is only for a program that stopped asking.
bool saysConnected(MappedPort& port)
{
    for (int waitedMs = 0; waitedMs < 60000 && port.running(); waitedMs += 50) {
        for (const std::string& line : port.ownLines())
            if (line.rfind("channel 0 connected", 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct EndedCase {
    int transType;  // 0 PTCP (the session on the main channel), 1 nolt (on a sub channel)
};

class DeviceEndsTunnel : public testing::TestWithParam<EndedCase> {
protected:
    void SetUp() override
    {
        const std::string reason = E2eLab::skipReason(e2e::kLabPellixmap.path, e2e::kLabPellixmap.missing);
        if (!reason.empty()) GTEST_SKIP() << reason;
    }
};

TEST_P(DeviceEndsTunnel, SlowCurlGetsTheWholeFileOrAnErrorNeverAShortFile)
{
    e2e::LabSetup setup = e2e::setupFor(Kind::p2p, GetParam().transType);
    setup.fileBytes = kFileBytes;
    setup.sharedLinkClock = true;
    setup.deviceArgs = e2e::ClockHeldWhileLinking::deviceOptions();
    // The readiness probe's HEAD replies are far smaller: only the file's
    // reply ends the tunnel.
    setup.deviceArgs.insert(setup.deviceArgs.end(), {"--fin-after-reply", std::to_string(kFileBytes)});
    E2eLab lab(stuntest::builtSimPrograms(), setup);
    ASSERT_TRUE(lab.ok()) << lab.error();
    // The client host's TCP buffers stay small, so the file waits in the
    // tunnel's channel and session rather than in the kernel: the loopback's
    // buffers, tuned up to 4 MiB sending and 32 MiB receiving, would take
    // the whole file in before the Fin.
    ASSERT_TRUE(stuntest::runCommand("ip netns exec " + lab.clientNs() + " sysctl -qw net.ipv4.tcp_rmem='" +
                                     kClientTcpBuffers + "' net.ipv4.tcp_wmem='" + kClientTcpBuffers + "'"));
    MappedPort port(lab, e2e::kLabPellixmap.path, kLocalPort);
    ASSERT_TRUE(port.started());
    const e2e::ClockHeldWhileSynsUnanswered synsHeld(lab, port);
    ASSERT_GE(e2e::firstByteLinkedOnLabClock(lab, port), 0)
        << "no byte through the port\n" << port.output() << "\ndevice:\n" << lab.deviceLog();

    // pellixmap asks the channel's state once a second: the fetch starts
    // once it has seen the port connected, so the tunnel's end is one it
    // knows for the end of a connected tunnel.
    ASSERT_TRUE(saysConnected(port)) << port.output();

    const e2e::FetchResult got = lab.fetch(kLocalPort, 1, curlOptions());
    const char* name = GetParam().transType == 1 ? "p2p_nolt" : "p2p";
    for (const std::string& line : got.lines) std::printf("[ %s ] %s\n", name, line.c_str());
    const std::string device = lab.deviceLog();
    ASSERT_EQ(got.exitCodes.size(), 1u);
    const int exitCode = got.exitCodes[0];
    const std::string library = port.libraryLog();
    // The device did end the tunnel after the file's reply, unless the
    // library reset a reader that took nothing before the reply was out (a
    // slow curl's sleep, at 20K).
    if (exitCode == 0 || library.find(kStalled) == std::string::npos)
        ASSERT_NE(device.find("fin sent after session"), std::string::npos) << device;
    if (exitCode == 0) {
        EXPECT_TRUE(got.allMatch()) << "curl ended well with " << got.sizes[0] << " of " << kFileBytes
                                    << " bytes\n"
                                    << port.output() << "\ndevice:\n" << device;
    } else {
        EXPECT_TRUE(exitCode == 56 || exitCode == 18)
            << "curl " << exitCode << "\n" << port.output() << "\ndevice:\n" << device;
        // Only the library's own limit may cut it: a reader that took
        // nothing for its limit, before or after the end.
        EXPECT_NE(library.find(kStalled), std::string::npos)
            << "curl " << exitCode << " without the library's stall limit\n" << port.output();
    }
}

const EndedCase kCases[] = {{0}, {1}};

INSTANTIATE_TEST_SUITE_P(Transports, DeviceEndsTunnel, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<EndedCase>& info) {
                             return std::string(info.param.transType == 1 ? "nolt" : "ptcp");
                         });

}  // namespace
