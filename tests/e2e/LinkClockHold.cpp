/*
 * Keeps a lab's link clock stopped while a mapping connects, apart from short runs. A watcher
 * thread polls both logs every 5 ms and takes from them when to stop the clock and when to let it
 * run. release() must come after the connection attempt; it joins the watcher before freeing the
 * clock, so no late stop can follow.
 */
#include "LinkClockHold.h"

#include <unistd.h>

#include <algorithm>

namespace e2e {

namespace {

size_t countOf(const std::string& text, const char* what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace

const std::vector<std::string>& ClockHeldWhileLinking::deviceOptions()
{
    static const std::vector<std::string> options = {"--punch-on-link-clock", "1"};
    return options;
}

ClockHeldWhileLinking::ClockHeldWhileLinking(const E2eLab& lab, const MappedPort& port) : m_lab(lab), m_port(port)
{
    // Without a shared clock no thread starts, so release() does nothing and windows() stays 0.
    if (lab.setup().sharedLinkClock) m_watch = std::thread([this] { watch(); });
}

void ClockHeldWhileLinking::release()
{
    m_stop = true;
    if (m_watch.joinable()) {
        m_watch.join();
        m_lab.releaseLinkClock();
    }
}

void ClockHeldWhileLinking::watch()
{
    constexpr const char* kAgentMade = "Session count:";
    bool standing = false;
    size_t opened = 0;
    while (!m_stop) {
        const std::string client = m_port.libraryLog();
        if (!standing && client.find(" send p2p-channel,cseq[") != std::string::npos) {
            m_lab.stopLinkClock();
            standing = true;
        }
        // The smaller count is the number of complete pairs: 2 in the client's log and 1 in the
        // device's give 1.
        const size_t pairs = std::min(countOf(client, kAgentMade), countOf(m_lab.deviceLog(), kAgentMade));
        // Agents made while the clock still ran check on it; those made at
        // the standing time get their window.
        if (pairs > opened && m_lab.linkClockStopped()) {
            m_lab.runLinkClockOn(kChecksRunMs);
            opened = pairs;
            ++m_windows;
        }
        ::usleep(5000);
    }
}

long firstByteLinkedOnLabClock(const E2eLab& lab, MappedPort& port, int* windows)
{
    ClockHeldWhileLinking linking(lab, port);
    const long ms = port.connectToFirstByteMs(E2eLab::kStallSeconds * 1000);
    // Joining the watcher first makes the window count final.
    linking.release();
    if (windows != nullptr) *windows = linking.windows();
    return ms;
}

}  // namespace e2e
