// Collects the texts of touLog lines. The front-end keeps its callback for
// the rest of the process, so one recorder is installed once and each
// collector only marks where its lines begin.
#pragma once

#include <mutex>
#include <string>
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

private:
    static void record(const char*, const char*, const char*, int, int, const char* text) {
        std::lock_guard<std::mutex> guard(lock());
        lines().push_back(text);
    }
    static std::mutex& lock() {
        static std::mutex* m = new std::mutex();
        return *m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string>* v = new std::vector<std::string>();
        return *v;
    }

    size_t m_first;
};

}  // namespace ChannelTest
