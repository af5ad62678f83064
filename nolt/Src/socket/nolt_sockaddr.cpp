/*
 * Converts addresses between three forms: the system's sockaddr, text with a port, and the
 * library's own nolt_sockaddr_t. That record keeps the system address in sa and, beside it, the
 * family in the library's numbering, the port in host order, the length and the text. Addresses
 * from the system are checked, copied into sa and then read out by fillFromSystem; text goes
 * through nolt_inet_pton first. The comparisons at the end work on the binary address and port,
 * not on the text.
 */
#include "socket/nolt_sockaddr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <string.h>

#include "common/linux/nolt_error.h"
#include "common/linux/nolt_log.h"

namespace {

// Logged as the error number where a text cannot be converted, next to the system's message for
// EINVAL.
constexpr int kWsaEinval = 10022;

// Accepts both the library's and the system's number for IPv6, so callers may pass either one.
bool isIpv6(int family) { return family == NOLT_AF_INET6 || family == AF_INET6; }

// The record's fields from a system address already copied into `sa`.
int fillFromSystem(nolt_sockaddr_t *self, int len) {
    // Anything but AF_INET is read as IPv6 here, so the caller must have ruled out other families.
    // A failed text conversion leaves ip empty and still returns 0; a caller that depends on the
    // text tests ip[0], as nolt_addr_get_local does.
    if (self->sa.sa.sa_family == AF_INET) {
        self->addrlen = len;
        self->family = NOLT_AF_INET;
        self->port = ntohs(self->sa.in4.sin_port);
        nolt_inet_ntop(AF_INET, &self->sa.in4.sin_addr, self->ip, sizeof(self->ip));
    } else {
        self->addrlen = len;
        self->family = NOLT_AF_INET6;
        self->port = ntohs(self->sa.in6.sin6_port);
        nolt_inet_ntop(AF_INET6, &self->sa.in6.sin6_addr, self->ip, sizeof(self->ip));
    }
    return 0;
}

}  // namespace

int nolt_af_to_system(int family) {
    // IPv4 is compared with the library's number alone, while this file also passes AF_INET in, so
    // the two must be the same value.
    if (family == NOLT_AF_INET) return AF_INET;
    if (isIpv6(family)) return AF_INET6;
    return -1;
}

// Reads 4 or 16 bytes in network order from src. Null means a bad family or buffer; a failed
// conversion instead returns buf holding an empty string, so callers have two results to test for.
char *nolt_inet_ntop(int family, const void *src, char *buf, int size) {
    int af = nolt_af_to_system(family);
    if (af < 0 || buf == nullptr || size <= 0) return nullptr;
    buf[0] = '\0';
    // The IPv6 structure is the larger of the two, so it can hold either family. Being zeroed, it
    // has no scope id, and a link-local address comes out without a scope suffix.
    sockaddr_in6 storage;
    memset(&storage, 0, sizeof(storage));
    socklen_t len;
    if (af == AF_INET) {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        memcpy(&in4->sin_addr, src, 4);
        len = sizeof(sockaddr_in);
    } else {
        storage.sin6_family = AF_INET6;
        memcpy(&storage.sin6_addr, src, 16);
        len = sizeof(sockaddr_in6);
    }
    // NI_NUMERICHOST keeps this to formatting, with no name lookup that could block. The length
    // has to fit the family, and a text too long for buf makes the call fail.
    int rc = getnameinfo(reinterpret_cast<sockaddr *>(&storage), len, buf, static_cast<socklen_t>(size), nullptr, 0,
                         NI_NUMERICHOST);
    if (rc != 0) {
        buf[0] = '\0';  // never a stale or partial text
        NOLT_LOG(NOLT_LOG_ERROR, " nolt inet_ntop getnameinfo error, %d: %s\n", rc, gai_strerror(rc));
    }
    return buf;
}

int nolt_inet_pton(int family, const char *text, void *out) {
    int af = nolt_af_to_system(family);
    if (af < 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_inet_pton af = %d error\n", family);
        return -1;
    }
    // Parsed into a local array first, so out is left untouched on failure. On success it must
    // have room for 4 or 16 bytes.
    unsigned char bytes[16];
    if (text == nullptr || inet_pton(af, text, bytes) != 1) {
        char reason[128];
        NOLT_LOG(NOLT_LOG_ERROR,
                 af == AF_INET ? " nolt WSAStringToAddress AF_INET error, %d: %s\n"
                               : " nolt WSAStringToAddress AF_INET6 error, %d: %s\n",
                 kWsaEinval, nolt_error_text(EINVAL, reason, sizeof(reason)));
        return -1;
    }
    memcpy(out, bytes, af == AF_INET ? 4 : 16);
    return 1;
}

