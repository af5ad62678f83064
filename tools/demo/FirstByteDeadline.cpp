#include "FirstByteDeadline.h"

#include <chrono>

namespace linkdemo {

namespace {

// The library's line as the device's answer to the link request arrives.
constexpr const char* kDeviceAnswered = "peer sVersion:";
constexpr const char* kMappingAgain = "; mapping again in ";

// A channel line of the program that is an outcome ("channel 0 connected",
// "channel 1 failed or disconnected", ...), not "channel 11 connecting".
bool channelOutcome(const std::string& line)
{
    return line.rfind("channel ", 0) == 0 && line.rfind("channel 11 ", 0) != 0;
}

// REASON out of "PROGRAM: REASON; mapping again in N s", or "".
std::string mappingAgainReason(const std::string& line)
{
    const size_t again = line.find(kMappingAgain);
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
    m_started = m_lastCall = m_lastMove = m_now();
}

bool FirstByteDeadline::goOn()
{
    const uint64_t now = m_now();
    if (m_linking) {
        m_stoodMs += now - m_lastCall;
    }
    m_lastCall = now;
    for (const std::string& line : m_library.read()) {
        if (!e2e::LogProgress::standingStill(line)) {
            m_lastMove = now;
        }
        if (line.find(kDeviceAnswered) != std::string::npos) {
            m_linking = true;
        }
    }
    for (const std::string& line : m_program.read()) {
        if (channelOutcome(line)) {
            m_linking = false;
        }
        if (m_reason.empty()) {
            m_reason = mappingAgainReason(line);
        }
    }
    if (m_linking && now - m_lastMove >= kBoundMs) {
        m_stalled = true;
        return false;
    }
    return now - m_started - m_stoodMs < kBoundMs;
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
    const std::string port = "no byte through port " + std::to_string(localPort);
    if (m_stalled) {
        return port + ": the link try the device answered stood still (no move in its library log) for " +
               seconds(kBoundMs);
    }
    std::string text = port + " within " + seconds(kBoundMs) + " of the mapping's start";
    if (m_stoodMs > 0) {
        text += " (besides the " + seconds(m_stoodMs) + " its answered link tries took to set up)";
    }
    return m_reason.empty() ? text : text + "; it was mapping again: " + m_reason;
}

}  // namespace linkdemo
