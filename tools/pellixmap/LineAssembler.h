// The library's lines out of the bytes its log pipe gives, however they are
// cut: each line ends at its line end and is handed whole, without it. A
// line longer than kLongestLine is dropped whole (counted), never cut into
// a head and a tail that would read as lines of their own. No locks: one
// thread feeds it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace pellixmap {

class LineAssembler {
public:
    // zrl's lines hold the library's message of at most 511 characters (or
    // 8191 from its own logger) behind their headers.
    static constexpr size_t kLongestLine = 64 * 1024;

    explicit LineAssembler(std::function<void(const std::string&)> onLine) : m_onLine(std::move(onLine)) {}

    void feed(const char* data, size_t size);
    // Lines dropped for their length so far.
    size_t dropped() const { return m_dropped; }

private:
    std::function<void(const std::string&)> m_onLine;
    std::string m_pending;   // the start of a line not ended yet
    bool m_skipping = false; // within a line too long: dropped up to its end
    size_t m_dropped = 0;
};

}  // namespace pellixmap