int nolt_sock_addr_format(nolt_sockaddr_t *self, const struct sockaddr *addr, int len) {
    if (self == nullptr || addr == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_sock_addr_format param error, self %p, addr %p", static_cast<void *>(self),
                 static_cast<const void *>(addr));
        return -1;
    }
    if (addr->sa_family == AF_INET) {
        // The length must match exactly, so a caller that holds a larger storage structure has to
        // pass the size of the address in it, not of the storage.
        if (len != static_cast<int>(sizeof(sockaddr_in))) {
            NOLT_LOG(NOLT_LOG_ERROR, " nolt_sock_addr_format error, ipv4 addr len %u != %u", static_cast<unsigned>(len),
                     static_cast<unsigned>(sizeof(sockaddr_in)));
            return -1;
        }
    } else if (addr->sa_family == AF_INET6) {
        if (len != static_cast<int>(sizeof(sockaddr_in6))) {
            NOLT_LOG(NOLT_LOG_ERROR, " nolt_sock_addr_format error, ipv6 addr len %d != %u", len,
                     static_cast<unsigned>(sizeof(sockaddr_in6)));
            return -1;
        }
    } else {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_sock_addr_format error, unkown addr domain %d\n", addr->sa_family);
        return -1;
    }
    // Clears what a shorter IPv4 address would leave behind from an earlier IPv6 one. Because this
    // comes before the copy, addr must not point into self->sa.
    memset(&self->sa, 0, sizeof(self->sa));
    memcpy(&self->sa, addr, static_cast<size_t>(len));
    return fillFromSystem(self, len);
}

int nolt_sock_ip_format(nolt_sockaddr_t *self, const char *ip, int port) {
    if (self == nullptr || ip == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_sock_addr_format param error, self %p, ip %p", static_cast<void *>(self),
                 static_cast<const void *>(ip));
        return -1;
    }
    unsigned char bytes[16];
    memset(&self->sa, 0, sizeof(self->sa));
    // Keeps the low 16 bits of the port: 65537 becomes 1.
    uint16_t hport = static_cast<uint16_t>(port);
    // IPv4 is tried first, so an IPv6 text logs one conversion error on its way to success.
    if (nolt_inet_pton(NOLT_AF_INET, ip, bytes) == 1) {
        self->sa.in4.sin_family = AF_INET;
        self->sa.in4.sin_port = htons(hport);
        memcpy(&self->sa.in4.sin_addr, bytes, 4);
        self->addrlen = sizeof(sockaddr_in);
        self->family = NOLT_AF_INET;
    } else if (nolt_inet_pton(NOLT_AF_INET6, ip, bytes) == 1) {
        self->sa.in6.sin6_family = AF_INET6;
        self->sa.in6.sin6_port = htons(hport);
        memcpy(&self->sa.in6.sin6_addr, bytes, 16);
        self->addrlen = sizeof(sockaddr_in6);
        self->family = NOLT_AF_INET6;
    } else {
        char reason[128];
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_sock_ip_format unkown addr ip:%s, port:%d, %d:%s\n", ip, port, kWsaEinval,
                 nolt_error_text(EINVAL, reason, sizeof(reason)));
        return -1;
    }
    self->port = hport;
    // Keeps the caller's spelling, where fillFromSystem writes the system's: "0:0:0:0:0:0:0:1"
    // stays as it is here but would read "::1" there. Equal addresses can therefore differ in ip.
    // strncpy adds no terminator when it fills the space, hence the next line.
    strncpy(self->ip, ip, sizeof(self->ip) - 1);
    self->ip[sizeof(self->ip) - 1] = '\0';
    return 0;
}

