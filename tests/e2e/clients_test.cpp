// Several clients of one device, as root, in namespaces the test makes and
// removes: two client programs map the same simulated device at once and
// both fetch byte-exact; a client killed in the middle of a transfer does
// not keep the next one from mapping the device.
// The two mappings run on the lab's link clock, which stands while a session
// of either waits for the device's answer to its Syn (SynClockHold.h): a
// session's "CONN" rides its tunnel behind the bytes of the fetch before it,
// which a loaded machine may take longer than the session's 10 s connect
// time-out to carry.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "E2eCases.h"
#include "SynClockHold.h"
#include "lab/LabFiles.h"

namespace {

using e2e::E2eLab;
using e2e::Kind;
using e2e::MappedPort;

constexpr int kFirstPort = 18080;
constexpr int kSecondPort = 18081;
constexpr uint64_t kFileBytes = 4ull * 1024 * 1024;

struct ClientsCase {
    Kind kind;
    e2e::ClientProgram client;
    int transType;  // what the device answers: 0 PTCP, 1 nolt
};

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class TwoClients : public e2e::ClientProgramTest<ClientsCase> {};

TEST_P(TwoClients, BothMapTheSameDeviceAtOnceAndFetchByteExact)
{
    const ClientsCase& c = GetParam();
    e2e::LabSetup setup = e2e::setupFor(c.kind, c.transType);
    setup.fileBytes = kFileBytes;
    setup.sharedLinkClock = c.client.readsLabClock;
    E2eLab lab(stuntest::builtSimPrograms(), setup);
    ASSERT_TRUE(lab.ok()) << lab.error();

    MappedPort first(lab, c.client.path, kFirstPort);
    MappedPort second(lab, c.client.path, kSecondPort);
    ASSERT_TRUE(first.started() && second.started());
    const e2e::ClockHeldWhileSynsUnanswered synsHeld(lab, {&first, &second});
    for (MappedPort* port : {&first, &second}) {
        ASSERT_GE(port->connectToFirstByteMs(E2eLab::kStallSeconds * 1000), 0)
            << "no byte through " << port->localPort() << "\n" << port->output() << "\ndevice:\n" << lab.deviceLog();
    }

    e2e::FetchResult viaFirst;
    std::thread other([&] { viaFirst = lab.fetch(kFirstPort, 2); });
    const e2e::FetchResult viaSecond = lab.fetch(kSecondPort, 2);
    other.join();
    for (const e2e::FetchResult* got : {static_cast<const e2e::FetchResult*>(&viaFirst), &viaSecond}) {
        for (const std::string& line : got->lines) {
            std::printf("[ %s ] %s\n", e2e::kindName(c.kind), line.c_str());
        }
        EXPECT_TRUE(got->allMatch()) << first.output() << "\n" << second.output() << "\ndevice:\n" << lab.deviceLog();
    }
    for (const MappedPort* port : {&first, &second}) {
        EXPECT_NE(std::string::npos, port->useLine().find(e2e::useLine(c.kind))) << port->output();
    }
    // Each client has a tunnel of its own on the device.
    const std::string device = lab.deviceLog();
    EXPECT_LE(2u, count(device, "serving the tunnel over")) << device;
}

const ClientsCase kCases[] = {
    {Kind::p2p, e2e::kLabPellixmap, 0},
    {Kind::p2p, e2e::kLabPellixmap, 1},
    {Kind::udpRelay, e2e::kLabPellixmap, 0},
    {Kind::tcpRelay, e2e::kTcpRelayMap, 0},
};

INSTANTIATE_TEST_SUITE_P(Kinds, TwoClients, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ClientsCase>& info) {
                             return std::string(e2e::kindName(info.param.kind)) +
                                    (info.param.transType == 1 ? "_nolt" : "");
                         });

