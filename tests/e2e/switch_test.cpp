// The move of a relay tunnel to a punched P2P path, end to end, as root, in
// namespaces the test makes and removes. The client program maps a port to
// the HTTP server beside simdevice (device Policy "p2p,<relay kind>", a
// version that supports the move); the relay wins and the tunnel runs over
// it, then a real punch opens a P2P path and the library moves the tunnel
// there while curl transfers run through it (the HTTP server sends at a
// paced rate, so they last and the client still reads at once). Two ways:
//   second: the device does not punch for the first P2P try, so the relay
//     wins; the tunnel's own second try (after the NAT information) punches,
//     once the relay tunnel carries the transfer;
//   late: the device holds the first try's punch until the relay tunnel
//     runs and carries the transfer; the late P2P success is handed to the
//     tunnel (replaceLink).
// Checked: the transfer is byte-exact, the device resumes the sessions on
// the P2P channel and drops the relay, and the relay carries no packet after
// the move once the ends are done with it (an iptables counter on its port
// in the public namespace; of a nolt channel, all but its goodbye).
// The client program and the device share the lab's link clock, the
// device's agent's budget included: the device stops it as it answers the
// P2P try it punches; the test lets it run 1.9 s once both ends' checks for
// that try started (they get 2 s), however late each end gets there, and it
// stands again through the punch and the move (the switch's 2 s answer
// time-out) until both ends are done; so the move's time-outs never race a
// loaded machine, and only lack of progress is bounded in real time. Way
// "second" stands the clock through the relay's set-up as well.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "E2eCases.h"
#include "LogProgress.h"

namespace {

using e2e::E2eLab;
using e2e::Kind;
using e2e::MappedPort;

constexpr int kLocalPort = 18090;
constexpr uint64_t kFileBytes = 4ull * 1024 * 1024;
// Each fetch at this rate lasts about 10 s: the move comes a few seconds in.
constexpr int kServeKBps = 400;
constexpr int kFetches = 2;
// A move's wait fails only when neither end's log moved for this long.
constexpr int kSwitchStallMs = 60000;
// A hang bound on the relay's connections closing (the kernel's, no log).
constexpr int kSwitchBudgetMs = 60000;

struct SwitchCase {
    Kind relay;         // the kind the tunnel starts on
    const char* punch;  // simdevice --switch-punch
    e2e::ClientProgram client;
    int transType;  // what the device answers: 0 PTCP, 1 nolt (sessions on sub channels)
};

// Where the relay's traffic passes in the public namespace: the UDP relay's
// agents (one port each), the TCP relay's agent.
struct RelayPort {
    const char* protocol;
    std::string ports;  // "PORT" or "FIRST:LAST"
};

RelayPort relayPort(Kind kind)
{
    using stuntest::SimPlatform;
    return kind == Kind::udpRelay
               ? RelayPort{"udp", std::to_string(SimPlatform::kRelayAgentPort) + ":" +
                                      std::to_string(SimPlatform::kRelayAgentPort + SimPlatform::kRelayAgentPorts - 1)}
               : RelayPort{"tcp", std::to_string(SimPlatform::kTcpAgentPort)};
}

// What the relay carries for the tunnel, and whether the ends are done with
// it once they left it. All datagrams of a PTCP channel on the UDP relay
// count; a nolt channel there drains and says goodbye on its own threads
// after its end closed it (ACK, ACK2, NAK, a SHUTDOWN sent twice), and all
// its datagrams but those count (data, keep-alives). The TCP relay is done
// when each of its connections on the port is closed both ways, or
// half-closed with nothing queued: the ends close theirs on the move, and
// the ACK of the FIN the stand-in passes on must come back.
class RelayWatch {
public:
    RelayWatch(E2eLab& lab, const RelayPort& relay, bool nolt) : m_lab(lab), m_relay(relay), m_nolt(nolt) {}

    bool start()
    {
        if (!m_lab.countPacketsTo(m_relay.protocol, m_relay.ports)) {
            return false;
        }
        // Appended: the port's plain counting rule stays the first listed.
        return !m_nolt || stuntest::runCommand("ip netns exec " + m_lab.serverNs() + " iptables -A INPUT -p udp --dport " +
                                               m_relay.ports + " -d " + stuntest::NatLab::kServerIp +
                                               " -m u32 --u32 '" + kNoltButGoodbye + "'");
    }

