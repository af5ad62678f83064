// The library's address record and its conversions between system
// addresses, text and host-order values. Families cross the interface as
// 2 (AF_INET) and 23 (AF_INET6, the number callers and peers use); `sa`
// keeps the system layout.
#pragma once
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

enum { NOLT_AF_INET = 2, NOLT_AF_INET6 = 23 };

struct nolt_sockaddr_t {
    union {
        struct sockaddr sa;
        struct sockaddr_in in4;
        struct sockaddr_in6 in6;
    } sa;             // 28 bytes of room
    int32_t addrlen;  // 16 or 28
    int32_t family;   // 2 or 23
    uint16_t port;    // host order; 0: not yet known
    char ip[64];      // numeric text
};

// The system family of 2, 23 or AF_INET6; -1 for anything else.
int nolt_af_to_system(int family);

// The numeric text of 4 or 16 address bytes into buf. Null for another
// family; on failure the text is empty and the buffer is returned.
char *nolt_inet_ntop(int family, const void *src, char *buf, int size);
// 1 and the address bytes, or -1.
int nolt_inet_pton(int family, const char *text, void *out);
// A system address into the record: IPv4 needs len 16, IPv6 len 28. 0 or -1.
int nolt_sock_addr_format(nolt_sockaddr_t *self, const struct sockaddr *addr, int len);
// A text address (IPv4 first, then IPv6) and a port into the record. 0 or -1.
int nolt_sock_ip_format(nolt_sockaddr_t *self, const char *ip, int port);
char *nolt_get_addr_hip(const struct sockaddr *addr, int len, char *buf, int size);
uint16_t nolt_get_addr_hport(const struct sockaddr *addr, int len);
// The record from getsockname of a system socket. 0 or -1.
int nolt_addr_get_local(nolt_sockaddr_t *self, int sock);
// Equal ports and addresses (IPv6 flow and scope not compared).
bool nolt_sockaddr_equal(const struct sockaddr *a, const struct sockaddr *b, int family);
// Whether a datagram's source (from, fromlen) is the address of a filled
// record; false for an empty record or a missing or short source.
bool nolt_sockaddr_is_source(const nolt_sockaddr_t *self, const struct sockaddr *from, int fromlen);
// The address bytes as 32-bit words in memory order (IPv4: word 0 only).
// 0, or -1 for a null record.
int nolt_sock_addr_to_array(const nolt_sockaddr_t *self, uint32_t out[4]);
