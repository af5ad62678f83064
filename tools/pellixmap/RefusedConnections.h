// Which local connections the device refused, read from the library's log
// lines (the exports say nothing of single connections): the library logs
// each accepted connection with its peer, the session it makes for it, and
// the device's "DISC" before any answer (its connect to the port failed) or
// its refusal of a session on a sub channel. Each refusal becomes one line
// for standard error, as `ssh -L` says a channel's open failed. No locks:
// one thread feeds it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace pellixmap {

class RefusedConnections {
public:
    RefusedConnections(std::string deviceId, int remotePort);

    // One library line; the refusal's words ("port 18080: connection from
    // 127.0.0.1:50378: open failed: device pid@dev1 could not connect to its
    // port 9999"), or "".
    std::string take(const std::string& line);

private:
    struct Connection {
        std::string from;  // the local peer, "IP:PORT"; "" unknown
        int localPort = 0;
    };
    void remember(uint32_t session, const Connection& connection);

    // Sessions kept at most: a refusal comes right after the session's Syn,
    // and sessions that ended otherwise are forgotten in order.
    static constexpr size_t kSessionsKept = 1024;

    std::string m_deviceId;
    int m_remotePort;
    std::unordered_map<int, Connection> m_byDescriptor;  // the last connection accepted on each (bounded by the descriptors)
    std::unordered_map<uint32_t, Connection> m_bySession;
    std::deque<uint32_t> m_order;  // m_bySession's keys, oldest first
};

}  // namespace pellixmap