    long long carried() const
    {
        if (!m_nolt) {
            return m_lab.packetsTo(m_relay.protocol, m_relay.ports);
        }
        int code = -1;
        const std::string out =
            stuntest::captureCommand("ip netns exec " + m_lab.serverNs() + " iptables -L INPUT -n -v -x", &code);
        std::istringstream lines(out);
        std::string line;
        long long packets = -1;
        while (code == 0 && std::getline(lines, line)) {
            if (line.find("u32") != std::string::npos && std::sscanf(line.c_str(), "%lld", &packets) == 1) {
                return packets;
            }
        }
        return -1;
    }

    bool done() const
    {
        if (std::string(m_relay.protocol) != "tcp") {
            return true;
        }
        int code = -1;
        const std::string out = stuntest::captureCommand(
            "ip netns exec " + m_lab.serverNs() + " ss -tanH '( sport = :" + m_relay.ports + " )'", &code);
        std::istringstream lines(out);
        std::string line;
        while (code == 0 && std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string state;
            long long received = 0;
            long long queued = 0;
            if (!(fields >> state >> received >> queued)) {
                return false;
            }
            const bool closed = state == "LISTEN" || state == "TIME-WAIT" ||
                                ((state == "CLOSE-WAIT" || state == "FIN-WAIT-2") && queued == 0);
            if (!closed) {
                return false;
            }
        }
        return code == 0;
    }

private:
    // A nolt datagram that is no goodbye: the top half of the header's
    // second word (behind the IP and UDP headers) is data (top bit clear) or
    // a control type other than 2, 3, 5 and 6.
    static constexpr const char* kNoltButGoodbye = "0>>22&0x3C@12>>16=0x0:0x8001,0x8004,0x8007:0xFFFF";

    E2eLab& m_lab;
    RelayPort m_relay;
    bool m_nolt;
};

bool waitFor(const std::function<bool()>& done, int ms)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (done()) {
            return true;
        }
        ::usleep(50000);
    }
    return done();
}

