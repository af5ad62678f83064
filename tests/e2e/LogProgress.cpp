/*
 * Judges by the lines programs add to their logs whether they still get on, and waits for a
 * condition while they do. Each round tests the condition, then reads every log, and one line that
 * is not idle chatter restarts the stall time. The file position and an unfinished last line are
 * kept between reads.
 */
#include "LogProgress.h"

#include <unistd.h>

#include <chrono>
#include <memory>

namespace e2e {

bool LogProgress::standingStill(const std::string& line)
{
    static const char* const kStill[] = {
        "QueryChannelStatus",                     // the program's channel poll
        "ProxyClient accept",                     // a probe's connection taken ("accept fd", "accepted fd")
        "can't find channel or channel on connecting",  // and closed: the channel is not up yet
    };
    for (const char* still : kStill) {
        if (line.find(still) != std::string::npos) return true;
    }
    return line.empty();
}

std::vector<std::string> NewLines::read()
{
    std::vector<std::string> lines;
    // Tried again at each read, so a log that does not exist yet is picked up once it appears.
    if (!m_file.is_open()) m_file.open(m_path, std::ios::binary);
    if (!m_file.is_open()) return lines;
    char chunk[65536];
    for (;;) {
        m_file.read(chunk, sizeof chunk);
        const std::streamsize got = m_file.gcount();
        if (got <= 0) break;
        // A line cut by the end of the data waits here: "ab\ncd" yields "ab", and a later "ef\n"
        // yields "cdef".
        m_partial.append(chunk, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end = m_partial.find('\n'); end != std::string::npos; end = m_partial.find('\n', start)) {
            lines.push_back(m_partial.substr(start, end - start));
            start = end + 1;
        }
        m_partial.erase(0, start);
    }
    m_file.clear();  // at its end for now: the program writes on
    return lines;
}

bool LogProgress::moved()
{
    bool moved = false;
    for (const std::string& line : m_lines.read()) moved = moved || !standingStill(line);
    return moved;
}

bool waitWhileMoving(const std::function<bool()>& done, const std::vector<std::string>& logs, int stallMs)
{
    std::vector<std::unique_ptr<LogProgress>> followed;
    for (const std::string& path : logs) followed.emplace_back(new LogProgress(path));
    using Clock = std::chrono::steady_clock;
    for (Clock::time_point lastMove = Clock::now(); Clock::now() - lastMove < std::chrono::milliseconds(stallMs);) {
        if (done()) return true;
        for (const std::unique_ptr<LogProgress>& log : followed) {
            if (log->moved()) lastMove = Clock::now();
        }
        ::usleep(50000);
    }
    // A last look, for a condition met during the final sleep.
    return done();
}

}  // namespace e2e
