// The library's log lines pass through pellixmap on their way to their
// places, and never hold the library: zrl writes its lines (ZRL_LOG_FILE)
// into a pipe, and descriptor 1 (where the infrastructure logger prints) is
// another pipe (LibraryOutput.h); a thread of this program reads both at
// once, reads zrl's lines for refused connections (RefusedConnections.h)
// and for the sessions the port's tunnel served, and hands each line to a
// bounded queue per output: the --log file (else the ZRL_LOG_FILE the
// environment named, else none) and, with -v, standard error. Each queue
// has a thread of its own that opens its file (a FIFO nobody reads blocks
// that thread only) and writes the lines. A line that does not fit its
// queue, or that its file refuses (a full disk, /dev/full), is dropped and
// counted: said once on standard error when it first happens, and the count
// when the program ends. Standard error's own queue carries the refusals'
// words too, so a paused terminal holds no library thread either.
//
// The threads run with every signal blocked (signals stay the main
// thread's) until the process ends. finish() returns once every line logged
// before it was read, the queues were given a bounded time to empty, and
// the losses were said. Without /proc zrl writes to its file itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "RefusedConnections.h"

namespace pellixmap {

// A file written by a thread of its own from a bounded queue: push never
// waits. Lost lines (queue full, or refused by the file) are counted;
// `onFirstLoss` is called once, with why, at the first.
class Outlet {
public:
    // `fd` >= 0: written as it is; else `name` is opened for appending by
    // the outlet's thread.
    Outlet(std::string name, int fd, size_t capacity, std::function<void(const std::string&)> onFirstLoss);
    Outlet(const Outlet&) = delete;
    Outlet& operator=(const Outlet&) = delete;

    void push(const std::string& line);  // without its line end
    // Waits while the queue empties, at most `ms` milliseconds; what is
    // left then is counted lost. The lines lost so far.
    uint64_t drain(int ms);
    const std::string& name() const { return m_name; }

private:
    void run();
    void lose(uint64_t lines, const std::string& why);  // m_lock held

    const std::string m_name;
    int m_fd;
    const size_t m_capacity;
    std::function<void(const std::string&)> m_onFirstLoss;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::string> m_queue;
    size_t m_bytes = 0;      // in m_queue
    bool m_writing = false;  // a line taken off the queue is being written
    uint64_t m_lost = 0;
    bool m_failed = false;   // the file could not be opened: every line is lost
    std::string m_lossSaid;  // the first loss's words, "" none yet
    std::thread m_thread;
};

class LibraryLogTap {
public:
    // Before the first library call (zrl reads ZRL_LOG_FILE once, at its
    // first line). `logFile`: --log FILE, "" when not given; `verbose`: -v;
    // `results`: the results stream's descriptor (--log /dev/stdout). The
    // tap lives until the process ends.
    static LibraryLogTap& start(const std::string& logFile, bool verbose, int results, const std::string& deviceId,
                                int remotePort);
    LibraryLogTap(const LibraryLogTap&) = delete;
    LibraryLogTap& operator=(const LibraryLogTap&) = delete;

    // Waits until the lines logged so far were read (the library's calls
    // have returned: Pellix_UnInit), lets the outputs catch up for a bounded
    // time and says what they lost.
    void finish();

    // Sessions the library made for local connections so far: it makes one
    // only on a connected tunnel, so a count that grew since a mapping was
    // made says the mapping's tunnel connected, however briefly.
    static unsigned long sessionsServed();

private:
    LibraryLogTap(const std::string& logFile, bool verbose, int results, const std::string& deviceId,
                  int remotePort);
    void readLines();
    void handle(const std::string& line, bool fromZrl);
    void say(const std::string& words);  // "pellixmap: WORDS" on standard error's queue

    int m_zrl = -1, m_zrlWrite = -1;  // zrl's pipe
    int m_standardOutput = -1;        // descriptor 1's pipe, read end
    Outlet* m_log = nullptr;          // none: no file
    Outlet* m_standardError = nullptr;
    bool m_verbose = false;
    RefusedConnections m_refusals;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_finished = false;  // the end mark was read
};

}  // namespace pellixmap
