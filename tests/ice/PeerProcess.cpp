/*
 * Starts a child with pipes on its standard input and output and talks to it against deadlines.
 * start must succeed first, since it sets the pid and the descriptors that the other methods test
 * for -1. Output read by expectLine goes into two buffers: one is used up line by line while
 * searching, the other keeps the whole transcript for failure messages. Once the child is reaped
 * its pid is forgotten, so it is neither waited for nor killed twice.
 */
#include "PeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace icetest {

namespace {
// A steady clock, so setting the system time does not move a deadline.
long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

PeerProcess::~PeerProcess() {
    if (m_in >= 0) ::close(m_in);
    // With a timeout of 0, a child that has already exited is reaped and one still running is
    // killed at once.
    if (m_pid > 0) wait(0);
    if (m_out >= 0) ::close(m_out);
}

bool PeerProcess::start(const std::vector<std::string>& argv, const std::string& logFile) {
    signal(SIGPIPE, SIG_IGN);   // a peer that died must fail the write, not the test
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of children started later. Otherwise a second
    // child would hold the write end of this one's input, and closing it here would not signal end
    // of file. The copies dup2 makes in the child do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    m_logFile = logFile;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        int err = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return false;
    }
    m_pid = pid;
    m_in = in[1];
    m_out = out[0];
    return true;
}

bool PeerProcess::expectLine(const std::string& prefix, std::string& rest, int timeoutMs) {
    long long deadline = nowMs() + timeoutMs;
    for (;;) {
        size_t nl;
        // Lines that do not match are dropped from the search buffer, so callers must ask for
        // lines in the order the child prints them.
        while ((nl = m_pending.find('\n')) != std::string::npos) {
            std::string line = m_pending.substr(0, nl);
            m_pending.erase(0, nl + 1);
            if (line.compare(0, prefix.size(), prefix) == 0) {
                rest = line.substr(prefix.size());
                return true;
            }
        }
        long long left = deadline - nowMs();
        if (left <= 0 || m_out < 0) return false;
        pollfd p{m_out, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check above instead of
        // failing here.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[1024];
        ssize_t n = ::read(m_out, buf, sizeof(buf));
        // End of file or a read error. A last line without a newline is never matched, and later
        // calls can only search what is already buffered.
        if (n <= 0) {
            ::close(m_out);
            m_out = -1;
            return false;
        }
        m_pending.append(buf, static_cast<size_t>(n));
        m_output.append(buf, static_cast<size_t>(n));
    }
}

bool PeerProcess::writeLine(const std::string& line) {
    std::string text = line + "\n";
    return m_in >= 0 && ::write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

int PeerProcess::wait(int timeoutMs) {
    if (m_pid <= 0) return -1;
    long long deadline = nowMs() + timeoutMs;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) break;
        if (nowMs() >= deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            m_pid = -1;
            return -1;
        }
        usleep(10000);
    }
    m_pid = -1;
    // A child ended by a signal gives -1, the same as one that was killed here for being late.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string PeerProcess::log() const {
    std::ifstream in(m_logFile);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace icetest
