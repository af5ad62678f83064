// How a tunnel ends against how the local side reads, end to end: each row
// ends a tunnel one way (the device's Fin right after a reply, the device
// killed mid-reply, the device's path cut, the UDP relay killed) over one
// transport (P2P with PTCP or nolt, the UDP relay), while three curl readers
// fetch the file through the mapped port at once, one as fast as it can and
// two slowly. Every row is held to the same two properties:
//
// 1. Each reader gets the bytes that arrived for it, byte-exact, before its
//    end; the end is a FIN (curl 0) only when the stream ended whole, and a
//    reset (curl 56 or 18) otherwise. A short file with exit 0 (a cut stream
//    taken for a whole one) or no end at all (curl's 60 s without a byte,
//    28) fails the row. curl ignores the announced length, so the
//    connection's end is the only end it knows.
// 2. Once the device can be reached again (the Fin sent, the killed device
//    started again, the path restored, the relay started again), a new
//    connection through the same port is served, and that while a slow
//    reader of the old tunnel still drains: the old tunnel does not hold the
//    port. The time it took is printed in the row's line of the table.
//
// The killed, cut and relay rows shorten both ends' silence limit to
// kSilenceMs (LabSetup::silenceMs) so the tunnel ends sooner than the
// product's 30 s; what ends it is the same silence. Stepping the lab's link
// clock instead would not do: the drain's own limit for a reader that takes
// nothing reads the same clock, so a step ends every slow reader as stalled.
//
// Real time bounds only lack of progress: each wait fails when none of the
// logs or reader files moved for 60 s. The link is made on real time (a
// slow machine may need a second try, which the time shows).
//
// The matrix's table is printed at the end of the program's run; the rows
// CI runs and the others are named in the README (`./dev.sh matrix` runs
// them all).
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "BackgroundReaders.h"
#include "E2eCases.h"
#include "LogProgress.h"