// The first client is killed while the device sends it a file: its tunnel
// ends on the device only when its silence does (here made longer than the
// test), and the next client maps the device and fetches meanwhile.
TEST(KilledClient, DoesNotKeepTheNextClientFromMappingTheDevice)
{
    const std::string reason = E2eLab::skipReason(e2e::kPellixmap.path, e2e::kPellixmap.missing);
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    e2e::LabSetup setup = e2e::setupFor(Kind::p2p);
    setup.fileBytes = kFileBytes;
    setup.serveKBps = 1024;
    setup.holdTail = true;  // the first transfer is still running when its client dies
    setup.deviceArgs = {"--silence-ms", "600000"};
    E2eLab lab(stuntest::builtSimPrograms(), setup);
    ASSERT_TRUE(lab.ok()) << lab.error();

    MappedPort first(lab, e2e::kPellixmap.path, kFirstPort);
    ASSERT_TRUE(first.started());
    ASSERT_GE(first.connectToFirstByteMs(E2eLab::kStallSeconds * 1000), 0) << first.output() << "\ndevice:\n"
                                                                           << lab.deviceLog();
    std::thread doomed([&] { lab.fetch(kFirstPort, 1); });  // fails once its client is gone
    const std::string httpLog = lab.workDir() + "/http.log";
    const bool underWay = labfiles::waitForText(httpLog, "\"GET /", E2eLab::kStallSeconds * 1000);
    first.kill();
    doomed.join();
    lab.releaseTail();
    ASSERT_TRUE(underWay) << "the first fetch never reached the device's server\n" << labfiles::readFile(httpLog);

    MappedPort second(lab, e2e::kPellixmap.path, kSecondPort);
    ASSERT_TRUE(second.started());
    ASSERT_GE(second.connectToFirstByteMs(E2eLab::kStallSeconds * 1000), 0)
        << "the device did not take a new client\n" << second.output() << "\ndevice:\n" << lab.deviceLog();
    const e2e::FetchResult got = lab.fetch(kSecondPort, 2);
    EXPECT_TRUE(got.allMatch()) << second.output() << "\ndevice:\n" << lab.deviceLog();
    // The second was served beside the vanished client's tunnel, which the
    // device keeps until its silence ends (after the test).
    EXPECT_LE(2u, count(lab.deviceLog(), "serving the tunnel over")) << lab.deviceLog();
}

// Three clients killed while their links are made, each after its relay
// start reached the agent and before its device bound for it (the server
// drops their "relay-channel", so the device never hears of them), then a
// good mapping to the same device through the same relay: it connects and
// fetches byte-exact. Before, the relay paired each device bind with the
// oldest start queued for the device and never dropped one: the good
// client's bind went to a dead client, each failed try left its own start
// behind, and no later mapping through that relay connected.
TEST(KilledWhileLinking, ThreeDeadClientsLeaveTheRelayToTheNextMapping)
{
    const std::string reason = E2eLab::skipReason(e2e::kPellixmap.path, e2e::kPellixmap.missing);
    if (!reason.empty()) {
        GTEST_SKIP() << reason;
    }
    constexpr int kDoomed = 3;
    e2e::LabSetup setup = e2e::setupFor(Kind::udpRelay);
    setup.fileBytes = 1024 * 1024;
    setup.serverRules = {"relay-channel#1-" + std::to_string(kDoomed) + ":drop"};
    E2eLab lab(stuntest::builtSimPrograms(), setup);
    ASSERT_TRUE(lab.ok()) << lab.error();
    const std::string serverLog = lab.workDir() + "/simserver.log";
    const std::string relayLog = lab.workDir() + "/simrelay.log";
    for (int k = 1; k <= kDoomed; ++k) {
        MappedPort doomed(lab, e2e::kPellixmap.path, kFirstPort + k);
        ASSERT_TRUE(doomed.started());
        // Its start is at the agent once its relay request went out.
        const bool asked = labfiles::waitForText(serverLog, "relay-channel#" + std::to_string(k) + " ",
                                                 E2eLab::kStallSeconds * 1000);
        doomed.kill();
        ASSERT_TRUE(asked) << "client " << k << " sent no relay request\n" << doomed.output() << "\nserver:\n"
                           << labfiles::readFile(serverLog);
    }
    ASSERT_TRUE(labfiles::waitForText(relayLog, "start#" + std::to_string(kDoomed), E2eLab::kStallSeconds * 1000))
        << labfiles::readFile(relayLog);

    MappedPort good(lab, e2e::kPellixmap.path, kFirstPort);
    ASSERT_TRUE(good.started());
    ASSERT_GE(good.connectToFirstByteMs(E2eLab::kStallSeconds * 1000), 0)
        << "no mapping through the relay after the dead clients\n" << good.output() << "\ndevice:\n"
        << lab.deviceLog() << "\nrelay:\n" << labfiles::readFile(relayLog);
    EXPECT_NE(std::string::npos, good.useLine().find(e2e::useLine(Kind::udpRelay))) << good.output();
    const e2e::FetchResult got = lab.fetch(kFirstPort, 2);
    EXPECT_TRUE(got.allMatch()) << good.output() << "\ndevice:\n" << lab.deviceLog();
}

}  // namespace
