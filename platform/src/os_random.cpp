/*
 * Fills a buffer from the kernel's random source, looping because getrandom may deliver fewer
 * bytes than asked or be interrupted; after false, the buffer may be partly filled.
 */
#include "platform/os_random.h"

#include <sys/random.h>

#include <cerrno>

namespace vxplat {

bool osRandomBytes(void *buf, size_t len) {
    unsigned char *out = static_cast<unsigned char *>(buf);
    size_t filled = 0;
    while (filled < len) {
        ssize_t got = ::getrandom(out + filled, len - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace vxplat
