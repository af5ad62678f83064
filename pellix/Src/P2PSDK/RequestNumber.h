// Process-wide source of request numbers (CSeq), WSSE nonces and "Nonce"
// body fields.
#pragma once

namespace Vornex {
namespace Tou {

// A new request number: four random bytes from the OS source, XOR the low 32
// bits of the microsecond clock, plus a process-wide counter. Any 32-bit value
// can result, 0 and negative values included; callers that need a non-zero
// number draw again.
int generateCSeq();

// Test seam: replaces "random bytes XOR clock" by `source` (null restores
// the real source); the counter is still added.
void setCSeqEntropySourceForTest(unsigned (*source)());

}  // namespace Tou
}  // namespace Vornex
