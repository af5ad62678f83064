#include "RefusedConnections.h"

#include <cstring>
#include <utility>

namespace pellixmap {

namespace {

// Reads a line in the library's words from its start: each step takes what
// it names at the cursor or fails, and a failed step fails every later one.
class Scan {
public:
    explicit Scan(const std::string& text) : m_text(text) {}
    Scan& word(const char* literal)
    {
        const size_t n = std::strlen(literal);
        m_ok = m_ok && m_text.compare(m_at, n, literal) == 0;
        if (m_ok) m_at += n;
        return *this;
    }
    // Decimal digits (at most `longest`), optionally after a minus sign;
    // the value in `value` when it is within [low, high].
    Scan& number(long long& value, long long low = 0, long long high = 0xffffffffLL, size_t longest = 10)
    {
        bool negative = m_ok && m_at < m_text.size() && m_text[m_at] == '-';
        if (negative) ++m_at;
        size_t digits = 0;
        unsigned long long v = 0;
        while (m_ok && m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9' && digits < longest) {
            v = v * 10 + static_cast<unsigned>(m_text[m_at++] - '0');
            ++digits;
        }
        const long long signedValue = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
        m_ok = m_ok && digits > 0 && (m_at == m_text.size() || m_text[m_at] < '0' || m_text[m_at] > '9') &&
               signedValue >= low && signedValue <= high;
        if (m_ok) value = signedValue;
        return *this;
    }
    Scan& skipNumber(long long low = 0, long long high = 0xffffffffLL, size_t longest = 10)
    {
        long long ignored = 0;
        return number(ignored, low, high, longest);
    }
    // A run of the characters in `set`, at least one and at most `longest`.
    Scan& run(const char* set, std::string* taken = nullptr, size_t longest = 64)
    {
        const size_t from = m_at;
        while (m_ok && m_at < m_text.size() && m_at - from < longest && m_text[m_at] != '\0' &&
               std::strchr(set, m_text[m_at]) != nullptr)
            ++m_at;
        m_ok = m_ok && m_at > from;
        if (m_ok && taken != nullptr) *taken = m_text.substr(from, m_at - from);
        return *this;
    }
    bool end() const { return m_ok && m_at == m_text.size(); }
    bool ok() const { return m_ok; }
    size_t at() const { return m_at; }

private:
    const std::string& m_text;
    size_t m_at = 0;
    bool m_ok = true;
};

const char kDigits[] = "0123456789";
const char kHex[] = "0123456789abcdefABCDEFx";
const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";

// zrl's line for a message of the library's proxy, logged from `source`:
// "[L4]  PellixDll.cpp:31 Pellix_log: [22:43:43 warn libVevOride 18919
// ProxySession.cpp:471]" and the message; false for any other line. The
// scan then stands at the message.
bool proxyLine(Scan& scan, const char* source)
{
    scan.word("[L4]  PellixDll.cpp:").skipNumber().word(" Pellix_log: [");
    for (int part = 0; part < 3; ++part) scan.run(kDigits, nullptr, 2).word(part < 2 ? ":" : " ");
    scan.run(kLetters, nullptr, 8).word(" libVevOride ").skipNumber().word(" ").word(source).word(":").skipNumber().word("]");
    return scan.ok();
}

}  // namespace

template <class Key>
void RefusedConnections::Bounded<Key>::put(Key key, const Connection& connection)
{
    byKey[key] = Entry{connection, ++puts};
    order.emplace_back(key, puts);
    while (order.size() > kKept) {
        // Forgotten unless put again since (or already erased).
        const auto oldest = byKey.find(order.front().first);
        if (oldest != byKey.end() && oldest->second.put == order.front().second) byKey.erase(oldest);
        order.pop_front();
    }
}

template <class Key>
const RefusedConnections::Connection* RefusedConnections::Bounded<Key>::find(Key key) const
{
    const auto found = byKey.find(key);
    return found != byKey.end() ? &found->second.connection : nullptr;
}

RefusedConnections::RefusedConnections(std::string deviceId, int remotePort)
    : m_deviceId(std::move(deviceId)), m_remotePort(remotePort)
{
}

std::string RefusedConnections::take(const std::string& line)
{
    // The library's words (pellix/Src/Proxy: ProxyClientImpl.cpp,
    // ProxyChannelClientSessions.cpp, ProxySession.cpp).
    long long fd = -1, localPort = 0, peerPort = 0, session = 0, delayRecycle = -1, state = -1;
    std::string ip;
    {
        Scan scan(line);
        if (proxyLine(scan, "ProxyClientImpl.cpp") &&
            scan.word("0x").run(kHex).word(" ProxyClient accepted fd[").number(fd, 0, 0x7fffffff)
                .word("], remoteport[").number(peerPort, 0, 65535).word("],remoteIp[").run("0123456789.", &ip, 15)
                .word("], localport[").number(localPort, 0, 65535).word("]").end())
            m_byDescriptor.put(static_cast<int>(fd),
                               Connection{ip + ":" + std::to_string(peerPort), static_cast<int>(localPort), -1});
    }
    {
        Scan scan(line);
        if (proxyLine(scan, "ProxyChannelClientSessions.cpp") &&
            scan.word("0x").run(kHex).word(" create session id:").number(session).word(", fd:")
                .number(fd, 0, 0x7fffffff).word(", peer port:").skipNumber().word(", priority:").skipNumber(-0x80000000LL, 0x7fffffff)
                .end()) {
            const Connection* accepted = m_byDescriptor.find(static_cast<int>(fd));
            Connection connection = accepted != nullptr ? *accepted : Connection{};
            connection.fd = static_cast<int>(fd);
            m_byDescriptor.erase(static_cast<int>(fd));
            m_bySession.put(static_cast<uint32_t>(session), connection);
            ++m_sessionsStarted;
            return "";
        }
    }
    bool refused = false;
    {
        // Before the device's answer, on the shared channel: its connect
        // failed. A session with a sub channel of its own is said refused
        // by the line below instead. The descriptor is the session's own.
        Scan scan(line);
        refused = proxyLine(scan, "ProxySession.cpp") &&
                  scan.word("[").number(session).word("] recv dissconn tou message![").number(fd, -1, 0x7fffffff)
                      .word("] delayRecycle:").number(delayRecycle, 0, 1).word(" nowState:").number(state, -1, 99)
                      .end() &&
                  delayRecycle == 0 && (state == 0 || state == 1);
        const Connection* known = m_bySession.find(static_cast<uint32_t>(session));
        refused = refused && known != nullptr && known->fd == fd;
    }
    if (!refused) {
        Scan scan(line);
        refused = proxyLine(scan, "ProxySession.cpp") &&
                  scan.word("session[").number(session)
                      .word("] refused by the device before its sub channel connected, ends now").end();
    }
    // Only a session whose start was seen, and once: the tap reads from
    // before the first library call.
    const Connection* known = m_bySession.find(static_cast<uint32_t>(session));
    if (!refused || known == nullptr) return "";
    const Connection connection = *known;
    m_bySession.erase(static_cast<uint32_t>(session));
    std::string words = connection.localPort > 0 ? "port " + std::to_string(connection.localPort) + ": " : "";
    words += "connection";
    if (!connection.from.empty()) words += " from " + connection.from;
    return words + ": open failed: device " + m_deviceId + " could not connect to its port " +
           std::to_string(m_remotePort);
}

}  // namespace pellixmap
