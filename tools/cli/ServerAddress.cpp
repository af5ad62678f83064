/*
 * Turns a server argument into dotted IPv4 text, sorting out by form what needs no lookup. Dotted
 * addresses pass through, IPv6 and malformed numbers are refused with a reason, and only what
 * remains reaches the blocking getaddrinfo call. The first address found wins.
 */
#include "ServerAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace cli {

bool isDottedIpv4(const std::string& text) {
    in_addr address;
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool resolveServer(const std::string& host, std::string& ip, std::string& why) {
    if (isDottedIpv4(host)) {
        ip = host;
        return true;
    }
    in6_addr v6;
    // The colon test also catches forms inet_pton refuses, such as a scoped "fe80::1%eth0".
    if (host.find(':') != std::string::npos || inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        why = "is not an IPv4 address (the client speaks IPv4 only)";
        return false;
    }
    // Only digits and dots but not an address: no name to look up.
    if (host.find_first_not_of("0123456789.") == std::string::npos) {
        why = "is not an IPv4 address (four numbers 0..255)";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        why = std::string("does not resolve to an IPv4 address: ") + gai_strerror(rc);
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    ip = text;
    return true;
}

}  // namespace cli
