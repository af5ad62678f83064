// Test helpers: collect the lines the logger prints, and what a piece of code
// writes to standard output.
#pragma once

#include "Infra3/PrintLog.h"
#include "Infra3/TouLog.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Installs itself as the log printer for its lifetime; restores the default
// printer and the thresholds afterwards.
class LogCapture {
public:
    LogCapture() {
        Vornex::Infra::LogLineDelegate printer;
        printer.bind<&LogCapture::onLine>(this);
        Vornex::Infra::setLogPrinter(printer);
    }
    ~LogCapture() {
        Vornex::Infra::setLogPrinter(Vornex::Infra::LogLineDelegate());
        Vornex::Infra::setLogLevel(4);
        Vornex::Infra::setTouLogLevel(5);
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }
    bool contains(const std::string& text) {
        for (const std::string& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.clear();
    }

private:
    void onLine(const char* line) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.emplace_back(line);
    }

    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// Points file descriptor 1 at another descriptor until restore() (or the end
// of its life).
class StdoutRedirect {
public:
    explicit StdoutRedirect(int target) {
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        dup2(target, STDOUT_FILENO);
    }
    ~StdoutRedirect() { restore(); }
    StdoutRedirect(const StdoutRedirect&) = delete;
    StdoutRedirect& operator=(const StdoutRedirect&) = delete;
    void restore() {
        if (m_saved < 0) return;
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        m_saved = -1;
    }

private:
    int m_saved;
};

// Redirects file descriptor 1 into a temporary file until text() is called.
class StdoutCapture {
public:
    StdoutCapture() : m_file(std::tmpfile()), m_redirect(fileno(m_file)) {}
    ~StdoutCapture() {
        m_redirect.restore();
        std::fclose(m_file);
    }
    std::string text() {
        m_redirect.restore();
        std::string all;
        std::rewind(m_file);
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof(chunk), m_file)) > 0) all.append(chunk, n);
        return all;
    }

private:
    std::FILE* m_file;
    StdoutRedirect m_redirect;
};

}  // namespace testsupport
