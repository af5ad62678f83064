#pragma once
// The operating system's random generator (what CryptGenRandom is on Windows).
#include <cstddef>

namespace vxplat {

// Fills buf with len random bytes from the kernel. False when the kernel
// could not give them all; the bytes are then not to be used.
bool osRandomBytes(void *buf, size_t len);

}  // namespace vxplat
