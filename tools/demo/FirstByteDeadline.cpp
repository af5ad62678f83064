#include "FirstByteDeadline.h"

#include <algorithm>
#include <chrono>

namespace linkdemo {

namespace {

// The library's line as the device's answer to the link request arrives.
constexpr const char* kDeviceAnswered = "peer sVersion:";
// pellixmap's reason lines: one at a failure, and the first query's answer
// when it calls the device unreachable (said once, not again at the failure).
constexpr const char* kMappingAgain = "; mapping again in ";
constexpr const char* kMappingAllTheSame = "; mapping it all the same";

bool channelLine(const std::string& line)
{
    return line.rfind("channel ", 0) == 0;
}

// REASON out of "PROGRAM: REASON; mapping again in N s" or
// "PROGRAM: REASON; mapping it all the same", or "".
std::string reasonOf(const std::string& line)
{
    size_t again = line.find(kMappingAgain);
    if (again == std::string::npos) again = line.find(kMappingAllTheSame);
    const size_t colon = line.find(": ");
    if (again == std::string::npos || colon == std::string::npos || colon > again) {
        return "";
    }
    return line.substr(colon + 2, again - colon - 2);
}

std::string seconds(uint64_t ms)
{
    return std::to_string((ms + 500) / 1000) + " s";
}

}  // namespace

uint64_t FirstByteDeadline::steadyMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

FirstByteDeadline::FirstByteDeadline(const std::string& libraryLog, const std::string& programOutput, Clock nowMs)
    : m_library(libraryLog), m_program(programOutput), m_now(std::move(nowMs))
{
    m_started = m_now();
}

uint64_t FirstByteDeadline::stoodMs(uint64_t now) const
{
    const uint64_t current = m_linking ? std::min(now - m_tryStarted, kAnsweredTryMs) : 0;
    return std::min(m_stoodMs + current, kMostStoodMs);
}

bool FirstByteDeadline::goOn()
{
    const uint64_t now = m_now();
    for (const std::string& line : m_library.read()) {
        if (!m_linking && !m_connected && line.find(kDeviceAnswered) != std::string::npos) {
            m_linking = true;
            m_tryStarted = now;
        }
    }
    for (const std::string& line : m_program.read()) {
        if (channelLine(line) && line.rfind("channel 11 ", 0) != 0) {
            m_stoodMs = stoodMs(now);
            m_linking = false;
        }
        if (channelLine(line) || line.rfind("unmapped ", 0) == 0) {
            m_connected = line.rfind("channel 0 ", 0) == 0;
        }
        if (m_reason.empty()) {
            m_reason = reasonOf(line);
        }
    }
    m_lastStood = stoodMs(now);
    return now - m_started < kBoundMs + m_lastStood;
}

std::string FirstByteDeadline::takeWaitingReason()
{
    if (m_reason.empty() || m_reasonTaken) {
        return "";
    }
    m_reasonTaken = true;
    return "mapping again: " + m_reason;
}

std::string FirstByteDeadline::waitedFor(int localPort) const
{
    std::string text = "no byte through port " + std::to_string(localPort) + " within " + seconds(kBoundMs) +
                       " of the mapping's start";
    if (m_lastStood > 0) {
        text += " (besides the " + seconds(m_lastStood) + " its answered link tries took to set up)";
    }
    return m_reason.empty() ? text : text + "; it was mapping again: " + m_reason;
}

}  // namespace linkdemo
