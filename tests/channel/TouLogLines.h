// Collects the texts of touLog lines. The front-end keeps its callback for
// the rest of the process, so one recorder is installed once and each
// collector only marks where its lines begin. The recorder replaces the
// library's own printing: a test prints what it collected when it fails
// (text()), each line with its time and thread, so orders can be read.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Infra3/TouLog.h"

namespace ChannelTest {

class TouLogLines {
public:
    TouLogLines() {
        static const bool installed = [] {
            Vornex::Infra::setTouLogCallback(Vornex::Infra::TouLogCallback::fromFunction(&record));
            return true;
        }();
        (void)installed;
        std::lock_guard<std::mutex> guard(lock());
        m_first = lines().size();
    }

    // Lines written since this collector was made that contain `part`.
    size_t count(const char* part) const {
        std::lock_guard<std::mutex> guard(lock());
        size_t n = 0;
        for (size_t i = m_first; i < lines().size(); ++i) n += lines()[i].find(part) != std::string::npos;
        return n;
    }

    // Every line written since this collector was made, with the
    // milliseconds of the steady clock, a short thread tag and the source
    // line.
    std::string text() const {
        std::lock_guard<std::mutex> guard(lock());
        std::string out;
        for (size_t i = m_first; i < lines().size(); ++i) {
            out += stamps()[i] + lines()[i];
            if (lines()[i].empty() || lines()[i].back() != '\n') out += '\n';
        }
        return out;
    }

private:
    static void record(const char*, const char*, const char* file, int line, int, const char* text) {
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
        const unsigned thread = static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id()) % 10000);
        const char* name = file;
        for (const char* c = file; c != nullptr && *c != '\0'; ++c)
            if (*c == '/') name = c + 1;
        char stamp[128];
        std::snprintf(stamp, sizeof stamp, "%lld t%04u %s:%d ", ms, thread, name != nullptr ? name : "", line);
        std::lock_guard<std::mutex> guard(lock());
        lines().push_back(text);
        stamps().push_back(stamp);
    }
    static std::mutex& lock() {
        static std::mutex* m = new std::mutex();
        return *m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string>* v = new std::vector<std::string>();
        return *v;
    }
    static std::vector<std::string>& stamps() {
        static std::vector<std::string>* v = new std::vector<std::string>();
        return *v;
    }

    size_t m_first;
};

}  // namespace ChannelTest
