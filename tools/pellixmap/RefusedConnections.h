// Which local connections the device refused, read from the library's log
// lines (the exports say nothing of single connections): the library logs
// each accepted connection with its peer, the session it makes for it, and
// the device's "DISC" before any answer (its connect to the port failed) or
// its refusal of a session on a sub channel. Each refusal becomes one line
// for standard error, as `ssh -L` says a channel's open failed.
//
// Only the library's own lines count: a line is read when it is zrl's line
// for a message of the library's proxy (zrl's header, the forwarded header
// naming the proxy's source file, the message in the words that file logs,
// to the line's end), so a text the library logs from elsewhere (a server's
// or device's words inside another message) cannot pass for one. A DISC
// counts for the session and descriptor its start named. The tables are
// bounded: at most kKept descriptors and kKept sessions, the oldest
// forgotten first (a refusal comes right after the session's start). The tap
// hands it lines of at most kLongestLine characters. No locks: one thread
// feeds it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

namespace pellixmap {

class RefusedConnections {
public:
    RefusedConnections(std::string deviceId, int remotePort);

    // One library line without its line end; the refusal's words ("port
    // 18080: connection from 127.0.0.1:50378: open failed: device pid@dev1
    // could not connect to its port 9999"), or "".
    std::string take(const std::string& line);

    // The most either table holds.
    static constexpr size_t kKept = 1024;
    size_t descriptorsKept() const { return m_byDescriptor.byKey.size(); }
    size_t sessionsKept() const { return m_bySession.byKey.size(); }
    // The library's "create session" lines so far: it makes a session for a
    // local connection only on a connected tunnel.
    unsigned long sessionsStarted() const { return m_sessionsStarted; }

private:
    struct Connection {
        std::string from;  // the local peer, "IP:PORT"; "" unknown
        int localPort = 0;
        int fd = -1;
    };
    // A map of the last kKept keys put: the oldest put is forgotten first.
    template <class Key>
    struct Bounded {
        struct Entry {
            Connection connection;
            uint64_t put = 0;  // when put (the order's count)
        };
        std::unordered_map<Key, Entry> byKey;
        std::deque<std::pair<Key, uint64_t>> order;  // the last kKept puts, oldest first
        uint64_t puts = 0;
        void put(Key key, const Connection& connection);
        const Connection* find(Key key) const;
        void erase(Key key) { byKey.erase(key); }
    };

    std::string m_deviceId;
    int m_remotePort;
    Bounded<int> m_byDescriptor;  // the last connection accepted on each
    Bounded<uint32_t> m_bySession;
    unsigned long m_sessionsStarted = 0;
};

}  // namespace pellixmap
