/*
 * Rewrites one terminal line as a transfer's running byte count comes in. Each update may first
 * start the rate window, then leaves early unless a line is due, and otherwise prints and restarts
 * the window. The destructor erases the line only if one was printed.
 */
#include "FetchProgress.h"

#include <unistd.h>

#include "FirstByteDeadline.h"

namespace linkdemo {

namespace {

double mebibytes(uint64_t bytes)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

FILE* FetchProgress::terminal()
{
    return ::isatty(STDERR_FILENO) ? stderr : nullptr;
}

FetchProgress::FetchProgress(FILE* terminal, std::string label, uint64_t totalBytes, Clock nowMs)
    : m_terminal(terminal), m_label(std::move(label)), m_total(totalBytes), m_now(std::move(nowMs))
{
    m_started = m_now();
}

FetchProgress::FetchProgress(std::string label, uint64_t totalBytes)
    : FetchProgress(terminal(), std::move(label), totalBytes, FirstByteDeadline::steadyMs)
{
}

FetchProgress::~FetchProgress()
{
    if (m_shown) {
        std::fprintf(m_terminal, "\r\033[K");
        std::fflush(m_terminal);
    }
}

void FetchProgress::update(uint64_t bytes)
{
    if (m_terminal == nullptr) {
        return;
    }
    const uint64_t now = m_now();
    if (!m_moving && bytes > 0) {
        // The rate counts from the first byte on: the wait for it is no transfer.
        m_moving = true;
        m_rateFromMs = now;
        m_rateFromBytes = bytes;
    }
    if (now - m_started < kQuietMs || (m_shown && now - m_shownMs < kEveryMs)) {
        return;
    }
    const uint64_t moved = bytes > m_rateFromBytes ? bytes - m_rateFromBytes : 0;
    // Bits per millisecond divided by 1000 are Mbit/s: 12,000,000 bytes in 1000 ms give 96.0. The
    // time test also avoids dividing by zero on the first byte's own update.
    const double mbit = m_moving && now > m_rateFromMs
                            ? static_cast<double>(moved) * 8 / static_cast<double>(now - m_rateFromMs) / 1000
                            : 0;
    std::fprintf(m_terminal, "\r%s: %.1f of %.1f MiB, %.1f Mbit/s\033[K", m_label.c_str(), mebibytes(bytes),
                 mebibytes(m_total), mbit);
    std::fflush(m_terminal);
    m_shown = true;
    m_shownMs = now;
    // Moved only after a printed line, so bytes from the skipped updates count in the next rate.
    if (m_moving) {
        m_rateFromMs = now;
        m_rateFromBytes = bytes;
    }
}

}  // namespace linkdemo
