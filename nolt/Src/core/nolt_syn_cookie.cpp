/*
 * Hashes a process-wide secret together with a peer's numeric address and a 32-bit number, and
 * returns part of the digest. The secret and its length are the only shared state. Until a secret
 * is drawn the length is 0 and only the text enters the hash; drawing a new one changes the result
 * for the same input.
 */
#include "core/nolt_syn_cookie.h"

#include <netdb.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "common/generic/nolt_md5.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"

namespace {

// Written at start under the configuration lock, read by receive threads
// that only run after it; the mutex keeps a re-initialisation race-free.
std::mutex s_lock;
uint8_t s_secret[NOLT_SYN_SECRET_LEN];
int s_secret_len = 0;

}  // namespace

void nolt_syn_cookie_new_secret(void) {
    std::lock_guard<std::mutex> guard(s_lock);
    // Each random number fills four bytes, so the secret's length must stay a multiple of 4 or the
    // last copy would run past the array.
    for (int i = 0; i < NOLT_SYN_SECRET_LEN; i += 4) {
        uint32_t r = nolt_united_random_u32();
        memcpy(s_secret + i, &r, 4);
    }
    s_secret_len = NOLT_SYN_SECRET_LEN;
}

void nolt_syn_cookie_clear_secret(void) {
    std::lock_guard<std::mutex> guard(s_lock);
    memset(s_secret, 0, sizeof(s_secret));
    s_secret_len = 0;
}

uint32_t nolt_compute_syn_cookie(const struct sockaddr *addr, int len, uint32_t isn) {
    char host[1025] = "";
    char service[32] = "";
    // The numeric flags keep name lookups out of this call, so it does not wait for a resolver. A
    // null address or a length below 1 takes the error path without calling getnameinfo.
    int rc = addr != nullptr && len > 0
                 ? getnameinfo(addr, static_cast<socklen_t>(len), host, sizeof(host), service, sizeof(service),
                               NI_NUMERICHOST | NI_NUMERICSERV)
                 : EAI_FAMILY;
    if (rc != 0) {
        host[0] = service[0] = '\0';
        if (const char *text = nolt_profile()->text_syn_cookie_failed) {
            // The profile's text serves as the format, so it has to accept an int and then a
            // string.
            NOLT_LOG(NOLT_LOG_ERROR, text, rc, gai_strerror(rc));
        } else {
            NOLT_LOG(NOLT_LOG_ERROR, " %s getnameinfo error %d %s\n", "nolt_compute_syn_cookie", rc, gai_strerror(rc));
        }
    }
    char text[2048];
    int n = snprintf(text, sizeof(text), "%s:%s:%llu", host, service, static_cast<unsigned long long>(isn));
    if (n < 0) n = 0;
    // When the text is cut, snprintf returns the length it would have needed, so the count is
    // limited to the 2047 characters really in the buffer.
    if (n > static_cast<int>(sizeof(text)) - 1) n = static_cast<int>(sizeof(text)) - 1;
    nolt_md5_t md5;
    nolt_md5_init(&md5);
    {
        std::lock_guard<std::mutex> guard(s_lock);
        nolt_md5_update(&md5, s_secret, s_secret_len);
    }
    nolt_md5_update(&md5, text, n);
    uint8_t digest[16];
    nolt_md5_final(&md5, digest);
    // Assembling the bytes by shifts gives the same number on every byte order: 01 02 03 04
    // becomes 0x04030201.
    return static_cast<uint32_t>(digest[0]) | static_cast<uint32_t>(digest[1]) << 8 |
           static_cast<uint32_t>(digest[2]) << 16 | static_cast<uint32_t>(digest[3]) << 24;
}
