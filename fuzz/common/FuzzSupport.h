#pragma once
// Helpers shared by the fuzz targets: silent logging (log lines are still
// formatted, so a bad format argument is still caught) and a reader that
// splits one fuzz input into the values a target needs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Infra3/PrintLog.h"
#include "Infra3/TouLog.h"

namespace vxfuzz {

inline void dropTouLine(const char*, const char*, const char*, int, int, const char*) {}
inline void dropInfraLine(const char*) {}

// From the first call on, every log line is formatted and thrown away.
inline void quietLogs()
{
    static const bool installed = [] {
        Vornex::Infra::setTouLogCallback(Vornex::Infra::TouLogCallback::fromFunction(&dropTouLine));
        Vornex::Infra::setLogPrinter(Vornex::Infra::LogLineDelegate::fromFunction(&dropInfraLine));
        return true;
    }();
    (void)installed;
}

// Reads values from the front of a fuzz input; past its end every read gives
// zero or an empty text.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    size_t left() const { return m_size - m_pos; }
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>((byte() << 8) | byte()); }
    uint32_t u32() { return (static_cast<uint32_t>(u16()) << 16) | u16(); }
    bool flag() { return byte() & 1; }
    // Up to maxLength bytes, the length taken from the next byte(s).
    std::string text(size_t maxLength)
    {
        size_t length = maxLength < 256 ? byte() : u16();
        if (length > maxLength) length %= maxLength + 1;
        return bytes(length);
    }
    std::string bytes(size_t length)
    {
        if (length > left()) length = left();
        std::string out(reinterpret_cast<const char*>(m_data + m_pos), length);
        m_pos += length;
        return out;
    }
    std::string rest() { return bytes(left()); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A property the target checks failed: report it and stop, so libFuzzer saves
// the input (the replay build fails the same way).
[[noreturn]] inline void fail(const char* what)
{
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    std::abort();
}

#define VX_FUZZ_CHECK(cond) \
    do { \
        if (!(cond)) ::vxfuzz::fail(#cond); \
    } while (0)

}  // namespace vxfuzz
