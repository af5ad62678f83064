// The host's own IPv4 addresses, read from the interfaces. Resolving the host
// name instead would give the loopback address on many Linux hosts, which a
// peer must never be offered.
#include "platform/winsock.h"

#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>

namespace vxplat {

bool localIPv4Addresses(std::vector<uint32_t> &out) {
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) {
        WSASetLastError(wsaErrorFromErrno(errno));
        return false;
    }
    for (ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0 || (entry->ifa_flags & IFF_UP) == 0) continue;
        out.push_back(reinterpret_cast<const sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr);
    }
    ::freeifaddrs(list);
    return true;
}

}  // namespace vxplat
