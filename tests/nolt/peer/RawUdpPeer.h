#pragma once
// A raw UDP endpoint on a loopback address (127.0.0.1, or 127.0.0.2 as a
// foreign sender) that sends and receives whole datagrams.
#include <netinet/in.h>

#include <string>

#include "NoltWire.h"

namespace noltpeer {

class RawUdpPeer {
public:
    explicit RawUdpPeer(const char *ip = "127.0.0.1");
    ~RawUdpPeer();
    RawUdpPeer(const RawUdpPeer &) = delete;
    RawUdpPeer &operator=(const RawUdpPeer &) = delete;

    const sockaddr_in &address() const { return m_addr; }
    int fd() const { return m_fd; }
    bool sendTo(const Bytes &datagram, const sockaddr_in &to);
    // One datagram, waiting at most timeoutMs; false when none came.
    bool receive(Bytes &datagram, int timeoutMs, sockaddr_in *from = nullptr);

private:
    int m_fd;
    sockaddr_in m_addr;
};

}  // namespace noltpeer
