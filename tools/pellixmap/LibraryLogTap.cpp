#include "LibraryLogTap.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "LibraryOutput.h"
#include "LineAssembler.h"

namespace pellixmap {

namespace {

// Written by finish(): no library line is empty.
const char kEndMark[] = "\n";
// What each output's queue holds at most: several seconds of the library's
// busiest logging, and a line of the longest kind many times over.
constexpr size_t kQueueBytes = 4 * 1024 * 1024;
// How long finish() lets each output catch up before the rest is counted lost.
constexpr int kDrainMs = 1000;

std::atomic<unsigned long> g_sessionsServed{0};

// A thread with every signal blocked: signals stay with the main thread,
// where the password prompt and the stop flag wait for them.
template <class Body>
std::thread quietThread(Body body)
{
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread thread(body);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
}

// The descriptor number a name of this process's own descriptors stands
// for ("/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"), else -1.
int ownDescriptor(const std::string& name)
{
    if (name == "/dev/stdin") return 0;
    if (name == "/dev/stdout") return 1;
    if (name == "/dev/stderr") return 2;
    const std::string self = "/proc/" + std::to_string(::getpid()) + "/fd/";
    for (const std::string& folder : {std::string("/dev/fd/"), std::string("/proc/self/fd/"), self}) {
        if (name.compare(0, folder.size(), folder) != 0 || name.size() == folder.size()) continue;
        const std::string number = name.substr(folder.size());
        if (number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) return -1;
        return std::atoi(number.c_str());
    }
    return -1;
}

bool writeAll(int fd, const std::string& text, int& error)
{
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        at += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

Outlet::Outlet(std::string name, int fd, size_t capacity, std::function<void(const std::string&)> onFirstLoss)
    : m_name(std::move(name)), m_fd(fd), m_capacity(capacity), m_onFirstLoss(std::move(onFirstLoss))
{
    m_thread = quietThread([this] { run(); });
}

void Outlet::lose(uint64_t lines, const std::string& why)
{
    m_lost += lines;
    if (!m_lossSaid.empty() || lines == 0) return;
    m_lossSaid = why;
    if (m_onFirstLoss) m_onFirstLoss(why);
}

void Outlet::push(const std::string& line)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_failed) return lose(1, "");
    if (m_bytes + line.size() + 1 > m_capacity)
        return lose(1, "takes the library's lines slower than they come; the lines that do not fit are dropped "
                       "and counted");
    m_queue.push_back(line + "\n");
    m_bytes += line.size() + 1;
    m_changed.notify_all();
}

uint64_t Outlet::drain(int ms)
{
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_queue.empty() && !m_writing; });
    // The lines still queued are lost with the process; counted so, once.
    m_lost += m_queue.size();
    m_queue.clear();
    m_bytes = 0;
    return m_lost;
}

void Outlet::run()
{
    if (m_fd < 0) {
        // A FIFO nobody reads blocks here, in this thread only.
        do {
            m_fd = ::open(m_name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        } while (m_fd < 0 && errno == EINTR);
        if (m_fd < 0) {
            const std::string why = std::string("cannot be opened: ") + std::strerror(errno) +
                                    "; the library's lines are dropped and counted";
            std::lock_guard<std::mutex> hold(m_lock);
            m_failed = true;
            m_lost += m_queue.size();
            m_queue.clear();
            m_bytes = 0;
            m_lossSaid = why;
            if (m_onFirstLoss) m_onFirstLoss(why);
            m_changed.notify_all();
            return;
        }
    }
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        m_changed.wait(hold, [this] { return !m_queue.empty(); });
        const std::string line = std::move(m_queue.front());
        m_queue.pop_front();
        m_bytes -= line.size();
        m_writing = true;
        hold.unlock();
        int error = 0;
        const bool written = writeAll(m_fd, line, error);
        hold.lock();
        m_writing = false;
        if (!written)
            lose(1, std::string("cannot be written: ") + std::strerror(error) +
                        "; the lines it refuses are dropped and counted");
        m_changed.notify_all();
    }
}

unsigned long LibraryLogTap::sessionsServed() { return g_sessionsServed.load(); }

