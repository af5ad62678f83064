// Helpers of the tunnel tests: a connected TCP pair on loopback (one end for
// the session, one for the test), a link clock the test steps, and a
// recorder of the session reports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Client/ReportRecords.h"
#include "LinkThrough/LinkClock.h"
#include "Net/Socket.h"
#include "PTCP/P2PChannel.h"

namespace ProxyTest {

// A TCP socket bound to a free port of 127.0.0.1, listening with the backlog
// unless it is 0; the port comes back in `port`.
inline int boundLoopbackTcp(uint16_t& port, int backlog)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (backlog > 0) ::listen(fd, backlog);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Two ends of one loopback TCP connection: `session` wrapped for a session
// (non-blocking, owned), `peer` a plain blocking descriptor for the test.
struct LocalTcpPair {
    Vornex::Tou::SocketPtr session;
    int peer = -1;

    LocalTcpPair()
    {
        uint16_t port = 0;
        int listener = boundLoopbackTcp(port, 1);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        peer = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        int accepted = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        session = Vornex::Tou::SocketPtr(new Vornex::DAZEzaruz::Socket(accepted, true));
    }
    ~LocalTcpPair()
    {
        if (peer >= 0) ::close(peer);
    }

    void writeAll(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(peer, bytes.data() + done, bytes.size() - done, 0);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // Bytes waiting at the session's end.
    int waitingAtSession() const
    {
        int n = 0;
        ::ioctl(session->getFd(), FIONREAD, &n);
        return n;
    }
    std::string readAvailable()
    {
        std::string out;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

// The link clock, stepped by the test.
class SteppedClock {
public:
    SteppedClock(uint64_t start = 1000000)
    {
        now().store(start);
        Vornex::Tou::setLinkClock(&read);
    }
    ~SteppedClock() { Vornex::Tou::setLinkClock(nullptr); }
    void set(uint64_t ms) { now().store(ms); }
    void advance(uint64_t ms) { now().fetch_add(ms); }
    uint64_t get() const { return now().load(); }

private:
    static std::atomic<uint64_t>& now()
    {
        static std::atomic<uint64_t> value{0};
        return value;
    }
    static uint64_t read() { return now().load(); }
};

// The compact texts of every report built while it lives.
class ReportLog {
public:
    ReportLog()
    {
        instance() = this;
        Vornex::Tou::setReportSinkForTest(false, false, Vornex::Tou::ReportValueCallback(),
                                          Vornex::Tou::ReportTextCallback::fromFunction(&record),
                                          Vornex::Tou::ReportTextCallback());
    }
    ~ReportLog()
    {
        Vornex::Tou::setReportSinkForTest(false, false, Vornex::Tou::ReportValueCallback(),
                                          Vornex::Tou::ReportTextCallback(), Vornex::Tou::ReportTextCallback());
        instance() = nullptr;
    }
    // Reports holding every one of the parts.
    size_t count(std::initializer_list<const char*> parts)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t n = 0;
        for (const std::string& text : m_texts) {
            bool all = true;
            for (const char* part : parts) all = all && text.find(part) != std::string::npos;
            n += all;
        }
        return n;
    }

private:
    static ReportLog*& instance()
    {
        static ReportLog* log = nullptr;
        return log;
    }
    static void record(const char* text, uint32_t)
    {
        ReportLog* log = instance();
        if (log == nullptr || text == nullptr) return;
        std::lock_guard<std::mutex> guard(log->m_lock);
        log->m_texts.emplace_back(text);
    }
    std::mutex m_lock;
    std::vector<std::string> m_texts;
};

}  // namespace ProxyTest
