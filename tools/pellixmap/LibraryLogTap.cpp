#include "LibraryLogTap.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pellixmap {

namespace {

// Written by finish(): no library line is empty.
const char kEndMark[] = "\n";
// A longer run without a line end is handled as a line of its own.
constexpr size_t kLongestLine = 1 << 20;

}  // namespace

LibraryLogTap::LibraryLogTap(const std::string& logFile, const std::string& deviceId, int remotePort)
    : m_refusals(deviceId, remotePort)
{
    const char* named = std::getenv("ZRL_LOG_FILE");
    const std::string file = !logFile.empty() ? logFile : named != nullptr ? named : "";
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        if (!file.empty()) ::setenv("ZRL_LOG_FILE", file.c_str(), 1);
        return;
    }
    // zrl opens the name for appending: the pipe's write end by its /proc name.
    const std::string pipeName = "/proc/self/fd/" + std::to_string(ends[1]);
    const int probe = ::open(pipeName.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        if (!file.empty()) ::setenv("ZRL_LOG_FILE", file.c_str(), 1);
        return;
    }
    ::close(probe);
    m_read = ends[0];
    m_write = ends[1];
    if (!file.empty()) m_file = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ::setenv("ZRL_LOG_FILE", pipeName.c_str(), 1);
    // Signals stay with the main thread: the password prompt and the stop
    // flag wait for them there.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    m_reader = std::thread(&LibraryLogTap::readLines, this);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

LibraryLogTap& LibraryLogTap::start(const std::string& logFile, const std::string& deviceId, int remotePort)
{
    // Never destroyed: its thread reads on until the process ends (zrl keeps
    // the pipe open for the lines it logs at exit).
    return *new LibraryLogTap(logFile, deviceId, remotePort);
}

void LibraryLogTap::finish()
{
    if (m_write < 0) return;
    // After every line logged so far: zrl writes each line whole, under its
    // lock, and no library call is in progress.
    if (::write(m_write, kEndMark, sizeof kEndMark - 1) != static_cast<ssize_t>(sizeof kEndMark - 1)) return;
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [this] { return m_finished; });
}

void LibraryLogTap::handle(const std::string& line)
{
    if (line.empty()) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_finished = true;
        m_changed.notify_all();
        return;
    }
    if (m_file >= 0) {
        const std::string whole = line + "\n";
        const ssize_t ignored = ::write(m_file, whole.data(), whole.size());
        (void)ignored;
    }
    const std::string refusal = m_refusals.take(line);
    if (!refusal.empty()) std::fprintf(stderr, "pellixmap: %s\n", refusal.c_str());
}

void LibraryLogTap::readLines()
{
    std::string pending;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(m_read, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
            handle(pending.substr(start, end - start));
            start = end + 1;
        }
        pending.erase(0, start);
        if (pending.size() > kLongestLine) {
            handle(pending);
            pending.clear();
        }
    }
}

}  // namespace pellixmap
