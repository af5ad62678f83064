#pragma once
// Several readers of the lab's file through a mapped port, started one
// after the other in the client's namespace and left running while the test
// ends the tunnel: how many bytes each has so far, when each ended, and how (curl's
// exit code, its bytes, whether they are the whole file or at least a
// byte-exact beginning of it).
//
// Each reader gives up after 60 s without a byte (E2eLab::kStallSeconds),
// so a connection that is neither closed nor reset shows as curl's 28.
//
// Locks: one mutex per reader over its samples. One watch thread reaps the
// readers started so far (a count published after each start), stores each
// end time in an atomic and samples each file's size every 10 ms (what the
// reader took, and when); the test thread starts them and reads those.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "E2eLab.h"

namespace e2e {

// How a reader's connection ended, as curl tells it.
struct ReaderEnd {
    int exitCode = -1;         // curl's (-1: none said)
    uint64_t bytes = 0;        // written to its file
    bool whole = false;        // the whole file, SHA-256 checked
    bool intactPrefix = false;  // its bytes are the file's first bytes
    // curl 0 is the connection's FIN; 56 (a reset) and 18 (a partial
    // transfer) its reset; 28 nothing for 60 s; kClosedFirst the reader's
    // own close once its reading time was up (curl --max-time, the lab
    // reader's for=SECONDS).
    static constexpr int kClosedFirst = 200;
    // A reader whose end is read from the wire ({srcport}): its own exit
    // code and the RST and FIN segments the mapped port sent it (-1: not
    // read from the wire).
    int saidCode = -1;
    long long wireRst = -1, wireFin = -1;
    bool fin() const { return exitCode == 0; }
    bool reset() const { return exitCode == 56 || exitCode == 18; }
    bool closedFirst() const { return exitCode == kClosedFirst; }
};

class BackgroundReaders {
public:
    // At most kMaxReaders of them, each started by add().
    static constexpr size_t kMaxReaders = 8;
    BackgroundReaders(const E2eLab& lab, int localPort);
    ~BackgroundReaders();
    BackgroundReaders(const BackgroundReaders&) = delete;
    BackgroundReaders& operator=(const BackgroundReaders&) = delete;

    // Starts one more reader of the file `path` names in the lab's www
    // folder (E2eLab::kFileName by default); false when it cannot start:
    // - curl with these options (and E2eLab::fetch's stall limit);
    // - "steady KBPS": the lab's reader (kLabReader) at KBPS KiB/s;
    // - "lab OPTION=VALUE ...": the lab's reader with those options;
    // - "shell COMMAND": COMMAND through bash in the client's namespace,
    //   {port} and {path} replaced, its standard output the raw stream
    //   (headers included; end() compares the body): exit 0 is a FIN, any
    //   other a reset. With {srcport} in it (the source port the command
    //   binds: nc -p, socat's sourceport=) its end is read from the wire
    //   instead: iptables counts the RST and FIN segments the mapped port
    //   sends to that port, so a RST is a reset whatever the exit code (nc -N
    //   and socat exit 0 when a connection they half-closed is reset), and
    //   exit 0 is a FIN only with a FIN on the wire (socat -t also exits 0
    //   once its wait after the half-close is over: 28 then).
    bool add(const std::string& reader, const std::string& path = E2eLab::kFileName);
    size_t size() const { return m_count.load(); }
    // Bytes reader i wrote so far.
    uint64_t bytes(size_t i) const;
    bool ended(size_t i) const { return m_readers[i]->endedMs.load() != 0; }
    // The monotonic milliseconds at which reader i was seen ended (0: still runs).
    uint64_t endedMs(size_t i) const { return m_readers[i]->endedMs.load(); }
    // Waits until every reader ended; false once none of their files grew
    // for stallMs (each curl ends itself after 60 s without a byte).
    bool waitAll(int stallMs) const;
    // How reader i ended (once it has), against the file it read.
    ReaderEnd end(size_t i) const;
    // Bytes reader i wrote by the monotonic millisecond `ms`, as the samples
    // every 10 ms saw them (0 before the first).
    uint64_t bytesAt(size_t i, uint64_t ms) const;
    // The monotonic millisecond of reader i's start.
    uint64_t startedMs(size_t i) const { return m_readers[i]->startedMs; }

private:
    struct Reader {
        stuntest::LabProgram process;
        std::string file, log, path;
        bool raw = false;  // a shell reader's stream, headers included
        int sourcePort = 0;  // > 0: its end is read from the wire ({srcport})
        uint64_t startedMs = 0;
        std::atomic<uint64_t> endedMs{0};
        mutable std::mutex sampleLock;
        std::vector<std::pair<uint64_t, uint64_t>> samples;  // (ms, bytes) at each change
    };
    void sample(Reader& reader);
    // The segments with `flag` (RST, FIN) the mapped port sent to
    // `sourcePort` so far, by the counting rule add() put in the client's
    // namespace; -1 when it cannot be read.
    long long segmentsTo(int sourcePort, const char* flag) const;
    // The body of a raw reader's stream, written beside it; its path.
    std::string bodyOf(const Reader& reader) const;
    void watch();

    const E2eLab& m_lab;
    const int m_localPort;
    // Room for kMaxReaders from the start, so the watch thread reads the
    // first m_count entries while add() appends.
    std::vector<std::unique_ptr<Reader>> m_readers;
    std::atomic<size_t> m_count{0};
    std::atomic<bool> m_stop{false};
    std::thread m_watch;
};

// The lab's reader (Python, HTTP/1.0 GET, reading until the connection
// ends in reads of at most 4 KiB; prints curl's codes: exit 0 for a FIN,
// 56 for a reset, 28 for 60 s without a byte, ReaderEnd::kClosedFirst when
// it closed once its time was up). Its pace, counted in the bytes it takes
// from its socket:
//   rate=KBPS        a steady KBPS KiB/s: it never waits longer than one
//                    read's share (125 ms at 32). curl --limit-rate keeps
//                    its rate by reading a burst of whatever is buffered,
//                    then sleeping until its average is down again.
//   step=BYTES/MS    BYTES at once, then nothing until MS after the last
//                    step's start (64 KiB every 4.5 s: step=65536/4500)
//   pause=BYTES/S    as fast as it reads, but once it has BYTES nothing for
//                    S seconds
//   halfclose=1      shutdown(SHUT_WR) right after its request
//   for=SECONDS      closes after SECONDS of reading (kClosedFirst)
extern const char kLabReader[];

// The machine's monotonic milliseconds (the readers' end times).
uint64_t monotonicNowMs();

}  // namespace e2e
