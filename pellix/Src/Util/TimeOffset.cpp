#include "Util/TimeOffset.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "P2PSDK/IsoTime.h"
#include "P2PSDK/SigLog.h"

namespace Vornex {
namespace Tou {
namespace {

// Written by any thread that receives a 401, read without a lock elsewhere;
// a lost update only delays the correction.
std::atomic<int> gOffset{0};
std::atomic<int64_t (*)()> gClockForTest{nullptr};

const int kSilentMoveSeconds = 20;

}  // namespace

int64_t CTimeOffset::nowSeconds() {
  int64_t (*clock)() = gClockForTest.load();
  return clock ? clock() : static_cast<int64_t>(time(nullptr));
}

bool CTimeOffset::updateOffset(const char* date) {
  int64_t serverTime = parseIsoTime(date);
  if (serverTime == 0) return false;
  int64_t now = nowSeconds();
  int64_t difference = now - serverTime;
  if (difference > INT32_MAX || difference < INT32_MIN) return false;  // not a real clock
  int offset = static_cast<int>(difference);
  int old = gOffset.load();
  if (std::llabs(static_cast<long long>(offset) - old) > kSilentMoveSeconds)
    SIG_LOG(2, "change offset:%d, now:%d\n", offset, static_cast<int>(now));
  gOffset.store(offset);
  return true;
}

int CTimeOffset::getOffset() { return gOffset.load(); }

void CTimeOffset::setClockForTest(int64_t (*clock)()) { gClockForTest.store(clock); }

void CTimeOffset::setOffsetForTest(int offset) { gOffset.store(offset); }

}  // namespace Tou
}  // namespace Vornex
