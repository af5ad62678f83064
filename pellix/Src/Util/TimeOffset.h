// The process-wide offset between this host's clock and the P2P server's,
// learnt from the Date of 401 answers and used for the WSSE Created time.
#pragma once

#include <cstdint>

namespace Vornex {
namespace Tou {

class CTimeOffset {
 public:
  // Reads the server's Date (ISO-8601); stores now - that time. A move of
  // more than 20 s either way is logged. False, nothing changed, when the
  // text is not a time.
  static bool updateOffset(const char* date);
  // Seconds, local clock minus server clock; 0 until a 401 taught one.
  static int getOffset();
  // Whole seconds since 1970 by the clock the offset is measured against.
  static int64_t nowSeconds();

  // Test seams: a fixed clock (null restores the real one) and a start value.
  static void setClockForTest(int64_t (*clock)());
  static void setOffsetForTest(int offset);
};

}  // namespace Tou
}  // namespace Vornex
