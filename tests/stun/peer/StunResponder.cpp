/*
 * Answers UDP datagrams on loopback from a background thread, with replies chosen by a policy
 * callback. The constructor opens two sockets and starts the thread; run then takes one datagram
 * at a time from the first socket, records it, wakes waiting tests and sends the replies. The
 * record and the answered count are shared with the test's thread under m_lock. The free functions
 * build response bytes by hand, and mappedReplyTo turns them into a reply for a policy.
 */
#include "StunResponder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace stuntest {

namespace {

// Binds with port 0, so the kernel picks a free port and getsockname reads it back; responders
// running side by side therefore do not collide. The caller owns the returned descriptor.
int openLoopbackUdp(uint16_t* port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        throw std::runtime_error("responder socket");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("responder bind");
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

void put16(Bytes& out, unsigned value)
{
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

// The type, length and cookie take 8 bytes, so a 12-byte tid puts the body at offset 20.
// bodyLength counts only what follows this header.
Bytes responseHeader(const Bytes& tid, unsigned bodyLength)
{
    Bytes out;
    put16(out, 0x0101);
    put16(out, bodyLength);
    for (unsigned char b : {0x21, 0x12, 0xa4, 0x42}) {
        out.push_back(b);
    }
    out.insert(out.end(), tid.begin(), tid.end());
    return out;
}

}  // namespace

uint64_t nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 250000000 ns give 5250.
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

StunResponder::StunResponder(Policy policy) : m_policy(std::move(policy))
{
    m_fd = openLoopbackUdp(&m_port);
    m_otherFd = openLoopbackUdp(&m_otherPort);
    // Started last, because run uses both sockets and the policy at once. The policy is called on
    // this thread.
    m_thread = std::thread([this] { run(); });
}

StunResponder::~StunResponder()
{
    // The join comes before the closes, so the thread never polls a closed descriptor. Without
    // traffic, run sees the flag within about 20 ms, its poll time-out.
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
    ::close(m_otherFd);
}

void StunResponder::run()
{
    while (!m_stop) {
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, 20) <= 0) {
            continue;
        }
        unsigned char buf[4096];
        ReceivedRequest request{};
        socklen_t len = sizeof request.from;
        ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&request.from), &len);
        if (n < 0) {
            continue;
        }
        request.bytes.assign(buf, buf + n);
        request.atMs = nowMs();
        // Called without m_lock, so a policy may itself call requests(); the datagram being
        // answered is not in that list yet.
        std::vector<Reply> replies = m_policy(request);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_requests.push_back(request);
        }
        m_arrived.notify_all();
        // Waiters were woken before this loop, so waitForRequests can return while the replies are
        // still to be sent.
        for (const Reply& reply : replies) {
            send(reply.bytes, request.from, reply.fromOtherPort);
        }
        std::lock_guard<std::mutex> guard(m_lock);
        // Counted even when the policy gave no replies, or a silent responder would never become
        // idle.
        ++m_answered;
    }
}

bool StunResponder::idle()
{
    pollfd pfd{m_fd, POLLIN, 0};
    if (::poll(&pfd, 1, 0) > 0) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // The record grows before the replies go out and the count after them: 3 recorded and 2
    // answered gives false.
    return m_answered == m_requests.size();
}

std::vector<ReceivedRequest> StunResponder::requests()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

bool StunResponder::waitForRequests(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // count is a total since construction, and the condition is tested before waiting, so requests
    // that came earlier satisfy it at once.
    return m_arrived.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_requests.size() >= count; });
}

void StunResponder::send(const Bytes& bytes, const sockaddr_in& to, bool fromOtherPort)
{
    ::sendto(fromOtherPort ? m_otherFd : m_fd, bytes.data(), bytes.size(), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

Bytes transactionIdOf(const Bytes& request)
{
    if (request.size() < 20) {
        return {};
    }
    return Bytes(request.begin() + 8, request.begin() + 20);
}

Bytes inverted(Bytes bytes)
{
    for (unsigned char& b : bytes) {
        b = static_cast<unsigned char>(~b);
    }
    return bytes;
}

Bytes bindingSuccess(const Bytes& tid, uint16_t attrType, const char* ip, uint16_t port)
{
    in_addr address{};
    inet_pton(AF_INET, ip, &address);
    unsigned char a[4];
    std::memcpy(a, &address, 4);
    if (attrType == 0x0020) {  // XOR-MAPPED-ADDRESS: port and address XOR the cookie
        port ^= 0x2112;
        const unsigned char cookie[4] = {0x21, 0x12, 0xa4, 0x42};
        for (int i = 0; i < 4; ++i) {
            a[i] ^= cookie[i];
        }
    }
    // The body's 12 bytes are 4 of attribute type and length plus the 8-byte value: a zero byte,
    // the family, the port and the address.
    Bytes out = responseHeader(tid, 12);
    put16(out, attrType);
    put16(out, 8);
    out.push_back(0);
    out.push_back(1);
    put16(out, port);
    out.insert(out.end(), a, a + 4);
    return out;
}

Bytes bindingSuccessIpv6(const Bytes& tid, uint16_t port)
{
    // Here the value is 20 bytes, as the address takes 16 instead of 4, and 4 more for type and
    // length make 24.
    Bytes out = responseHeader(tid, 24);
    put16(out, 0x0001);
    put16(out, 20);
    out.push_back(0);
    out.push_back(2);
    put16(out, port);
    Bytes address = hex("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01");
    out.insert(out.end(), address.begin(), address.end());
    return out;
}

Reply mappedReplyTo(const ReceivedRequest& request)
{
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &request.from.sin_addr, ip, sizeof ip);
    // The port is converted because bindingSuccess takes host order. Type 0x0001 leaves port and
    // address unmasked.
    return {bindingSuccess(transactionIdOf(request.bytes), 0x0001, ip, ntohs(request.from.sin_port)), false};
}

StunResponder::Policy silent()
{
    return [](const ReceivedRequest&) { return std::vector<Reply>{}; };
}

StunResponder::Policy answerEach()
{
    // The content is not examined, so a repeated request gets a reply of its own each time.
    return [](const ReceivedRequest& request) { return std::vector<Reply>{mappedReplyTo(request)}; };
}

}  // namespace stuntest
