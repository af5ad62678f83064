// The library's log lines in a file as well, while this object lives: the
// link clock's watcher (lab/PunchClock.h) reads the client's lines from it,
// and a failed case prints it. Both of the library's log paths are taken:
// the logger's lines (those its level lets through) by a listener, and every
// touLog line of the signalling and link layers (their trace lines, such as
// the P2P request's send, included) by the touLog callback, which the
// front-end keeps for the process's life, so one is installed once and
// writes to the file alive at the time. Each line starts with the machine's
// monotonic milliseconds and the link clock's reading, so a link's phases can
// be timed against the device's and the clock's numbers.
// Locks: one per file, around it; one process-wide, around which file is
// alive. Lines come from every thread.
#pragma once

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "Infra3/PrintLog.h"
#include "Infra3/TouLog.h"
#include "Net/LinkClock.h"
#include "SharedLinkClock.h"

namespace ChanClientTest {

class LibraryLogFile {
public:
    // A fresh file at path; empty() when it could not be made.
    explicit LibraryLogFile(const std::string& path) : m_path(path), m_file(std::fopen(path.c_str(), "w"))
    {
        if (m_file == nullptr) return;
        m_listener.bind<&LibraryLogFile::onLine>(this);
        Vornex::Infra::addLogListener(m_listener);
        static const bool installed = [] {
            Vornex::Infra::setTouLogCallback(Vornex::Infra::TouLogCallback::fromFunction(&onTouLog));
            return true;
        }();
        (void)installed;
        std::lock_guard<std::mutex> guard(aliveLock());
        alive() = this;
    }
    ~LibraryLogFile()
    {
        if (m_file == nullptr) return;
        {
            std::lock_guard<std::mutex> guard(aliveLock());
            if (alive() == this) alive() = nullptr;
        }
        Vornex::Infra::removeLogListener(m_listener);
        std::lock_guard<std::mutex> guard(m_lock);
        std::fclose(m_file);
        m_file = nullptr;
        std::remove(m_path.c_str());
    }
    bool empty() const { return m_file == nullptr; }
    const std::string& path() const { return m_path; }

    LibraryLogFile(const LibraryLogFile&) = delete;
    LibraryLogFile& operator=(const LibraryLogFile&) = delete;

private:
    void onLine(const char* line)
    {
        if (line != nullptr) write(std::string(), line);
    }

    // A touLog line: level, source line and text, as the logger would show it.
    static void onTouLog(const char* module, const char*, const char* file, int line, int level, const char* text)
    {
        char where[160];
        std::snprintf(where, sizeof where, "[touLog %d %s %s:%d]", level, module != nullptr ? module : "",
                      Vornex::Infra::touLogFileName(file != nullptr ? file : ""), line);
        std::lock_guard<std::mutex> guard(aliveLock());
        if (alive() != nullptr) alive()->write(where, text != nullptr ? text : "");
    }

    void write(const std::string& prefix, const char* line)
    {
        const unsigned long long mono = labclock::monotonicMs();
        const unsigned long long link = Vornex::Tou::linkNowMs();
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_file == nullptr) return;
        std::fprintf(m_file, "%llu link %llu %s", mono, link, prefix.c_str());
        std::fputs(line, m_file);
        const size_t length = std::strlen(line);
        if (length == 0 || line[length - 1] != '\n') std::fputc('\n', m_file);
        std::fflush(m_file);  // the watcher reads the file while we write
    }

    static std::mutex& aliveLock()
    {
        static std::mutex* lock = new std::mutex();
        return *lock;
    }
    static LibraryLogFile*& alive()
    {
        static LibraryLogFile* file = nullptr;
        return file;
    }

    std::string m_path;
    std::mutex m_lock;
    std::FILE* m_file;
    Vornex::Infra::LogLineDelegate m_listener;
};

}  // namespace ChanClientTest
