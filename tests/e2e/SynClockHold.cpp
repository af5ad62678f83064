#include "SynClockHold.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace e2e {

namespace {

// The number right after `marker` in `line`, when the marker is there.
bool idAfter(const std::string& line, const char* marker, uint32_t& id)
{
    const size_t at = line.find(marker);
    if (at == std::string::npos) return false;
    const char* digits = line.c_str() + at + std::char_traits<char>::length(marker);
    char* end = nullptr;
    const unsigned long value = std::strtoul(digits, &end, 10);
    if (end == digits) return false;
    id = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

void UnansweredSyns::take(const std::string& line)
{
    uint32_t id = 0;
    // A Syn refused by a full channel goes again later: the first line counts.
    if (line.find("sendSyn connect remote [") != std::string::npos && idAfter(line, "sessoin[", id)) {
        m_waiting.insert(id);
        return;
    }
    // The "CONN"; or the session is removed unanswered (failed, timed out,
    // the device's "DISC", the local side closed), or the device answered
    // SINV and a new session with a new Syn takes its place.
    if ((idAfter(line, "session [", id) && line.find("] connect success") != std::string::npos) ||
        (idAfter(line, "session[", id) && line.find("] connect ") != std::string::npos) ||
        idAfter(line, "repeat session id[", id)) {
        m_waiting.erase(id);
    }
}

ClockHeldWhileSynsUnanswered::ClockHeldWhileSynsUnanswered(const E2eLab& lab, const MappedPort& port)
    : m_lab(lab), m_logPath(port.libraryLogPath())
{
    if (lab.setup().sharedLinkClock) m_watch = std::thread([this] { watch(); });
}

ClockHeldWhileSynsUnanswered::~ClockHeldWhileSynsUnanswered()
{
    m_stop = true;
    if (m_watch.joinable()) m_watch.join();
    m_lab.releaseLinkClock();
}

void ClockHeldWhileSynsUnanswered::watch()
{
    UnansweredSyns syns;
    std::ifstream log;
    std::string partial;  // a line not yet ended when it was read
    bool standing = false;
    while (!m_stop) {
        if (!log.is_open()) log.open(m_logPath, std::ios::binary);
        if (log.is_open()) {
            char chunk[65536];
            for (;;) {
                log.read(chunk, sizeof chunk);
                const std::streamsize got = log.gcount();
                if (got <= 0) break;
                partial.append(chunk, static_cast<size_t>(got));
                size_t start = 0;
                for (size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n', start)) {
                    syns.take(partial.substr(start, end - start));
                    start = end + 1;
                }
                partial.erase(0, start);
            }
            log.clear();  // at its end for now: the program writes on
        }
        if (syns.any() && !standing) {
            m_lab.stopLinkClock();
            ++m_stands;
            standing = true;
        } else if (!syns.any() && standing) {
            m_lab.releaseLinkClock();
            standing = false;
        }
        ::usleep(20000);
    }
}

}  // namespace e2e
