// A child process the test talks to line by line: its standard input and
// output are pipes, its standard error goes to a log file. Every wait is
// bounded; a process still running when the object goes is killed.
#pragma once

#include <string>
#include <vector>

namespace icetest {

class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool start(const std::vector<std::string>& argv, const std::string& logFile);
    // Reads output lines until one starts with prefix; the rest of that line.
    bool expectLine(const std::string& prefix, std::string& rest, int timeoutMs);
    bool writeLine(const std::string& line);
    // Exit code, or -1 when it had to be killed after timeoutMs.
    int wait(int timeoutMs);
    // Everything read so far, and the standard error log.
    const std::string& output() const { return m_output; }
    std::string log() const;

private:
    int m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_pending;
    std::string m_output;
    std::string m_logFile;
};

}  // namespace icetest