char *nolt_get_addr_hip(const struct sockaddr *addr, int len, char *buf, int size) {
    // A longer len is accepted here, unlike in nolt_sock_addr_format, so the size of a whole
    // storage structure will do.
    if (addr != nullptr && addr->sa_family == AF_INET && len >= static_cast<int>(sizeof(sockaddr_in))) {
        return nolt_inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, buf, size);
    }
    if (addr != nullptr && addr->sa_family == AF_INET6 && len >= static_cast<int>(sizeof(sockaddr_in6))) {
        return nolt_inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, buf, size);
    }
    NOLT_LOG(NOLT_LOG_ERROR, " nolt_get_addr_hip unkown type:%d. \n", addr == nullptr ? -1 : addr->sa_family);
    return nullptr;
}

uint16_t nolt_get_addr_hport(const struct sockaddr *addr, int len) {
    if (addr != nullptr && addr->sa_family == AF_INET && len >= static_cast<int>(sizeof(sockaddr_in))) {
        return ntohs(reinterpret_cast<const sockaddr_in *>(addr)->sin_port);
    }
    if (addr != nullptr && addr->sa_family == AF_INET6 && len >= static_cast<int>(sizeof(sockaddr_in6))) {
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_port);
    }
    NOLT_LOG(NOLT_LOG_ERROR, " nolt_get_addr_hport error, unkown addr domain %d\n",
             addr == nullptr ? -1 : addr->sa_family);
    // Zero is also what an address with no port set returns, so the result alone does not show an
    // error.
    return 0;
}

int nolt_addr_get_local(nolt_sockaddr_t *self, int sock) {
    if (self == nullptr || sock < 0) return -1;
    sockaddr_in6 storage;
    socklen_t len = sizeof(storage);
    memset(&storage, 0, sizeof(storage));
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&storage), &len) != 0) {
        char reason[128];
        NOLT_LOG(NOLT_LOG_ERROR, " getsockname error: %d %s\n", nolt_last_error(),
                 nolt_error_text(errno, reason, sizeof(reason)));
        return -1;
    }
    // Must come before the copy: getsockname reports the full length of the name even when it did
    // not fit in storage, and for other families that could exceed it. A socket not yet bound
    // passes, with the wildcard address and port 0.
    if (storage.sin6_family != AF_INET && storage.sin6_family != AF_INET6) return -1;
    memset(&self->sa, 0, sizeof(self->sa));
    memcpy(&self->sa, &storage, len);
    fillFromSystem(self, static_cast<int>(len));
    if (self->ip[0] == '\0') {
        NOLT_LOG(NOLT_LOG_WARN, " nolt_inet_ntop error:%d %s\n", kWsaEinval, "");
        return -1;
    }
    return 0;
}

// The family argument picks the layout; the sa_family of a and b is not looked at, so the caller
// must know that both have it. Ports are compared in network order, which is enough for equality.
// IPv6 scope ids and flow labels are ignored.
bool nolt_sockaddr_equal(const struct sockaddr *a, const struct sockaddr *b, int family) {
    if (a == nullptr || b == nullptr) return false;
    if (family == NOLT_AF_INET) {
        auto *x = reinterpret_cast<const sockaddr_in *>(a);
        auto *y = reinterpret_cast<const sockaddr_in *>(b);
        return x->sin_port == y->sin_port && memcmp(&x->sin_addr, &y->sin_addr, 4) == 0;
    }
    if (isIpv6(family)) {
        auto *x = reinterpret_cast<const sockaddr_in6 *>(a);
        auto *y = reinterpret_cast<const sockaddr_in6 *>(b);
        return x->sin6_port == y->sin6_port && memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
    }
    return false;
}

bool nolt_sockaddr_is_source(const nolt_sockaddr_t *self, const struct sockaddr *from, int fromlen) {
    if (from == nullptr || fromlen < static_cast<int>(sizeof(sockaddr_in)) || self->addrlen <= 0) return false;
    if (from->sa_family != self->sa.sa.sa_family) return false;
    return nolt_sockaddr_equal(from, &self->sa.sa, self->family);
}

int nolt_sock_addr_to_array(const nolt_sockaddr_t *self, uint32_t out[4]) {
    if (self == nullptr) {
        NOLT_LOG(NOLT_LOG_WARN, " %s:%s:%d %s ptr is null\n", __FILE__, __func__, __LINE__, "self");
        return -1;
    }
    if (self->family == NOLT_AF_INET) {
        memcpy(&out[0], &self->sa.in4.sin_addr, 4);
    } else {
        memcpy(out, &self->sa.in6.sin6_addr, 16);
    }
    return 0;
}