namespace {

using e2e::BackgroundReaders;
using e2e::E2eLab;
using e2e::Kind;
using e2e::MappedPort;
using e2e::ReaderEnd;

enum class End { fin, deviceKilled, pathCut, relayKilled };

const char* endName(End end)
{
    switch (end) {
    case End::fin: return "fin";
    case End::deviceKilled: return "kill";
    case End::pathCut: return "cut";
    case End::relayKilled: return "relay";
    }
    return "?";
}

struct MatrixRow {
    End end;
    Kind kind;
    int transType;  // 0 PTCP, 1 nolt
    // The lab's pellixmap: it takes the lab's silence limit.
    e2e::ClientProgram client = e2e::kLabPellixmap;
    std::string name() const
    {
        return std::string(endName(end)) + "_" + e2e::kindName(kind) + (transType == 1 ? "_nolt" : "_ptcp");
    }
};

// gtest and ctest name a row by its name, not its bytes.
void PrintTo(const MatrixRow& row, std::ostream* os)
{
    *os << row.name();
}

constexpr int kLocalPort = 18080;
// Well past what the client takes in for a reader that reads slowly (its
// session queue's 1 MiB, the local socket's 256 KiB each way, the channel's
// window), so that when the tunnel ends a slow reader's reply is still on
// its way and what arrived of it fills those.
constexpr uint64_t kFileBytes = 4ull * 1024 * 1024;
// The server paces each answer, so every reader has started when the fast
// reader's reply ends the tunnel (the Fin rows), and the fast reader is
// still mid-reply when the tunnel ends otherwise.
constexpr int kServeKBps = 512;
// More than twice the client's keep-alive period (a check a second, a
// keep-alive every fifth): at 5 s an idle tunnel, as the one mapped again
// is until a connection comes, ended of silence between two keep-alives.
constexpr int kSilenceMs = 12000;
// pellixmap mapping again this many times without the port serving is a
// port that does not come back (each failed mapping moves the logs, so
// the wait would never see a standstill).
constexpr size_t kMaxRemaps = 5;
// The readers, in the order they start: curl as fast as it reads, the
// lab's steady reader at 64 KiB/s, and curl --limit-rate 64K
// (BackgroundReaders.h: curl's bursts and sleeps at 64K may outlast the
// library's 5 s for a reader that takes nothing, so the limited curl is
// often reset as stalled even before the tunnel ends; the steady one never
// stalls and takes about 30 s for what the client holds for it, past the
// silence limit and the port's next mapping). Each starts once the one
// before has its first second's worth: the fast reader's reply is the first
// the device finishes (the Fin rows end the tunnel there), and the slow
// ones are mid-reply when the tunnel ends.
// The limited curl gives up only after 300 s without a byte: after a burst
// of 1.4 MB its sleep at 20K was 70 s, past the usual 60, and curl ended
// with 28 and the library's reset unread in its socket (held_open.sh).
constexpr int kLimitedCurlStallSeconds = 300;
const std::vector<std::string> kReaders = {
    "--ignore-content-length", "steady 64",
    "--limit-rate 64K --ignore-content-length --speed-time " + std::to_string(kLimitedCurlStallSeconds)};
constexpr size_t kFast = 0, kSteady = 1, kLimitedCurl = 2;
constexpr uint64_t kSlowStartBytes = 64 * 1024;
constexpr const char* kClientTcpBuffers = "4096 65536 262144";
// The library's word for a reader reset because it took nothing.
constexpr const char* kStalled = "local reader took nothing for";

struct TableLine {
    std::string row;
    std::vector<ReaderEnd> ends;
    size_t stalledResets = 0;
    long servedMs = -1;     // from the device's reach to the new connection's first byte
    bool whileDraining = false;
    long long steadyArrived = -1;  // Fin rows: body bytes the device's channel took for the steady reader
};

std::vector<TableLine>& table()
{
    static std::vector<TableLine> lines;
    return lines;
}

std::string endText(const ReaderEnd& end)
{
    if (end.fin()) return end.whole ? "FIN whole" : "FIN SHORT";
    if (end.reset()) return std::string("reset (") + std::to_string(end.exitCode) + ")";
    return "curl " + std::to_string(end.exitCode);
}

// The matrix's table, once every row of the run has ended.
class PrintTable : public testing::Environment {
public:
    void TearDown() override
    {
        if (table().empty()) return;
        std::printf("\n%-22s %-26s %-26s %-26s %-8s %s\n", "row", "curl", "steady 64 KiB/s",
                    "curl --limit-rate 64K", "stalled", "served again");
        for (const TableLine& line : table()) {
            std::printf("%-22s", line.row.c_str());
            for (const ReaderEnd& end : line.ends) {
                const std::string cell = std::to_string(end.bytes) + " " + endText(end);
                std::printf(" %-26s", cell.c_str());
            }
            std::printf(" %-8zu ", line.stalledResets);
            if (line.steadyArrived >= 0) std::printf("[steady: %lld arrived] ", line.steadyArrived);
            if (line.servedMs < 0)
                std::printf("never\n");
            else
                std::printf("%.1f s%s\n", static_cast<double>(line.servedMs) / 1000.0,
                            line.whileDraining ? " (while a slow reader drained)" : " (after the drain)");
        }
    }
};

testing::Environment* const kTable = testing::AddGlobalTestEnvironment(new PrintTable);

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

size_t countLines(const std::vector<std::string>& lines, const std::string& word)
{
    size_t n = 0;
    for (const std::string& line : lines) n += line.rfind(word, 0) == 0;
    return n;
}

// The body bytes of `session` that the device's channel took before its Fin
// ("session N cut by the fin after M reply bytes on its channel", less the
// headers of the reply that ended the tunnel, "reply of M bytes", whose
// body is the whole file); -1 when the device did not say.
long long cutAfter(const std::string& device, uint32_t session)
{
    unsigned long long ended = 0, cut = 0;
    const size_t fin = device.find("fin sent after session ");
    const size_t reply = fin == std::string::npos ? fin : device.find("'s reply of ", fin);
    const std::string mark = "session " + std::to_string(session) + " cut by the fin after ";
    const size_t at = device.find(mark);
    if (reply == std::string::npos || at == std::string::npos ||
        std::sscanf(device.c_str() + reply, "'s reply of %llu", &ended) != 1 ||
        std::sscanf(device.c_str() + at + mark.size(), "%llu", &cut) != 1 || ended < kFileBytes)
        return -1;
    const unsigned long long headers = ended - kFileBytes;
    return cut >= headers ? static_cast<long long>(cut - headers) : 0;
}

using TunnelEnds = e2e::ClientProgramTest<MatrixRow>;

TEST_P(TunnelEnds, ReadersGetWhatArrivedThenFinOrResetAndThePortServesAgain)
{
    const MatrixRow row = GetParam();
    e2e::LabSetup setup = e2e::setupFor(row.kind, row.transType);
    setup.fileBytes = kFileBytes;
    setup.serveKBps = kServeKBps;
    if (row.end == End::fin) {
        // The readiness probe's HEAD replies are far smaller: only a file's
        // reply ends the tunnel, the fast reader's, while the slow ones are
        // mid-reply.
        setup.deviceArgs = {"--fin-after-reply", std::to_string(kFileBytes)};
    } else {
        setup.silenceMs = kSilenceMs;
    }
    E2eLab lab(stuntest::builtSimPrograms(), setup);
    ASSERT_TRUE(lab.ok()) << lab.error();
    // Small TCP buffers on the client's host: the file waits in the tunnel's
    // channel and session queue, not in the kernel, when the tunnel ends.
    ASSERT_TRUE(stuntest::runCommand("ip netns exec " + lab.clientNs() + " sysctl -qw net.ipv4.tcp_rmem='" +
                                     kClientTcpBuffers + "' net.ipv4.tcp_wmem='" + kClientTcpBuffers + "'"));
    MappedPort port(lab, row.client.path, kLocalPort);
    ASSERT_TRUE(port.started());
    ASSERT_GE(port.connectToFirstByteMs(E2eLab::kStallSeconds * 1000), 0)
        << "no byte through the port\n" << port.output() << "\ndevice:\n" << lab.deviceLog();
    const std::vector<std::string> logs = {port.libraryLogPath(), port.outputPath(), lab.deviceLogPath()};
    const int stallMs = E2eLab::kStallSeconds * 1000;
    // pellixmap asks the state once a second: the readers start once it
    // saw the port connected, so the end is that of a connected tunnel.
    ASSERT_TRUE(e2e::waitWhileMoving([&] { return port.saysConnected(); }, logs, stallMs)) << port.output();
    const size_t linesBefore = port.ownLines().size();

    // One after the other, each once the one before reads: the library's
    // sessions then come in the readers' order.
    const size_t sessionsBefore = port.socketSessions().size();
    BackgroundReaders readers(lab, kLocalPort);
    for (const std::string& reader : kReaders) {
        ASSERT_TRUE(readers.add(reader));
        const size_t added = readers.size() - 1;
        ASSERT_TRUE(e2e::waitWhileMoving([&] { return readers.bytes(added) >= kSlowStartBytes; }, logs, stallMs))
            << port.output();
    }
    uint64_t reachable = 0;
    if (row.end == End::fin) {
        ASSERT_TRUE(e2e::waitWhileMoving(
            [&] { return lab.deviceLog().find("fin sent after session") != std::string::npos; }, logs, stallMs))
            << port.output() << "\ndevice:\n" << lab.deviceLog();
        reachable = e2e::monotonicNowMs();
    } else {
        // Mid-reply for every reader: the fast one has three quarters of
        // the file, so the slow ones have much queued.
        ASSERT_TRUE(e2e::waitWhileMoving([&] { return readers.bytes(kFast) >= kFileBytes / 4 * 3; }, logs, stallMs))
            << port.output();
        ASSERT_FALSE(readers.ended(kFast)) << "the fast reader ended before the tunnel did";
        switch (row.end) {
        case End::deviceKilled: lab.killDevice(); break;
        case End::pathCut: ASSERT_TRUE(lab.cutDevicePath(true)); break;
        case End::relayKilled: lab.killRelay(); break;
        case End::fin: break;
        }
        // The client's silence limit ends the tunnel; the device comes back
        // once pellixmap has said so.
        const bool ended = e2e::waitWhileMoving([&] { return port.saysEnded(linesBefore); }, logs, stallMs);
        switch (row.end) {
        case End::deviceKilled: ASSERT_TRUE(lab.startDeviceAgain()) << lab.error(); break;
        case End::pathCut: ASSERT_TRUE(lab.cutDevicePath(false)); break;
        case End::relayKilled: ASSERT_TRUE(lab.startRelayAgain()) << lab.error(); break;
        case End::fin: break;
        }
        ASSERT_TRUE(ended) << "pellixmap never said the tunnel ended\n" << port.output();
        reachable = e2e::monotonicNowMs();
    }

    // Property 2: a new connection is served (the first byte of a HEAD's
    // answer; refused or closed unanswered tries come again 5 ms later).
    TableLine line;
    line.row = row.name();
    const size_t remapsBefore = countLines(port.ownLines(), "unmapped ");
    const long probed = lab.connectToFirstByteMs(kLocalPort, port.libraryLogPath(), "", stallMs, [&] {
        return countLines(port.ownLines(), "unmapped ") < remapsBefore + kMaxRemaps;
    });
    if (probed >= 0) {
        const uint64_t served = e2e::monotonicNowMs();
        line.servedMs = static_cast<long>(served - reachable);
        line.whileDraining = !readers.ended(kSteady) || !readers.ended(kLimitedCurl);
    }

    ASSERT_TRUE(readers.waitAll(kLimitedCurlStallSeconds * 1000))
        << "no reader ended or moved for " << kLimitedCurlStallSeconds << " s\n" << port.output();
    const std::string library = port.libraryLog();
    line.stalledResets = countOf(library, kStalled);
    for (size_t i = 0; i < readers.size(); ++i) line.ends.push_back(readers.end(i));
    // Property 1, counted where the device can say what arrived: at its Fin
    // it names the reply bytes each other session's channel took. Over PTCP
    // they all arrive before the Fin (one channel, in order), so the steady
    // reader, which never stalls, must get each of them.
    const std::vector<uint32_t> sessions = port.socketSessions();
    if (row.end == End::fin) {
        ASSERT_GE(sessions.size(), sessionsBefore + readers.size()) << "the readers' sessions are not in the library log";
        const long long arrived = cutAfter(lab.deviceLog(), sessions[sessionsBefore + kSteady]);
        EXPECT_GE(arrived, 0) << "the device named no bytes for the steady reader's session "
                              << sessions[sessionsBefore + kSteady] << "\ndevice:\n" << lab.deviceLog();
        if (arrived >= 0) {
            line.steadyArrived = arrived;
            if (row.transType == 0)
                EXPECT_EQ(static_cast<long long>(line.ends[kSteady].bytes), arrived)
                    << "the steady reader's end came before all that arrived for it\n" << port.output();
            else
                EXPECT_LE(static_cast<long long>(line.ends[kSteady].bytes), arrived);
        }
    }
    table().push_back(line);
    std::printf("[ %s ] readers:", line.row.c_str());
    for (const ReaderEnd& end : line.ends) std::printf(" %" PRIu64 " %s;", end.bytes, endText(end).c_str());
    std::printf(" served again after %ld ms%s\n", line.servedMs, line.whileDraining ? " while a slow reader drained" : "");

    for (size_t i = 0; i < line.ends.size(); ++i) {
        const ReaderEnd& end = line.ends[i];
        EXPECT_TRUE(end.intactPrefix) << "reader " << i << ": its bytes differ from the file's";
        if (end.fin()) {
            EXPECT_TRUE(end.whole) << "reader " << i << ": a FIN after " << end.bytes << " of " << kFileBytes
                                   << " bytes, a cut stream taken for a whole one\n"
                                   << port.output();
        } else {
            EXPECT_TRUE(end.reset()) << "reader " << i << ": curl " << end.exitCode << " after " << end.bytes
                                     << " bytes, neither a FIN nor a reset\n"
                                     << port.output();
        }
    }
    if (row.end == End::fin) {
        // The fast reader's reply went out whole before the Fin.
        EXPECT_TRUE(line.ends[kFast].fin() && line.ends[kFast].whole)
            << "the stream the device ended whole: " << line.ends[kFast].bytes << " bytes, "
            << endText(line.ends[kFast]);
    }
    // Property 2.
    EXPECT_GE(line.servedMs, 0) << "the port never served again\n" << port.output();
    EXPECT_TRUE(line.whileDraining) << "the port served again only once the old tunnel's readers had ended\n"
                                    << port.output();
}

const MatrixRow kRows[] = {
    {End::fin, Kind::p2p, 0},          {End::fin, Kind::p2p, 1},          {End::fin, Kind::udpRelay, 0},
    {End::deviceKilled, Kind::p2p, 0}, {End::deviceKilled, Kind::p2p, 1}, {End::deviceKilled, Kind::udpRelay, 0},
    {End::pathCut, Kind::p2p, 0},      {End::pathCut, Kind::p2p, 1},      {End::pathCut, Kind::udpRelay, 0},
    {End::relayKilled, Kind::udpRelay, 0}, {End::relayKilled, Kind::udpRelay, 1},
};

INSTANTIATE_TEST_SUITE_P(Matrix, TunnelEnds, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<MatrixRow>& info) { return info.param.name(); });

}  // namespace
