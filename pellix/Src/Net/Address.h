#pragma once
// The socket-address value of the peer transport: an IPv4 endpoint (the IPv6
// half only as far as a process-wide flag), converted between dotted text and
// the system's binary form.
#include <cstddef>
#include <list>
#include <string>

#include "platform/winsock.h"

namespace Vornex {
namespace DAZEzaruz {

// Writes "%d.%d.%d.%d" of the four address bytes (network order) into buf and
// returns buf when family is AF_INET; writes nothing and returns null for any
// other family.
char *ipv4ToString(int family, const void *addressBytes, char *buf, size_t size);

class Address {
public:
    // Family codes.
    enum { kIPv4 = 0, kIPv6 = 1, kUnspecified = 3, kUnknown = 4 };

    Address();
    // An address whose text cannot be set stays as Address() leaves it.
    Address(const char *ip, unsigned short port);
    Address(const Address &other);
    Address &operator=(const Address &other);
    // Compares the stored socket address bytewise over its length.
    bool operator==(const Address &other) const;
    bool operator!=(const Address &other) const { return !(*this == other); }

    void reset(int familyCode);
    void setFamily(int familyCode);
    // Sets the address from an IPv4 literal or a host name (the first IPv4
    // result; resolution blocks the caller). The port becomes 0. On failure
    // the address is unchanged.
    void setIp(const char *text);
    void setPort(unsigned short port);
    unsigned short getPort() const;
    // The dotted text, valid until the next call or change; null unless IPv4.
    const char *getIp();
    int getFamily() const { return m_family; }
    int getLength() const { return m_length; }
    // The storage and the length field, for calls that write the system's
    // answer straight into the address.
    sockaddr *getAddrPtr() { return reinterpret_cast<sockaddr *>(&m_storage); }
    const sockaddr *getAddrPtr() const { return reinterpret_cast<const sockaddr *>(&m_storage); }
    int *getLengthPtr() { return &m_length; }

    static bool isIPv4(const char *text);
    static bool isIPv6(const char *text);
    static bool wrapedIpPton(int family, const char *text, void *dst);
    static bool isIpv6Net(const char *host);
    // Appends the host's own IPv4 addresses (loopback left out) as dotted text.
    static bool getLocalIP(std::list<std::string> &out);
    static void setIpv6Enable(int on);
    static bool isIpv6Enable();
    static void onIpv6Enabled(const char *host);

private:
    bool setResolvedIp(const char *host);

    int m_family;
    int m_length;
    sockaddr_storage m_storage;
    char m_ipText[65];
};

}  // namespace DAZEzaruz
}  // namespace Vornex
