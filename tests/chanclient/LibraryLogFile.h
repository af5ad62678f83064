// The library's log lines in a file as well, while this object lives: the
// link clock's watcher (lab/PunchClock.h) reads the client's lines from it.
// Locks: one, around the file; lines come from every thread.
#pragma once

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "Infra3/PrintLog.h"

namespace ChanClientTest {

class LibraryLogFile {
public:
    // A fresh file at path; empty() when it could not be made.
    explicit LibraryLogFile(const std::string& path) : m_path(path), m_file(std::fopen(path.c_str(), "w"))
    {
        if (m_file == nullptr) return;
        m_listener.bind<&LibraryLogFile::onLine>(this);
        Vornex::Infra::addLogListener(m_listener);
    }
    ~LibraryLogFile()
    {
        if (m_file == nullptr) return;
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
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_file == nullptr || line == nullptr) return;
        std::fputs(line, m_file);
        const size_t length = std::strlen(line);
        if (length == 0 || line[length - 1] != '\n') std::fputc('\n', m_file);
        std::fflush(m_file);  // the watcher reads the file while we write
    }

    std::string m_path;
    std::mutex m_lock;
    std::FILE* m_file;
    Vornex::Infra::LogLineDelegate m_listener;
};

}  // namespace ChanClientTest
