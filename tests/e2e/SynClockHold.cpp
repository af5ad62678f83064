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
    : ClockHeldWhileSynsUnanswered(lab, std::vector<const MappedPort*>{&port})
{
}

ClockHeldWhileSynsUnanswered::ClockHeldWhileSynsUnanswered(const E2eLab& lab,
                                                           const std::vector<const MappedPort*>& ports)
    : m_lab(lab)
{
    for (const MappedPort* port : ports) m_logPaths.push_back(port->libraryLogPath());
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
    // One per log: each program numbers its sessions on its own.
    struct Followed {
        UnansweredSyns syns;
        std::ifstream log;
        std::string partial;  // a line not yet ended when it was read
    };
    std::vector<Followed> logs(m_logPaths.size());
    bool standing = false;
    while (!m_stop) {
        bool waiting = false;
        for (size_t i = 0; i < logs.size(); ++i) {
            Followed& f = logs[i];
            if (!f.log.is_open()) f.log.open(m_logPaths[i], std::ios::binary);
            if (f.log.is_open()) {
                char chunk[65536];
                for (;;) {
                    f.log.read(chunk, sizeof chunk);
                    const std::streamsize got = f.log.gcount();
                    if (got <= 0) break;
                    f.partial.append(chunk, static_cast<size_t>(got));
                    size_t start = 0;
                    for (size_t end = f.partial.find('\n'); end != std::string::npos;
                         end = f.partial.find('\n', start)) {
                        f.syns.take(f.partial.substr(start, end - start));
                        start = end + 1;
                    }
                    f.partial.erase(0, start);
                }
                f.log.clear();  // at its end for now: the program writes on
            }
            waiting = waiting || f.syns.any();
        }
        if (waiting && !standing) {
            m_lab.stopLinkClock();
            ++m_stands;
            standing = true;
        } else if (!waiting && standing) {
            m_lab.releaseLinkClock();
            standing = false;
        }
        ::usleep(20000);
    }
}

}  // namespace e2e