size_t countOf(const std::string& text, const char* what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Long enough for both ends' checks to go out (the client's open its NAT to
// the device's punch), short of their 2000 ms.
constexpr uint64_t kChecksRunMs = 1900;

// The device stops the lab's link clock as it answers the P2P try it
// punches, so both ends' checks for that try start at the standing time: the
// client's on its answer, the device's when its held punch goes. Once both
// starts are in the logs (the library's and the device's), the clock runs on
// for kChecksRunMs and stands again until the move is over; opened on the
// client's alone, a device agent made later would find the clock standing
// and send nothing. Starts counted while the clock still ran belong to an
// earlier try (the logs are read before the clock, and the punched try's
// checks start after the stop).
class ChecksWindow {
public:
    ChecksWindow(const E2eLab& lab, const MappedPort& port) : m_lab(lab), m_port(port), m_thread([this] { run(); }) {}
    ~ChecksWindow()
    {
        m_stop = true;
        m_thread.join();
    }
    ChecksWindow(const ChecksWindow&) = delete;
    ChecksWindow& operator=(const ChecksWindow&) = delete;
    bool opened() const { return m_opened; }

private:
    void run()
    {
        size_t clientEarlier = 0;
        size_t deviceEarlier = 0;
        while (!m_stop) {
            const size_t client = countOf(m_port.libraryLog(), "Session count:");
            const size_t device = countOf(m_lab.deviceLog(), "Session count:");
            if (!m_lab.linkClockStopped()) {
                clientEarlier = client;
                deviceEarlier = device;
            } else if (client > clientEarlier && device > deviceEarlier) {
                m_lab.runLinkClockOn(kChecksRunMs);
                m_opened = true;
                return;
            }
            ::usleep(20000);
        }
    }

    const E2eLab& m_lab;
    const MappedPort& m_port;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_opened{false};
    std::thread m_thread;
};

class LinkSwitch : public e2e::ClientProgramTest<SwitchCase> {};

TEST_P(LinkSwitch, TransferStaysByteExactWhileTheTunnelMovesFromTheRelayToP2P)
{
    const SwitchCase& c = GetParam();
    const std::string label =
        std::string(e2e::kindName(c.relay)) + " " + c.punch + (c.transType == 1 ? " nolt" : "");
    e2e::LabSetup setup = e2e::setupFor(c.relay, c.transType);
    setup.policy = std::string("p2p,") + e2e::kindName(c.relay);
    setup.fileBytes = kFileBytes;
    setup.serveKBps = kServeKBps;
    setup.holdTail = true;  // the transfers last until the move is over
    setup.deviceArgs = {"--switch-punch", c.punch};
    setup.sharedLinkClock = true;
    E2eLab lab(stuntest::builtSimPrograms(), setup);
    ASSERT_TRUE(lab.ok()) << lab.error();
    RelayWatch relay(lab, relayPort(c.relay), c.transType == 1);
    ASSERT_TRUE(relay.start());
    const auto begun = std::chrono::steady_clock::now();

    // Way "second": the relay's set-up (the link's 10 s budget, counted on
    // the clock from its start) stands with the clock until the relay tunnel
    // answers, however long a loaded machine keeps the server, the agent and
    // the device; the first P2P try, which the device does not punch, fails
    // on its own budget once the clock runs. Way "late": the device stops
    // the clock itself as it answers the first try, which it punches.
    const bool standsForSetUp = std::string(c.punch) == "second";
    if (standsForSetUp) lab.stopLinkClock();
    MappedPort port(lab, c.client.path, kLocalPort);
    ASSERT_TRUE(port.started());
    std::unique_ptr<ChecksWindow> checks;
    if (!standsForSetUp) checks.reset(new ChecksWindow(lab, port));
    ASSERT_GE(port.connectToFirstByteMs(E2eLab::kStallSeconds * 1000), 0) << port.output() << "\ndevice:\n" << lab.deviceLog();
    if (standsForSetUp) {
        lab.releaseLinkClock();
        checks.reset(new ChecksWindow(lab, port));
    }
    EXPECT_NE(std::string::npos, port.useLine().find(e2e::useLine(c.relay))) << port.output();

    std::atomic<bool> fetched{false};
    std::future<e2e::FetchResult> transfer = std::async(std::launch::async, [&] {
        e2e::FetchResult got = lab.fetch(kLocalPort, kFetches);
        fetched = true;
        return got;
    });
    // Both ends done with the move: the device dropped the relay, the
    // client saw the switch succeed.
    const bool moved = e2e::waitWhileMoving(
        [&] {
            return lab.deviceLog().find("tunnel dropped relay") != std::string::npos &&
                   port.output().find("link switch success.") != std::string::npos;
        },
        {port.libraryLogPath(), lab.deviceLogPath()}, kSwitchStallMs);
    const bool duringTransfer = !fetched;
    const bool clockStopped = lab.linkClockStopped();
    lab.releaseLinkClock();
    lab.releaseTail();
    // Once the ends are done with the relay, it must carry nothing more; a
    // stand-in late with a closed stream's end has its FIN's ACK still due.
    const bool relayDone = waitFor([&] { return relay.done(); }, kSwitchBudgetMs);
    const long long before = relay.carried();
    ::usleep(2000 * 1000);
    const long long after = relay.carried();

    const e2e::FetchResult got = transfer.get();
    for (const std::string& line : got.lines) {
        std::printf("[ %s ] %s\n", label.c_str(), line.c_str());
    }
    const std::string device = lab.deviceLog();
    const std::string client = port.output();
    ASSERT_TRUE(moved) << client << "\ndevice:\n" << device;
    EXPECT_TRUE(clockStopped) << "the device did not stop the link clock for the punched try\n" << device;
    EXPECT_TRUE(checks->opened()) << "no checks started while the clock stood\n" << client;
    EXPECT_TRUE(duringTransfer) << "the transfer ended before the move";
    EXPECT_TRUE(got.allMatch()) << client << "\ndevice:\n" << device;
    EXPECT_EQ(kFileBytes * kFetches, got.bytes);

    // The device: the relay paused, the sessions resumed on the punched channel.
    EXPECT_NE(std::string::npos, device.find("punched channel offered to the relay tunnel")) << device;
    EXPECT_NE(std::string::npos, device.find("tunnel pause token")) << device;
    EXPECT_NE(std::string::npos, device.find("tunnel resume p2p")) << device;
    EXPECT_EQ(std::string::npos, device.find("tunnel resume relay")) << device;
    // The client: the way it came to P2P, and the move.
    if (std::string(c.punch) == "second") {
        EXPECT_NE(std::string::npos, device.find("p2p try 1: no punch")) << device;
        EXPECT_NE(std::string::npos, client.find("try second p2p")) << client;
    } else {
        EXPECT_NE(std::string::npos, client.find("replace LinkThroughClient")) << client;
    }
    // The punched try was held until the relay tunnel ran: with the lab's
    // link clock the device waits for 64 KiB of the transfer (the client's
    // checks wait as long), so the move comes with the transfer under way.
    const size_t held = device.find("the relay tunnel runs (");
    long long carried = 0;
    ASSERT_NE(std::string::npos, held) << device;
    std::sscanf(device.c_str() + held, "the relay tunnel runs (%lld", &carried);
    std::printf("[ %s ] the punch went with %lld bytes of the relay tunnel sent\n", label.c_str(), carried);
    EXPECT_GE(carried, 64 * 1024) << device;
    EXPECT_NE(std::string::npos, client.find("link switch success.")) << client;
    if (c.transType == 1) {
        // The sessions' nolt sub channels followed to the punched path, on both ends.
        EXPECT_NE(std::string::npos, device.find("tunnel sub channels moved ")) << device << "\nclient:\n" << client;
        EXPECT_EQ(std::string::npos, device.find("tunnel sub channels moved 0 ")) << device << "\nclient:\n" << client;
        EXPECT_NE(std::string::npos, device.find(" failed 0")) << device;
        EXPECT_NE(std::string::npos, client.find("linkMigration ret:0")) << client;
    }

    std::printf("[ %s ] relay packets %lld, 2 s later %lld\n", label.c_str(), before, after);
    EXPECT_TRUE(relayDone) << "the relay's connections still open after the move";
    EXPECT_GT(before, 0);
    EXPECT_EQ(before, after) << "the relay still carries packets after the move";
    port.stop();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun);
    std::printf("[ %s ] case took %lld s\n", label.c_str(),
                static_cast<long long>(seconds.count()));
}

