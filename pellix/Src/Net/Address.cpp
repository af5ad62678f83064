/*
 * Keeps a socket address in raw form with its family code and length, and converts it from and to
 * text. setIp tries its text as an IPv4 literal, then as an IPv6 literal, which it refuses, and
 * last as a host name for the resolver. Storing a new IP wipes the port as well, so setPort has to
 * follow setIp. A process-wide flag chooses the family that addresses made without arguments start
 * with.
 */
#include "Net/Address.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Net/NetLog.h"

namespace Vornex {
namespace DAZEzaruz {

namespace {

// Whether new addresses start as IPv6. Set by the proxy client when its
// server address is IPv6, read by every address made without arguments.
std::atomic<bool> g_ipv6Enabled{false};

unsigned char *ipv4Bytes(sockaddr_storage &storage) {
    return reinterpret_cast<unsigned char *>(&reinterpret_cast<sockaddr_in *>(&storage)->sin_addr);
}

// Frees the resolver's list on every way out of the function that holds it; head stays null when a
// lookup gave nothing.
struct AddrInfoList {
    addrinfo *head = nullptr;
    ~AddrInfoList() {
        if (head != nullptr) ::freeaddrinfo(head);
    }
};

// getaddrinfo with no service and all hint fields zero; the result code.
int resolve(const char *host, AddrInfoList &list) {
    // A zero family hint is AF_UNSPEC, so results of either family can come back and callers must
    // look at ai_family.
    addrinfo hints{};
    int rc = ::getaddrinfo(host, nullptr, &hints, &list.head);
    // Success with an empty list is turned into an error, so callers may read list.head whenever
    // the code is 0.
    if (rc == 0 && list.head == nullptr) rc = EAI_NONAME;
    return rc;
}

}  // namespace

// Prints the bytes in memory order, which for a network-order address is the usual one: C0 A8 01
// 02 gives 192.168.1.2. The buffer needs 16 bytes for the longest text and its terminator;
// snprintf cuts the text in a smaller one.
char *ipv4ToString(int family, const void *addressBytes, char *buf, size_t size) {
    if (family != AF_INET || addressBytes == nullptr || buf == nullptr) return nullptr;
    const unsigned char *b = static_cast<const unsigned char *>(addressBytes);
    std::snprintf(buf, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

Address::Address() { reset(g_ipv6Enabled.load() ? kIPv6 : kIPv4); }

// The default constructor runs first, so a null or refused ip still leaves a zeroed address of the
// default family.
Address::Address(const char *ip, unsigned short port) : Address() {
    setIp(ip);
    setPort(port);
}

Address::Address(const Address &other) : m_family(other.m_family), m_length(other.m_length), m_storage(other.m_storage) {
    // The text buffer is scratch space that getIp refills, so its content is not copied.
    m_ipText[0] = '\0';
}

Address &Address::operator=(const Address &other) {
    if (this != &other) {
        m_family = other.m_family;
        m_length = other.m_length;
        m_storage = other.m_storage;
    }
    return *this;
}

// Compares family, port and address as raw bytes over this object's length. The padding in
// sockaddr_in takes part too, which works because reset zeroes the whole storage.
bool Address::operator==(const Address &other) const {
    size_t len = m_length < 0 ? 0 : static_cast<size_t>(m_length);
    if (len > sizeof(m_storage)) len = sizeof(m_storage);
    return std::memcmp(&m_storage, &other.m_storage, len) == 0;
}

void Address::reset(int familyCode) {
    std::memset(m_ipText, 0, sizeof(m_ipText));
    std::memset(&m_storage, 0, sizeof(m_storage));
    setFamily(familyCode);
    // Any code other than kIPv4 gets the larger IPv6 size.
    m_length = familyCode == kIPv4 ? static_cast<int>(sizeof(sockaddr_in)) : static_cast<int>(sizeof(sockaddr_in6));
}

// Other codes, kIPv6 among them, leave ss_family as it was, which is 0 right after reset.
void Address::setFamily(int familyCode) {
    m_family = familyCode;
    if (familyCode == kIPv4) m_storage.ss_family = AF_INET;
    if (familyCode == kUnspecified) m_storage.ss_family = 0;
}

// A null text, an IPv6 literal or a failed lookup leaves the previous address and port in place.
void Address::setIp(const char *text) {
    if (text == nullptr) {
        DAZ_LOG(kNetLogError, "null ip addr\n");
        return;
    }
    if (isIPv4(text)) {
        reset(kIPv4);
        wrapedIpPton(AF_INET, text, ipv4Bytes(m_storage));
        return;
    }
    if (isIPv6(text)) {
        // The system speaks IPv4; an IPv6 literal is refused whole rather
        // than stored as an address no call below can use.
        if (!g_ipv6Enabled.load()) {
            DAZ_LOG(kNetLogError, "setIp fail, ipv6 not enable\n");
        } else {
            DAZ_LOG(kNetLogError, "setIp fail, ipv6 not supported\n");
        }
        return;
    }
    setResolvedIp(text);
}

bool Address::setResolvedIp(const char *host) {
    AddrInfoList list;
    int rc = resolve(host, list);
    if (rc != 0) {
        DAZ_LOG(kNetLogError, "getaddrinfo failed with error: %d\n", rc);
        return false;
    }
    // The first IPv4 result; an IPv6-only answer is refused, not cut short.
    for (const addrinfo *entry = list.head; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            reset(kIPv4);
            std::memcpy(&m_storage, entry->ai_addr, sizeof(sockaddr_in));
            return true;
        }
    }
    // Reached only when no entry was usable IPv4; the first entry then decides between refusal and
    // storing an unknown family.
    if (list.head->ai_family == AF_INET6) {
        DAZ_LOG(kNetLogError, "setIp fail, ipv6 not supported\n");
        return false;
    }
    DAZ_LOG(kNetLogWarn, "Address family: unknown\n");
    reset(kUnknown);
    // reset has just set m_length to the size of sockaddr_in6, so a longer system address is cut
    // to that many bytes.
    size_t len = list.head->ai_addrlen < static_cast<size_t>(m_length) ? list.head->ai_addrlen : static_cast<size_t>(m_length);
    std::memcpy(&m_storage, list.head->ai_addr, len);
    return true;
}

// Does nothing unless the address is IPv4. The port is kept in network order: 8080 (0x1F90) is
// stored as the bytes 1F 90, and getPort turns it back.
void Address::setPort(unsigned short port) {
    if (m_family == kIPv4) reinterpret_cast<sockaddr_in *>(&m_storage)->sin_port = htons(port);
}

unsigned short Address::getPort() const {
    if (m_family != kIPv4) return 0;
    return ntohs(reinterpret_cast<const sockaddr_in *>(&m_storage)->sin_port);
}

// The result points into this object, so it lasts only until the address is reset or destroyed,
// and a later getIp rewrites it. Null when the address is not IPv4.
const char *Address::getIp() {
    if (m_family != kIPv4) return nullptr;
    return ipv4ToString(m_storage.ss_family, ipv4Bytes(m_storage), m_ipText, sizeof(m_ipText));
}

bool Address::isIPv4(const char *text) {
    if (text == nullptr || *text == '\0') return false;
    for (const char *p = text; *p != '\0'; ++p) {
        if ((*p < '0' || *p > '9') && *p != '.') return false;
    }
    unsigned char bytes[4];
    return wrapedIpPton(AF_INET, text, bytes);
}

bool Address::isIPv6(const char *text) {
    if (text == nullptr || *text == '\0' || std::strchr(text, ':') == nullptr) return false;
    unsigned char bytes[16];
    return wrapedIpPton(AF_INET6, text, bytes);
}

// dst must have room for 4 bytes with AF_INET or 16 with AF_INET6; it is written only on success.
bool Address::wrapedIpPton(int family, const char *text, void *dst) {
    if ((family != AF_INET && family != AF_INET6) || text == nullptr || dst == nullptr) {
        DAZ_LOG(kNetLogWarn, "wrapedIpPton failed, invalid param\n");
        return false;
    }
    // The conversion reads an "address:port" form; the port is not used.
    std::string work(text);
    if (family == AF_INET && work.find(':') == std::string::npos) work += ":0";
    if (family == AF_INET6 && work.find(']') == std::string::npos) work = "[" + work + "]:0";

    sockaddr_storage converted{};
    int len = sizeof(converted);
    if (vxplat::WSAStringToAddressA(work.c_str(), family, reinterpret_cast<sockaddr *>(&converted), &len) != 0) {
        return false;
    }
    if (family == AF_INET) {
        std::memcpy(dst, &reinterpret_cast<const sockaddr_in *>(&converted)->sin_addr, 4);
    } else {
        std::memcpy(dst, &reinterpret_cast<const sockaddr_in6 *>(&converted)->sin6_addr, 16);
    }
    return true;
}

// Literals are answered without a lookup. For a name only the first result counts, so a host with
// both kinds of address is judged by the resolver's order.
bool Address::isIpv6Net(const char *host) {
    if (isIPv6(host)) return true;
    if (isIPv4(host) || host == nullptr) return false;
    AddrInfoList list;
    int rc = resolve(host, list);
    if (rc != 0) {
        DAZ_LOG(kNetLogError, "getaddrinfo failed with error: %d\n", rc);
        return false;
    }
    if (list.head->ai_family == AF_INET) {
        DAZ_LOG(kNetLogTrace, "ipv4 getaddrinfo ipAddrStr:%s\n", host);
        return false;
    }
    if (list.head->ai_family == AF_INET6) {
        DAZ_LOG(kNetLogTrace, "ipv6 getaddrinfo ipAddrStr:%s\n", host);
        return true;
    }
    return false;
}

// Appends to out without clearing it, and adds nothing on failure.
bool Address::getLocalIP(std::list<std::string> &out) {
    std::vector<uint32_t> addresses;
    if (!vxplat::localIPv4Addresses(addresses)) {
        DAZ_LOG(kNetLogError, "getifaddrs error!\n");
        return false;
    }
    for (uint32_t address : addresses) {
        char text[16];
        if (ipv4ToString(AF_INET, &address, text, sizeof(text)) != nullptr) out.push_back(text);
    }
    return true;
}

// Existing addresses keep their family; only those made without arguments afterwards, or through
// the ip and port constructor, start differently.
void Address::setIpv6Enable(int on) { g_ipv6Enabled.store(on != 0); }

bool Address::isIpv6Enable() { return g_ipv6Enabled.load(); }

void Address::onIpv6Enabled(const char * /*host*/) {}

}  // namespace DAZEzaruz
}  // namespace Vornex
