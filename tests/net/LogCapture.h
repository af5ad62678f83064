#pragma once
// Collects the log front-end's messages so that tests can check the texts a
// failure writes. Installed once per process; tests clear it first.
#include <mutex>
#include <string>
#include <vector>

#include "Infra3/TouLog.h"

namespace nettest {

struct LogEntry {
    std::string module;
    int level;
    std::string text;
};

class LogCapture {
public:
    static LogCapture &instance() {
        static LogCapture capture;
        return capture;
    }

    void clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_entries.clear();
    }

    // True when a message of this level contains the text.
    bool has(int level, const std::string &text) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const LogEntry &e : m_entries) {
            if (e.level == level && e.module == "libDAZEzaruz" && e.text.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    LogCapture() {
        Vornex::Infra::setTouLogCallback(Vornex::Infra::TouLogCallback::fromFunction(&LogCapture::onLog));
    }

    static void onLog(const char *module, const char * /*version*/, const char * /*file*/, int /*line*/, int level,
                      const char *text) {
        LogCapture &self = instance();
        std::lock_guard<std::mutex> guard(self.m_lock);
        self.m_entries.push_back(LogEntry{module != nullptr ? module : "", level, text != nullptr ? text : ""});
    }

    std::mutex m_lock;
    std::vector<LogEntry> m_entries;
};

}  // namespace nettest
