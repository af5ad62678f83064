// seedRandom and absRandom: the random numbers of the upper layers (bind's
// port base, STUN transaction ids, ICE, channel and session ids). They come
// from the kernel's generator, not from a calendar-time seed, because peers
// must not be able to guess them.
#include <mutex>

#include "Infra3/Assert.h"
#include "Net/Socket.h"
#include "platform/os_random.h"

namespace Vornex {
namespace DAZEzaruz {

namespace {

class RandomPool {
public:
    // Drops what is left, so the next draw reads fresh kernel bytes.
    void reseed() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_next = sizeof(m_bytes);
    }

    int draw15() {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_next + 2 > sizeof(m_bytes)) refill();
        unsigned value = m_bytes[m_next] | (static_cast<unsigned>(m_bytes[m_next + 1]) << 8);
        m_next += 2;
        return static_cast<int>(value & 0x7fff);
    }

private:
    void refill() {
        // Ids from unfilled bytes would be guessable: without the kernel's
        // generator there is no honest result to give.
        INFRA_ASSERT_TEXT(vxplat::osRandomBytes(m_bytes, sizeof(m_bytes)), "osRandomBytes");
        m_next = 0;
    }

    std::mutex m_lock;
    unsigned char m_bytes[256] = {};
    size_t m_next = sizeof(m_bytes);
};

RandomPool &pool() {
    static RandomPool instance;
    return instance;
}

}  // namespace

void seedRandom() { pool().reseed(); }

int absRandom() { return pool().draw15(); }

}  // namespace DAZEzaruz
}  // namespace Vornex