LibraryLogTap::LibraryLogTap(const std::string& logFile, bool verbose, int results, const std::string& deviceId,
                             int remotePort)
    : m_verbose(verbose), m_refusals(deviceId, remotePort)
{
    m_standardError = new Outlet("standard error", 2, kQueueBytes, nullptr);
    m_standardOutput = takeLibraryOutputPipe();
    const char* named = std::getenv("ZRL_LOG_FILE");
    const std::string file = !logFile.empty() ? logFile : named != nullptr ? named : "";
    int ends[2] = {-1, -1};
    std::string pipeName;
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        // zrl opens the name for appending: the pipe's write end by its /proc name.
        pipeName = "/proc/self/fd/" + std::to_string(ends[1]);
        const int probe = ::open(pipeName.c_str(), O_WRONLY | O_CLOEXEC);
        if (probe >= 0) {
            ::close(probe);
            m_zrl = ends[0];
            m_zrlWrite = ends[1];
        } else {
            ::close(ends[0]);
            ::close(ends[1]);
        }
    }
    if (m_zrl < 0) {
        // Without /proc: zrl writes to its file itself, as it prints to
        // standard error with -v.
        if (!file.empty()) ::setenv("ZRL_LOG_FILE", file.c_str(), 1);
    } else {
        ::setenv("ZRL_LOG_FILE", pipeName.c_str(), 1);
        // Its console lines come through the tap too.
        ::setenv("ZRL_CONSOLE", "none", 1);
    }
    if (!file.empty() && (m_zrl >= 0 || m_standardOutput >= 0)) {
        // This program's own descriptors by their names: standard output is
        // the results stream's (descriptor 1 is the library's pipe).
        const int own = ownDescriptor(file);
        const int fd = own == 1 ? ::fcntl(results, F_DUPFD_CLOEXEC, 3)
                       : own == 2 ? ::fcntl(2, F_DUPFD_CLOEXEC, 3)
                                  : -1;
        m_log = new Outlet(file, fd, kQueueBytes, [this, file](const std::string& why) {
            say("--log " + file + ": " + why);
        });
    }
    if (m_zrl >= 0 || m_standardOutput >= 0) m_reader = quietThread([this] { readLines(); });
}

LibraryLogTap& LibraryLogTap::start(const std::string& logFile, bool verbose, int results, const std::string& deviceId,
                                    int remotePort)
{
    // Never destroyed: its threads run on until the process ends (zrl keeps
    // the pipe open for the lines it logs at exit).
    return *new LibraryLogTap(logFile, verbose, results, deviceId, remotePort);
}

void LibraryLogTap::say(const std::string& words) { m_standardError->push("pellixmap: " + words); }

void LibraryLogTap::finish()
{
    if (m_zrlWrite >= 0) {
        // After every line logged so far: zrl writes each line whole, under
        // its lock, and no library call is in progress. The reader never
        // waits on an output, so this comes at once.
        if (::write(m_zrlWrite, kEndMark, sizeof kEndMark - 1) == static_cast<ssize_t>(sizeof kEndMark - 1)) {
            std::unique_lock<std::mutex> hold(m_lock);
            m_changed.wait(hold, [this] { return m_finished; });
        }
    }
    if (m_log != nullptr) {
        const uint64_t lost = m_log->drain(kDrainMs);
        if (lost > 0)
            say("--log " + m_log->name() + ": " + std::to_string(lost) + " of the library's lines were not written");
    }
    m_standardError->drain(kDrainMs);
}

void LibraryLogTap::handle(const std::string& line, bool fromZrl)
{
    if (line.empty()) {
        if (!fromZrl) return;
        std::lock_guard<std::mutex> hold(m_lock);
        m_finished = true;
        m_changed.notify_all();
        return;
    }
    if (m_log != nullptr) m_log->push(line);
    if (m_verbose) m_standardError->push(line);
    if (!fromZrl) return;
    const std::string refusal = m_refusals.take(line);
    g_sessionsServed.store(m_refusals.sessionsStarted());
    if (!refusal.empty()) say(refusal);
}

void LibraryLogTap::readLines()
{
    LineAssembler zrlLines([this](const std::string& line) { handle(line, true); });
    LineAssembler outputLines([this](const std::string& line) { handle(line, false); });
    char buffer[16384];
    pollfd ends[2] = {{m_zrl, POLLIN, 0}, {m_standardOutput, POLLIN, 0}};
    while (ends[0].fd >= 0 || ends[1].fd >= 0) {
        if (::poll(ends, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (ends[i].fd < 0 || ends[i].revents == 0) continue;
            const ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ends[i].fd = -1;  // poll skips it from now on
                continue;
            }
            (i == 0 ? zrlLines : outputLines).feed(buffer, static_cast<size_t>(n));
        }
    }
}

}  // namespace pellixmap
