// How long a mapped port takes to serve again when what its tunnel went
// through comes back before the client's silence limit ends the tunnel: the
// device killed (SIGKILL) and started again half a second later (a crash and
// restart, a quick reboot), or the UDP relay killed and started again at
// once. Both ends keep the product's own silence limit (30 s), as a user's
// pellixmap does.
//
// Each row maps the port with the lab's pellixmap, has one HEAD served
// through it, then kills what the row names, brings it back, and has a new
// HEAD through the same port tried until it gets the first byte of its
// answer (refused or closed tries come again 5 ms later; one accepted into
// the dead tunnel waits for its connect time-out). The row prints the time
// from the kill and from the return to that first byte, and the ICMP errors
// the client's host got for the tunnel meanwhile (an iptables counter in the
// client's namespace): what the network said about the peer being gone.
// No time is asserted; the wait fails when the logs showed no move for
// 60 s, or once pellixmap has unmapped the port five more times.
//
// The rows carry the ctest label "matrix" (`./dev.sh matrix` builds the
// matrix; this program runs on its own, a minute or so a row).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "BackgroundReaders.h"
#include "E2eCases.h"
#include "LogProgress.h"
#include "lab/NetLab.h"

namespace {

using e2e::E2eLab;
using e2e::Kind;
using e2e::MappedPort;

enum class Gone { device, relay };

struct ReturnRow {
    Gone gone;
    Kind kind;
    int transType;  // 0 PTCP, 1 nolt
    e2e::ClientProgram client = e2e::kLabPellixmap;
    std::string name() const
    {
        return std::string(gone == Gone::device ? "device" : "relay") + "_" + e2e::kindName(kind) +
               (transType == 1 ? "_nolt" : "_ptcp");
    }
};

void PrintTo(const ReturnRow& row, std::ostream* os)
{
    *os << row.name();
}

constexpr int kLocalPort = 18080;
// The device comes back this long after its kill: a process restarted by
// its supervisor, or a quick reboot.
constexpr useconds_t kDeviceDownUs = 500 * 1000;
// pellixmap mapping again this many times without the port serving is a
// port that does not come back.
constexpr size_t kMaxRemaps = 5;
// Counts ICMP errors the client's host gets (no target: the rule only counts).
const char kIcmpRule[] = "INPUT -p icmp -m comment --comment vx-quick-return";

struct Line {
    std::string row;
    long fromKillMs = -1;
    long fromReturnMs = -1;
    long long icmp = -1;
};

std::vector<Line>& lines()
{
    static std::vector<Line> all;
    return all;
}

class PrintLines : public testing::Environment {
public:
    void TearDown() override
    {
        if (lines().empty()) return;
        std::printf("\n%-22s %-16s %-18s %s\n", "row", "from the kill", "from the return", "ICMP to the client");
        for (const Line& line : lines()) {
            char kill[32] = "never", back[32] = "never";
            if (line.fromKillMs >= 0) std::snprintf(kill, sizeof kill, "%.1f s", line.fromKillMs / 1000.0);
            if (line.fromReturnMs >= 0) std::snprintf(back, sizeof back, "%.1f s", line.fromReturnMs / 1000.0);
            std::printf("%-22s %-16s %-18s %lld\n", line.row.c_str(), kill, back, line.icmp);
        }
    }
};

testing::Environment* const kLines = testing::AddGlobalTestEnvironment(new PrintLines);

size_t unmappedLines(const MappedPort& port)
{
    size_t n = 0;
    for (const std::string& line : port.ownLines()) n += line.rfind("unmapped ", 0) == 0;
    return n;
}

bool saysConnected(const MappedPort& port)
{
    for (const std::string& line : port.ownLines())
        if (line.rfind("channel 0 connected", 0) == 0) return true;
    return false;
}

long long icmpCount(const E2eLab& lab)
{
    int exitCode = -1;
    const std::string out = stuntest::captureCommand(
        "ip netns exec " + lab.clientNs() + " iptables -L INPUT -v -x -n | grep vx-quick-return", &exitCode);
    long long packets = -1;
    return std::sscanf(out.c_str(), "%lld", &packets) == 1 ? packets : -1;
}

using QuickReturn = e2e::ClientProgramTest<ReturnRow>;

TEST_P(QuickReturn, PortServesAgainAfterThePeerCameBack)
{
    const ReturnRow row = GetParam();
    e2e::LabSetup setup = e2e::setupFor(row.kind, row.transType);
    setup.fileBytes = 64 * 1024;
    E2eLab lab(stuntest::builtSimPrograms(), setup);
    ASSERT_TRUE(lab.ok()) << lab.error();
    MappedPort port(lab, row.client.path, kLocalPort);
    ASSERT_TRUE(port.started());
    const int stallMs = E2eLab::kStallSeconds * 1000;
    ASSERT_GE(port.connectToFirstByteMs(stallMs), 0) << "no byte through the port\n" << port.output();
    const std::vector<std::string> logs = {port.libraryLogPath(), port.outputPath(), lab.deviceLogPath()};
    ASSERT_TRUE(e2e::waitWhileMoving([&] { return saysConnected(port); }, logs, stallMs)) << port.output();
    ASSERT_TRUE(stuntest::runCommand("ip netns exec " + lab.clientNs() + " iptables -I " + kIcmpRule));

    const uint64_t killed = e2e::monotonicNowMs();
    if (row.gone == Gone::device) {
        lab.killDevice();
        ::usleep(kDeviceDownUs);
        ASSERT_TRUE(lab.startDeviceAgain()) << lab.error();  // true once registered
    } else {
        lab.killRelay();
        ASSERT_TRUE(lab.startRelayAgain()) << lab.error();   // true once it listens
    }
    const uint64_t back = e2e::monotonicNowMs();

    Line line;
    line.row = row.name();
    const size_t remapsBefore = unmappedLines(port);
    const long probed = lab.connectToFirstByteMs(kLocalPort, port.libraryLogPath(), "", stallMs,
                                                 [&] { return unmappedLines(port) < remapsBefore + kMaxRemaps; });
    if (probed >= 0) {
        const uint64_t served = e2e::monotonicNowMs();
        line.fromKillMs = static_cast<long>(served - killed);
        line.fromReturnMs = static_cast<long>(served - back);
    }
    line.icmp = icmpCount(lab);
    lines().push_back(line);
    std::printf("[ %s ] served again %ld ms after the kill, %ld ms after the return; %lld ICMP to the client\n",
                line.row.c_str(), line.fromKillMs, line.fromReturnMs, line.icmp);
    EXPECT_GE(probed, 0) << "the port never served again\n" << port.output();
}

const ReturnRow kRows[] = {
    {Gone::device, Kind::p2p, 0},      {Gone::device, Kind::p2p, 1},     {Gone::device, Kind::udpRelay, 0},
    {Gone::relay, Kind::udpRelay, 0},  {Gone::relay, Kind::udpRelay, 1},
};

INSTANTIATE_TEST_SUITE_P(Returns, QuickReturn, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<ReturnRow>& info) { return info.param.name(); });

}  // namespace
