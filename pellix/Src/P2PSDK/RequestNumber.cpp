/*
 * Draws request numbers by mixing OpenSSL random bytes with the clock and then adding a shared
 * atomic counter, so threads can draw at the same time without a lock.
 */
#include "P2PSDK/RequestNumber.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstdint>
#include <random>

#include "Infra3/Time.h"
#include "P2PSDK/SigLog.h"

namespace Vornex {
namespace Tou {
namespace {

std::atomic<uint32_t> gRequestCounter{0};
std::atomic<unsigned (*)()> gEntropyForTest{nullptr};

uint32_t randomWord() {
  unsigned char bytes[4];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The OS source failed: the counter still keeps numbers apart.
    SIG_LOG(2, "random bytes unavailable, using the fallback generator\n");
    static thread_local std::mt19937 fallback(std::random_device{}());
    return static_cast<uint32_t>(fallback());
  }
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

uint32_t clockMicroseconds() {
  return static_cast<uint32_t>(Vornex::Infra::monotonicMicroseconds());
}

}  // namespace

void setCSeqEntropySourceForTest(unsigned (*source)()) { gEntropyForTest.store(source); }

int generateCSeq() {
  // Loaded once, so the null test and the call see the same pointer even if a test swaps the
  // source meanwhile.
  unsigned (*forTest)() = gEntropyForTest.load();
  uint32_t value = forTest ? forTest() : randomWord() ^ clockMicroseconds();
  uint32_t count = gRequestCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  // The sum is unsigned and wraps: a test source that returns 0xFFFFFFFF gives 0 on the first
  // draw, when count is 1.
  return static_cast<int>(value + count);
}

}  // namespace Tou
}  // namespace Vornex