// The relay answers first and the first P2P try succeeds later, with the
// device serving as it always does, not in its switch mode: the late P2P
// success is handed to the running relay tunnel and the tunnel moves to P2P
// ("link switch success."); a transfer after the move is byte-exact and
// carried by the device's P2P channel. The order holds by construction
// (`--p2p-after-relay`): the device answers the P2P try at once (the
// client's relay link waits for that answer's version) but punches only once
// the relay tunnel has carried a session, the first fetch; the client cannot
// succeed on P2P before the device punches. Its checks wait meanwhile on the
// lab's link clock, which the device stops as it answers the try and the
// lab lets run as for the punched try of LinkSwitch (ChecksWindow).
// Before, the device served the punched channel as a tunnel of its own,
// which never saw the Pause: it dropped the client's Resume ("resume out of
// turn on relay"), and 2 s later the client fell back ("recv
// touTypeResumeAck in p2p channel timeout").
struct FirstAnswerCase {
    int transType;  // 0 PTCP, 1 nolt (sessions on sub channels)
    e2e::ClientProgram client;
};

class RelayAnswersFirst : public e2e::ClientProgramTest<FirstAnswerCase> {};

TEST_P(RelayAnswersFirst, TheTunnelMovesToP2PAndATransferAfterTheMoveGoesThere)
{
    const FirstAnswerCase& c = GetParam();
    const std::string label = std::string("relay first") + (c.transType == 1 ? " nolt" : "");
    e2e::LabSetup setup = e2e::setupFor(Kind::udpRelay, c.transType);
    setup.policy = "p2p,udprelay";
    setup.fileBytes = kFileBytes;
    setup.deviceArgs = {"--p2p-after-relay", "1"};
    setup.sharedLinkClock = true;
    E2eLab lab(stuntest::builtSimPrograms(), setup);
    ASSERT_TRUE(lab.ok()) << lab.error();
    MappedPort port(lab, c.client.path, kLocalPort);
    ASSERT_TRUE(port.started());
    ChecksWindow checks(lab, port);
    ASSERT_GE(port.connectToFirstByteMs(E2eLab::kStallSeconds * 1000), 0) << port.output() << "\ndevice:\n" << lab.deviceLog();
    EXPECT_NE(std::string::npos, port.useLine().find(e2e::useLine(Kind::udpRelay))) << port.output();
    const bool moved = e2e::waitWhileMoving(
        [&] {
            return lab.deviceLog().find("tunnel dropped relay") != std::string::npos &&
                   port.output().find("link switch success.") != std::string::npos;
        },
        {port.libraryLogPath(), lab.deviceLogPath()}, kSwitchStallMs);
    const bool clockStopped = lab.linkClockStopped();
    lab.releaseLinkClock();
    const std::string afterMove = lab.deviceLog();
    ASSERT_TRUE(moved) << port.output() << "\ndevice:\n" << afterMove;
    EXPECT_TRUE(clockStopped) << "the device did not stop the link clock for the P2P try\n" << afterMove;
    EXPECT_TRUE(checks.opened()) << "no checks started while the clock stood\n" << port.output();
    // The punch went only after the relay tunnel carried a session.
    const size_t carriedAt = afterMove.find("carried its first session");
    const size_t punchAt = afterMove.find("held punch of ");
    ASSERT_NE(std::string::npos, carriedAt) << afterMove;
    EXPECT_LT(carriedAt, punchAt) << afterMove;
    EXPECT_NE(std::string::npos, afterMove.find("punched channel handed to the relay tunnel it resumes")) << afterMove;
    EXPECT_NE(std::string::npos, afterMove.find("tunnel resume p2p")) << afterMove;
    EXPECT_EQ(std::string::npos, afterMove.find("resume out of turn")) << afterMove;
    EXPECT_NE(std::string::npos, port.output().find("replace LinkThroughClient")) << port.output();

    const e2e::FetchResult got = lab.fetch(kLocalPort, kFetches);
    for (const std::string& line : got.lines) std::printf("[ %s ] %s\n", label.c_str(), line.c_str());
    EXPECT_TRUE(got.allMatch()) << port.output() << "\ndevice:\n" << lab.deviceLog();
    EXPECT_EQ(kFileBytes * kFetches, got.bytes);
    // The client's end of the tunnel says Fin; the device then tells what
    // its P2P channel carried since the move: the transfer, and more.
    port.stop();
    long long carried = -1;
    EXPECT_TRUE(e2e::waitWhileMoving(
        [&] {
            const std::string device = lab.deviceLog();
            const size_t at = device.find("p2p channel carried ");
            return at != std::string::npos &&
                   std::sscanf(device.c_str() + at, "p2p channel carried %lld", &carried) == 1;
        },
        {lab.deviceLogPath()}, E2eLab::kStallSeconds * 1000))
        << lab.deviceLog();
    std::printf("[ %s ] the device's p2p channel carried %lld bytes after the move\n", label.c_str(), carried);
    EXPECT_GE(carried, static_cast<long long>(kFileBytes * kFetches));
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayAnswersFirst,
                         testing::Values(FirstAnswerCase{0, e2e::kPellixmap}, FirstAnswerCase{1, e2e::kPellixmap}),
                         [](const testing::TestParamInfo<FirstAnswerCase>& info) {
                             return std::string(info.param.transType == 1 ? "nolt" : "ptcp");
                         });

const SwitchCase kCases[] = {
    {Kind::udpRelay, "second", e2e::kPellixmap, 0},
    {Kind::udpRelay, "late", e2e::kPellixmap, 0},
    {Kind::tcpRelay, "second", e2e::kTcpRelayMap, 0},
    {Kind::tcpRelay, "late", e2e::kTcpRelayMap, 0},
    {Kind::udpRelay, "second", e2e::kPellixmap, 1},
};

INSTANTIATE_TEST_SUITE_P(Ways, LinkSwitch, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SwitchCase>& info) {
                             return std::string(e2e::kindName(info.param.relay)) + "_" + info.param.punch +
                                    (info.param.transType == 1 ? "_nolt" : "");
                         });

}  // namespace
