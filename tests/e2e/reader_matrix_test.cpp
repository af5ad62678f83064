// The class of local readers against every kind of tunnel, end to end: each
// row maps the device's HTTP port with a client program and reads the lab's
// file through it with one reader, as the tools users point at a mapped port
// read (curl at full speed and at --limit-rate 20K, 64K and 200K; the lab's
// reader at 64 KiB every 4.5 s, at an even 16 KiB/s, pausing 30 s and
// reading on, half-closing after its request; nc -N and socat with their
// input at end; curl against a keep-alive server, closing first), over one
// kind (P2P over PTCP and nolt, local, the UDP relay over PTCP and nolt,
// the TCP relay), around one thing: alone on its tunnel, beside a second
// fetch on the same tunnel, or while the tunnel ends (the device's Fin
// after the first reply of the second fetch's size or more, which over the
// TCP relay may be the reader's; the device killed). Every row is held to
// two properties:
//
// 1. Every byte that reached the reader is the file's (a byte-exact
//    beginning); the end is a FIN only when the stream ended whole. Where
//    the tunnel stays up, a reader that reads to the end gets the whole file
//    and a FIN, however it closed its own side.
// 2. No reset for pace while no one is held back: alone on a tunnel, on a
//    session's own sub channel (nolt) or in a drain. Where one is (the
//    shared main channel, beside another fetch), a reset reader took less
//    than the stated rate (kStatedRate) in the window before its reset, and
//    the other fetch is served whole; how long that took is printed.
//
// Readers with a pace read for kPaceSeconds and then close first: long
// enough for several of the library's stall windows, short of the file.
// Real time bounds only lack of progress (60 s without a move in the logs
// or the readers' files). The table is printed at the end of the program's
// run; CI runs one row per reader (tests/e2e/README.md).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "BackgroundReaders.h"
#include "E2eCases.h"
#include "LogProgress.h"
#include "lab/LabFiles.h"

