#pragma once
// A small UDP STUN peer for the client tests, written from the wire format
// (not with the library's encoder): it records every datagram it receives and
// answers as the test's policy says, also with what a real server would never
// send (another transaction id, another source port, inverted bytes).
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../StunBytesUtil.h"

namespace stuntest {

struct ReceivedRequest {
    Bytes bytes;
    sockaddr_in from;
    uint64_t atMs;  // monotonic milliseconds on arrival
};

struct Reply {
    Bytes bytes;
    bool fromOtherPort;  // sent from the responder's second socket
};

class StunResponder {
public:
    using Policy = std::function<std::vector<Reply>(const ReceivedRequest&)>;

    explicit StunResponder(Policy policy);
    ~StunResponder();
    StunResponder(const StunResponder&) = delete;
    StunResponder& operator=(const StunResponder&) = delete;

    uint16_t port() const { return m_port; }
    uint16_t otherPort() const { return m_otherPort; }
    std::vector<ReceivedRequest> requests();
    // Nothing unread on its socket and every request it read answered: a
    // client clock paced by it passes only then.
    bool idle();
    // Waits until at least count requests arrived; false after timeoutMs.
    bool waitForRequests(size_t count, int timeoutMs);
    void send(const Bytes& bytes, const sockaddr_in& to, bool fromOtherPort);

private:
    void run();

    Policy m_policy;
    int m_fd = -1;
    int m_otherFd = -1;
    uint16_t m_port = 0;
    uint16_t m_otherPort = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<ReceivedRequest> m_requests;
    size_t m_answered = 0;  // requests whose replies have left
    std::thread m_thread;
};

uint64_t nowMs();

// Wire pieces, by hand from the STUN layout.
Bytes transactionIdOf(const Bytes& request);  // bytes 8..19, empty when too short
Bytes inverted(Bytes bytes);
// Binding Success Response (0x0101) with the given transaction id and one
// address attribute of the given type (0x0001 MAPPED-ADDRESS, 0x0020 XOR-...).
Bytes bindingSuccess(const Bytes& tid, uint16_t attrType, const char* ip, uint16_t port);
// MAPPED-ADDRESS of family 2 (IPv6) carrying 16 address bytes.
Bytes bindingSuccessIpv6(const Bytes& tid, uint16_t port);

// Ready-made policies.
Reply mappedReplyTo(const ReceivedRequest& request);  // answers the sender's own address
StunResponder::Policy silent();
StunResponder::Policy answerEach();

}  // namespace stuntest
