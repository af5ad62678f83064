/*
 * Splits a byte stream into lines, carrying an unfinished tail in m_pending from one feed to the
 * next.
 */
#include "LineAssembler.h"

#include <cstring>

namespace pellixmap {

void LineAssembler::feed(const char* data, size_t size)
{
    while (size > 0) {
        const char* end = static_cast<const char*>(std::memchr(data, '\n', size));
        const size_t part = end != nullptr ? static_cast<size_t>(end - data) : size;
        // Tested before appending, so m_pending never outgrows kLongestLine; a line of exactly
        // 65536 bytes still passes.
        if (!m_skipping && m_pending.size() + part > kLongestLine) {
            m_skipping = true;
            m_pending.clear();
            ++m_dropped;
        }
        if (!m_skipping) m_pending.append(data, part);
        if (end == nullptr) return;
        if (!m_skipping) m_onLine(m_pending);
        m_pending.clear();
        m_skipping = false;
        data += part + 1;
        size -= part + 1;
    }
}

}  // namespace pellixmap