namespace {

using e2e::BackgroundReaders;
using e2e::E2eLab;
using e2e::Kind;
using e2e::MappedPort;
using e2e::ReaderEnd;

// The rate a reader must keep where it holds others back: at least this
// many bytes in every window of this length (tools/pellixmap/README.md).
struct StatedRate {
    uint64_t bytes;
    uint64_t ms;
};
constexpr StatedRate kStatedRate{64 * 1024, 5000};

constexpr int kLocalPort = 18080;
// Far more than the client holds for one reader (its session queue's 1 MiB,
// the local socket's buffers, a sub channel's window): a slow reader's
// queue stays full for the whole row.
constexpr uint64_t kFileBytes = 8ull * 1024 * 1024;
// The second fetch's file; its reply ends the tunnel in the Fin rows, and
// only its: the device's Fin follows a reply of kOtherBytes up to
// kOtherBytes + kHeaderRoom (its headers), never the reader's longer one, so
// the second fetch's session is in the tunnel that ends however soon the
// reader's whole reply left the device (on a busy machine, before the second
// fetch connected).
constexpr const char* kOtherFile = "other.bin";
constexpr uint64_t kOtherBytes = 1024 * 1024;
constexpr uint64_t kHeaderRoom = 64 * 1024;
// How long a reader with a pace reads before it closes: five stall windows.
constexpr int kPaceSeconds = 25;
constexpr uint64_t kStartBytes = 64 * 1024;
// The pausing reader: as fast as it reads up to this, then 30 s of nothing.
constexpr uint64_t kPauseAtBytes = 256 * 1024;
constexpr int kPauseSeconds = 30;
// Both ends' silence limit in the killed rows (as in the tunnel-end matrix).
constexpr int kSilenceMs = 12000;
// socat ends this long after its input ended (its default 0.5 s would end
// it before a reply of megabytes came, with or without a tunnel).
constexpr int kSocatWaitSeconds = 60;
// curl with a limited rate gives up only after this long without a byte:
// its own rate sleep may pass 60 s (held_open.sh).
constexpr int kCurlStallSeconds = 300;

struct ReaderKind {
    const char* name;
    std::string spec;   // BackgroundReaders::add
    bool paced;         // reads for kPaceSeconds, then closes first
    bool keepAlive = false;  // the server keeps the connection for the next request
};

std::string forPace(const std::string& spec) { return spec + " for=" + std::to_string(kPaceSeconds); }
std::string curlAt(const char* rate)
{
    return std::string("--limit-rate ") + rate + " --ignore-content-length --max-time " + std::to_string(kPaceSeconds) +
           " --speed-time " + std::to_string(kCurlStallSeconds);
}
const std::string kRequest = "printf 'GET /{path} HTTP/1.0\\r\\nHost: 127.0.0.1\\r\\n\\r\\n'";

const std::vector<ReaderKind>& readerKinds()
{
    static const std::vector<ReaderKind> kinds = {
        {"curl", "--ignore-content-length", false},
        {"curl20k", curlAt("20K"), true},
        {"curl64k", curlAt("64K"), true},
        {"curl200k", curlAt("200K"), true},
        {"step64k", forPace("lab step=65536/4500"), true},
        {"even16k", forPace("lab rate=16"), true},
        {"pause30", "lab pause=" + std::to_string(kPauseAtBytes) + "/" + std::to_string(kPauseSeconds), false},
        // Both exit 0 when the connection they half-closed is reset: their
        // end is read from the wire ({srcport}, BackgroundReaders::add).
        {"ncN", "shell " + kRequest + " | nc -N -p {srcport} 127.0.0.1 {port}", false},
        {"socat",
         "shell " + kRequest + " | socat -t " + std::to_string(kSocatWaitSeconds) +
             " - TCP:127.0.0.1:{port},sourceport={srcport}",
         false},
        {"shutwr", "lab halfclose=1", false},
        {"keepalive", "", false, true},
    };
    return kinds;
}

struct TunnelKind {
    const char* name;
    Kind kind;
    int transType;  // 0 PTCP (one shared channel), 1 nolt (a sub channel per session)
    e2e::ClientProgram client;
};

const std::vector<TunnelKind>& tunnelKinds()
{
    static const std::vector<TunnelKind> kinds = {
        {"p2p_ptcp", Kind::p2p, 0, e2e::kLabPellixmap},           {"p2p_nolt", Kind::p2p, 1, e2e::kLabPellixmap},
        {"local", Kind::local, 0, e2e::kLabPellixmap},            {"udprelay_ptcp", Kind::udpRelay, 0, e2e::kLabPellixmap},
        {"udprelay_nolt", Kind::udpRelay, 1, e2e::kLabPellixmap}, {"tcprelay", Kind::tcpRelay, 0, e2e::kTcpRelayMap},
    };
    return kinds;
}

enum class Around { alone, beside, fin, kill };
const char* aroundName(Around around)
{
    switch (around) {
    case Around::alone: return "alone";
    case Around::beside: return "beside";
    case Around::fin: return "fin";
    case Around::kill: return "kill";
    }
    return "?";
}

struct Row {
    size_t reader;
    size_t tunnel;
    Around around;
    e2e::ClientProgram client;  // the tunnel kind's, for ClientProgramTest
    const ReaderKind& readerKind() const { return readerKinds()[reader]; }
    const TunnelKind& tunnelKind() const { return tunnelKinds()[tunnel]; }
    std::string name() const
    {
        return std::string(readerKind().name) + "_" + tunnelKind().name + "_" + aroundName(around);
    }
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name(); }

std::vector<Row> allRows()
{
    std::vector<Row> rows;
    for (size_t r = 0; r < readerKinds().size(); ++r)
        for (size_t t = 0; t < tunnelKinds().size(); ++t)
            for (Around around : {Around::alone, Around::beside, Around::fin, Around::kill})
                rows.push_back({r, t, around, tunnelKinds()[t].client});
    return rows;
}

// A session the library closed itself ("session[N] closed: REASON"), seen
// in its log at the monotonic millisecond `ms`.
struct Closed {
    uint64_t ms;
    uint32_t session;
    std::string reason;
    // The drain's bound is no reset for pace; every other close is.
    bool forPace() const { return reason.find("the drain's bound") == std::string::npos; }
    bool inDrain() const { return reason.rfind("the tunnel ended", 0) == 0; }
};

// Reads the library log every 20 ms and stamps each close as it appears
// (the reader's own end may come much later: curl notices a reset only when
// its rate sleep is over). Locks: m_lock over the closes.
class CloseWatch {
public:
    explicit CloseWatch(std::string path) : m_path(std::move(path)), m_thread([this] { run(); }) {}
    ~CloseWatch()
    {
        m_stop = true;
        m_thread.join();
    }
    std::vector<Closed> closes() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_closes;
    }

private:
    void run()
    {
        size_t at = 0;
        std::string partial;
        while (!m_stop) {
            const std::string text = labfiles::readFile(m_path);
            if (text.size() > at) {
                partial += text.substr(at);
                at = text.size();
                for (size_t nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
                    note(partial.substr(0, nl));
                    partial.erase(0, nl + 1);
                }
            }
            ::usleep(20000);
        }
    }
    void note(const std::string& line)
    {
        const size_t open = line.find("session[");
        const size_t closed = line.find("] closed: ");
        unsigned long id = 0;
        if (open == std::string::npos || closed == std::string::npos || closed < open ||
            std::sscanf(line.c_str() + open, "session[%lu]", &id) != 1)
            return;
        std::lock_guard<std::mutex> guard(m_lock);
        m_closes.push_back({e2e::monotonicNowMs(), static_cast<uint32_t>(id), line.substr(closed + 10)});
    }

