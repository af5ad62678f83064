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
// Locks: none. One watch thread reaps the readers started so far (a count
// published after each start) and stores each end time in an atomic; the
// test thread starts them and reads those and the files' sizes.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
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
    // transfer) its reset; 28 nothing for 60 s.
    bool fin() const { return exitCode == 0; }
    bool reset() const { return exitCode == 56 || exitCode == 18; }
};

class BackgroundReaders {
public:
    // At most kMaxReaders of them, each started by add().
    static constexpr size_t kMaxReaders = 8;
    BackgroundReaders(const E2eLab& lab, int localPort);
    ~BackgroundReaders();
    BackgroundReaders(const BackgroundReaders&) = delete;
    BackgroundReaders& operator=(const BackgroundReaders&) = delete;

    // Starts one more reader: curl with these options (and E2eLab::fetch's
    // stall limit), or for "steady KBPS" the lab's steady reader
    // (kSteadyReader); false when it cannot start.
    bool add(const std::string& reader);
    size_t size() const { return m_count.load(); }
    // Bytes reader i wrote so far.
    uint64_t bytes(size_t i) const;
    bool ended(size_t i) const { return m_readers[i]->endedMs.load() != 0; }
    // The monotonic milliseconds at which reader i was seen ended (0: still runs).
    uint64_t endedMs(size_t i) const { return m_readers[i]->endedMs.load(); }
    // Waits until every reader ended; false once none of their files grew
    // for stallMs (each curl ends itself after 60 s without a byte).
    bool waitAll(int stallMs) const;
    // How reader i ended (once it has).
    ReaderEnd end(size_t i) const;

private:
    struct Reader {
        stuntest::LabProgram process;
        std::string file, log;
        std::atomic<uint64_t> endedMs{0};
    };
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

// A reader that takes a steady KBPS KiB/s in 4 KiB reads (HTTP/1.0 GET,
// reading until the connection ends; prints curl's codes: exit 0 for a
// FIN, 56 for a reset, 28 for 60 s without a byte). curl --limit-rate keeps
// its rate by reading a burst of whatever is buffered and then sleeping
// until its average is down again: at tens of KiB/s with a full session
// queue behind the socket such a sleep outlasts the library's 5 s for a
// reader that takes nothing, so it is reset as stalled on a live tunnel.
// This reader never waits longer than one read's share (125 ms at 32).
extern const char kSteadyReader[];

// The machine's monotonic milliseconds (the readers' end times).
uint64_t monotonicNowMs();

}  // namespace e2e
