#include "RefusedConnections.h"

#include <cstdio>
#include <utility>

namespace pellixmap {

namespace {

// The library's words (pellix/Src/Proxy: ProxyClientImpl.cpp,
// ProxyChannelClientSessions.cpp, ProxySession.cpp).
const char kAccepted[] = "ProxyClient accepted fd[";
const char kCreated[] = "create session id:";
const char kDisc[] = "] recv dissconn tou message![";
const char kSubChannelRefused[] = " refused by the device before its sub channel connected";

// The number in "[N]" that ends right before `at`, or false.
bool sessionBefore(const std::string& line, size_t at, uint32_t& session)
{
    const size_t open = line.rfind('[', at);
    unsigned long value = 0;
    char close = 0;
    return open != std::string::npos && at - open <= 11 &&
           std::sscanf(line.c_str() + open, "[%lu%c", &value, &close) == 2 && close == ']' && value <= 0xffffffffUL &&
           (session = static_cast<uint32_t>(value), true);
}

}  // namespace

RefusedConnections::RefusedConnections(std::string deviceId, int remotePort)
    : m_deviceId(std::move(deviceId)), m_remotePort(remotePort)
{
}

void RefusedConnections::remember(uint32_t session, const Connection& connection)
{
    if (m_bySession.emplace(session, connection).second) {
        m_order.push_back(session);
    } else {
        m_bySession[session] = connection;
    }
    while (m_order.size() > kSessionsKept) {
        m_bySession.erase(m_order.front());
        m_order.pop_front();
    }
}

std::string RefusedConnections::take(const std::string& line)
{
    size_t at = line.find(kAccepted);
    if (at != std::string::npos) {
        int fd = -1, localPort = 0;
        unsigned peerPort = 0;
        char ip[64] = {0};
        if (std::sscanf(line.c_str() + at + sizeof kAccepted - 1, "%d], remoteport[%u],remoteIp[%63[^]]], localport[%d]",
                        &fd, &peerPort, ip, &localPort) == 4)
            m_byDescriptor[fd] = Connection{std::string(ip) + ":" + std::to_string(peerPort), localPort};
        return "";
    }
    at = line.find(kCreated);
    if (at != std::string::npos) {
        unsigned long session = 0;
        int fd = -1;
        if (std::sscanf(line.c_str() + at + sizeof kCreated - 1, "%lu, fd:%d", &session, &fd) == 2 &&
            session <= 0xffffffffUL) {
            const auto accepted = m_byDescriptor.find(fd);
            remember(static_cast<uint32_t>(session),
                     accepted != m_byDescriptor.end() ? accepted->second : Connection{});
            if (accepted != m_byDescriptor.end()) m_byDescriptor.erase(accepted);
        }
        return "";
    }
    uint32_t session = 0;
    bool refused = false;
    at = line.find(kDisc);
    if (at != std::string::npos && sessionBefore(line, at, session)) {
        // Before the device's answer, on the shared channel: its connect
        // failed. A session with a sub channel of its own is said refused
        // by the line below instead.
        int fd = -1, delayRecycle = -1, state = -1;
        refused = std::sscanf(line.c_str() + at + sizeof kDisc - 1, "%d] delayRecycle:%d nowState:%d", &fd,
                              &delayRecycle, &state) == 3 &&
                  delayRecycle == 0 && (state == 0 || state == 1);
    }
    at = line.find(kSubChannelRefused);
    if (at != std::string::npos && sessionBefore(line, at, session)) refused = true;
    // Only a session whose start was seen, and once: the tap reads from
    // before the first library call.
    const auto known = m_bySession.find(session);
    if (!refused || known == m_bySession.end()) return "";
    const Connection connection = known->second;
    m_bySession.erase(known);
    std::string words = connection.localPort > 0 ? "port " + std::to_string(connection.localPort) + ": " : "";
    words += "connection";
    if (!connection.from.empty()) words += " from " + connection.from;
    return words + ": open failed: device " + m_deviceId + " could not connect to its port " +
           std::to_string(m_remotePort);
}

}  // namespace pellixmap