    const std::string m_path;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;
    std::vector<Closed> m_closes;
    std::thread m_thread;
};

// The library's lines that name `session` ("session[N]"), for a failure.
std::string sessionLines(const std::string& library, uint32_t session)
{
    const std::string mark = "session[" + std::to_string(session) + "]";
    std::string out;
    size_t start = 0;
    for (size_t end = library.find('\n'); end != std::string::npos; start = end + 1, end = library.find('\n', start)) {
        const std::string line = library.substr(start, end - start + 1);
        if (line.find(mark) != std::string::npos) out += line;
    }
    return out;
}

std::string endText(const ReaderEnd& end)
{
    // Read from the wire: what the reader itself said, then the wire.
    const std::string wire = end.wireRst < 0 ? ""
                                             : " (exit " + std::to_string(end.saidCode) + ", " +
                                                   std::to_string(end.wireRst) + " RST)";
    if (end.fin()) return (end.whole ? "FIN whole" : "FIN SHORT") + wire;
    if (end.reset()) return "reset" + wire;
    if (end.closedFirst()) return "closed first";
    return "exit " + std::to_string(end.exitCode) + wire;
}

struct TableLine {
    std::string row;
    ReaderEnd reader;
    int paceResets = -1;       // the reader's resets for pace
    long long takenBefore = -1;  // what it took in the window before its reset
    bool other = false;
    ReaderEnd otherEnd;
    long otherMs = -1;         // the second fetch's start to its end
    bool failed = false;
};

std::vector<TableLine>& table()
{
    static std::vector<TableLine> lines;
    return lines;
}

class PrintTable : public testing::Environment {
public:
    void TearDown() override
    {
        if (table().empty()) return;
        std::printf("\n%-30s %-32s %-6s %-14s %-26s %s\n", "row", "reader", "paced", "took in 5 s", "second fetch",
                    "verdict");
        for (const TableLine& line : table()) {
            const std::string reader = std::to_string(line.reader.bytes) + " " + endText(line.reader);
            const std::string taken = line.takenBefore < 0 ? "-" : std::to_string(line.takenBefore);
            std::string other = "-";
            if (line.other) {
                other = std::to_string(line.otherEnd.bytes) + " " + endText(line.otherEnd);
                if (line.otherMs >= 0) other += " " + std::to_string(line.otherMs / 100 / 10.0).substr(0, 4) + " s";
            }
            std::printf("%-30s %-32s %-6d %-14s %-26s %s\n", line.row.c_str(), reader.c_str(), line.paceResets,
                        taken.c_str(), other.c_str(), line.failed ? "FAIL" : "ok");
        }
    }
};

testing::Environment* const kTable = testing::AddGlobalTestEnvironment(new PrintTable);

using Readers = e2e::ClientProgramTest<Row>;

