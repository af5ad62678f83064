#include "common/linux/nolt_error.h"

#include <errno.h>
#include <string.h>

#include "platform/winsock.h"

int nolt_wsa_from_errno(int errnoValue) { return vxplat::wsaErrorFromErrno(errnoValue); }

int nolt_last_error(void) { return nolt_wsa_from_errno(errno); }

const char *nolt_error_text(int errnoValue, char *buf, int size) {
    if (buf == nullptr || size <= 0) return "";
    // The GNU strerror_r may return a static text instead of filling buf.
    const char *text = strerror_r(errnoValue, buf, static_cast<size_t>(size));
    if (text != buf) {
        strncpy(buf, text, static_cast<size_t>(size) - 1);
        buf[size - 1] = '\0';
    }
    return buf;
}
