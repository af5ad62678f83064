// The library's log lines pass through pellixmap on their way to the log
// file: zrl writes them (ZRL_LOG_FILE) into a pipe whose other end a thread
// of this program reads. It appends each line to the file the lines were
// meant for (--log FILE, else the ZRL_LOG_FILE the environment named, else
// none) and hands it to RefusedConnections, whose words go to standard error
// at once ("pellixmap: port 18080: connection from ...: open failed: ...").
// The thread runs with every signal blocked (signals stay the main thread's)
// until the process ends; finish() returns once every line logged before it
// was handled. Without /proc the lines go to their file as before, unread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "RefusedConnections.h"

namespace pellixmap {

class LibraryLogTap {
public:
    // Before the first library call (zrl reads ZRL_LOG_FILE once, at its
    // first line). `logFile`: --log FILE, "" when not given. The tap lives
    // until the process ends.
    static LibraryLogTap& start(const std::string& logFile, const std::string& deviceId, int remotePort);
    LibraryLogTap(const LibraryLogTap&) = delete;
    LibraryLogTap& operator=(const LibraryLogTap&) = delete;

    // Waits until the lines logged so far were handled (the library's calls
    // have returned: Pellix_UnInit).
    void finish();

private:
    LibraryLogTap(const std::string& logFile, const std::string& deviceId, int remotePort);
    void readLines();
    void handle(const std::string& line);

    int m_read = -1, m_write = -1;  // the pipe
    int m_file = -1;                // where the lines go; -1 nowhere
    RefusedConnections m_refusals;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_finished = false;  // the end mark was read
};

}  // namespace pellixmap