TEST_P(Readers, GetEveryByteThatArrivedAndNoResetForPaceWhereNoOneIsHeldBack)
{
    const Row row = GetParam();
    const ReaderKind& reader = row.readerKind();
    const TunnelKind& tunnel = row.tunnelKind();
    e2e::LabSetup setup = e2e::setupFor(tunnel.kind, tunnel.transType);
    setup.fileBytes = kFileBytes;
    setup.keepAlive = reader.keepAlive;
    if (row.around == Around::fin)
        setup.deviceArgs = {"--fin-after-reply", std::to_string(kOtherBytes), "--fin-reply-at-most",
                            std::to_string(kOtherBytes + kHeaderRoom)};
    if (row.around == Around::kill) setup.silenceMs = kSilenceMs;
    E2eLab lab(stuntest::builtSimPrograms(), setup);
    ASSERT_TRUE(lab.ok()) << lab.error();
    ASSERT_FALSE(lab.addFile(kOtherFile, kOtherBytes).empty());
    MappedPort port(lab, row.client.path, kLocalPort);
    ASSERT_TRUE(port.started());
    const int stallMs = E2eLab::kStallSeconds * 1000;
    ASSERT_GE(port.connectToFirstByteMs(stallMs), 0) << "no byte through the port\n" << port.output();
    const std::vector<std::string> logs = {port.libraryLogPath(), port.outputPath(), lab.deviceLogPath()};
    ASSERT_TRUE(e2e::waitWhileMoving([&] { return port.saysConnected(); }, logs, stallMs)) << port.output();
    const size_t linesBefore = port.ownLines().size();
    const size_t sessionsBefore = port.socketSessions().size();

    TableLine line;
    line.row = row.name();
    struct Record {
        TableLine& line;
        ~Record()
        {
            line.failed = testing::Test::HasFailure();
            table().push_back(line);
        }
    } record{line};

    CloseWatch closes(port.libraryLogPath());
    BackgroundReaders readers(lab, kLocalPort);
    ASSERT_TRUE(readers.add(reader.spec));
    constexpr size_t kReader = 0, kOther = 1;
    const bool pauses = reader.spec.find("pause=") != std::string::npos;
    // The second fetch starts once the reader reads (the pausing one: once
    // it pauses), so its session comes second and, on the shared channel,
    // waits behind the reader's full queue.
    if (row.around == Around::beside || row.around == Around::fin || row.around == Around::kill) {
        const uint64_t wanted = pauses ? kPauseAtBytes : kStartBytes;
        ASSERT_TRUE(e2e::waitWhileMoving(
            [&] { return readers.bytes(kReader) >= wanted || readers.ended(kReader); }, logs, stallMs))
            << port.output();
    }
    uint64_t otherStarted = 0;
    if (row.around == Around::beside || row.around == Around::fin) {
        otherStarted = e2e::monotonicNowMs();
        // To the connection's end, as the reader. A keep-alive server is
        // asked to close it after this reply: the device's Fin follows a reply
        // its server ended, and a connection kept for the next request never
        // ends one.
        ASSERT_TRUE(readers.add(std::string(reader.keepAlive ? "-H Connection:close " : "") + "--ignore-content-length",
                                kOtherFile));
    }
    if (row.around == Around::kill) {
        lab.killDevice();
        const bool ended = e2e::waitWhileMoving([&] { return port.saysEnded(linesBefore); }, logs, stallMs);
        ASSERT_TRUE(lab.startDeviceAgain()) << lab.error();
        ASSERT_TRUE(ended) << "the program never said the tunnel ended\n" << port.output();
    }
    ASSERT_TRUE(readers.waitAll((kCurlStallSeconds + kPauseSeconds) * 1000))
        << "no reader ended or moved\n" << port.output();

    const std::vector<uint32_t> sessions = port.socketSessions();
    ASSERT_GE(sessions.size(), sessionsBefore + readers.size()) << port.output();
    const uint32_t readerSession = sessions[sessionsBefore];
    line.reader = readers.end(kReader);
    if (readers.size() > kOther) {
        line.other = true;
        line.otherEnd = readers.end(kOther);
        line.otherMs = static_cast<long>(readers.endedMs(kOther) - otherStarted);
    }

    // Property 1.
    for (size_t i = 0; i < readers.size(); ++i) {
        const ReaderEnd end = readers.end(i);
        EXPECT_TRUE(end.intactPrefix) << "reader " << i << ": its bytes differ from the file's";
        EXPECT_TRUE(!end.fin() || end.whole) << "reader " << i << ": a FIN after " << end.bytes
                                             << " bytes, a cut stream taken for a whole one";
        EXPECT_TRUE(end.fin() || end.reset() || end.closedFirst())
            << "reader " << i << ": exit " << end.exitCode << " after " << end.bytes << " bytes, no FIN and no reset";
    }
    // The second fetch reads as fast as it can: served whole beside the
    // reader. In the Fin rows the reply the device ended before its Fin
    // ("fin sent after session N's reply of M bytes") gets the whole file
    // and a FIN, unless the reader ended it by closing first.
    const std::string otherLines = line.other ? sessionLines(port.libraryLog(), sessions[sessionsBefore + kOther]) : "";
    if (line.other && row.around == Around::beside) {
        EXPECT_TRUE(line.otherEnd.fin() && line.otherEnd.whole)
            << "the second fetch: " << line.otherEnd.bytes << " bytes, " << endText(line.otherEnd)
            << "\nits session in the library log:\n" << otherLines;
    }
    if (row.around == Around::fin) {
        const std::string device = lab.deviceLog();
        const size_t fin = device.find("fin sent after session ");
        unsigned long finSession = 0;
        ASSERT_TRUE(fin != std::string::npos &&
                    std::sscanf(device.c_str() + fin, "fin sent after session %lu", &finSession) == 1)
            << "the device sent no Fin\n" << device;
        // The second fetch's reply ended there (kHeaderRoom), whole.
        EXPECT_EQ(finSession, sessions[sessionsBefore + kOther]) << device;
        EXPECT_TRUE(line.otherEnd.fin() && line.otherEnd.whole)
            << "the reply the device ended whole before its Fin (the second fetch's): " << line.otherEnd.bytes
            << " bytes, " << endText(line.otherEnd) << "\nits session in the library log:\n" << otherLines;
    }

    // Property 2: the library's resets for pace.
    line.paceResets = 0;
    const bool shared = tunnel.transType == 0;
    for (const Closed& close : closes.closes()) {
        if (!close.forPace()) continue;
        const bool ofReader = close.session == readerSession;
        if (ofReader) ++line.paceResets;
        EXPECT_TRUE(ofReader) << "session " << close.session << ", a fetch as fast as it reads, closed: "
                              << close.reason;
        EXPECT_FALSE(close.inDrain()) << "reset for pace in the drain, where no one is held back: " << close.reason;
        // Someone is held back only on the shared channel, by a reader
        // beside whose queue another session's messages wait.
        const bool otherWaits = line.other && close.ms >= otherStarted &&
                                (!readers.ended(kOther) || readers.endedMs(kOther) + 100 >= close.ms);
        const bool holdsBack = shared && otherWaits && !close.inDrain();
        EXPECT_TRUE(holdsBack) << "reset for pace with no one held back (" << aroundName(row.around) << ", "
                               << tunnel.name << "): " << close.reason;
        if (ofReader && close.ms >= kStatedRate.ms) {
            const uint64_t taken =
                readers.bytesAt(kReader, close.ms) - readers.bytesAt(kReader, close.ms - kStatedRate.ms);
            line.takenBefore = static_cast<long long>(taken);
            EXPECT_LT(taken, kStatedRate.bytes) << "reset, yet it took " << taken << " bytes in the "
                                                << kStatedRate.ms << " ms before: " << close.reason;
        }
    }
    // A reader that read to the end in a tunnel that stayed up gets it all,
    // unless it was reset for its pace while it held the second fetch back
    // (held to the stated rate above).
    const bool tunnelStays = row.around == Around::alone || row.around == Around::beside;
    if (tunnelStays && !reader.paced && line.paceResets == 0) {
        EXPECT_TRUE(line.reader.fin() && line.reader.whole)
            << "the tunnel stayed up and the reader read to the end: " << line.reader.bytes << " of " << kFileBytes
            << " bytes, " << endText(line.reader);
    }
    std::printf("[ %s ] reader %" PRIu64 " %s, %d resets for pace", line.row.c_str(), line.reader.bytes,
                endText(line.reader).c_str(), line.paceResets);
    if (line.other)
        std::printf("; second fetch %" PRIu64 " %s after %ld ms", line.otherEnd.bytes, endText(line.otherEnd).c_str(),
                    line.otherMs);
    std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Table, Readers, testing::ValuesIn(allRows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name(); });

}  // namespace
