// Punch messages into a live ICE agent on loopback. Each input starts a new
// agent whose one listed candidate (and, by choice, a second one on
// 127.0.0.2) is a socket of this target, then sends it up to six datagrams
// from three sockets: that candidate, a second loopback address and another
// socket of the candidate's host. A datagram is raw bytes, or a SYN, SYN-ACK
// or ACK whose id, transaction id and SOURCE-ADDRESS come from the input or
// from what the agent sent. Property: a path the agent reports leads to one
// of these sockets that confirmed it (sent a success response or data).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "ICEAgent/CICEAgent.h"
#include "StunPro/StunMsg.h"

using namespace Vornex::DAZEzaruz;

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kAgentId[8] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
const uint8_t kPeerId[8] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};

struct UdpSocket {
    int fd = -1;
    sockaddr_in address{};

    explicit UdpSocket(const char* ip)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        address.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &address.sin_addr);
        socklen_t length = sizeof address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            vxfuzz::fail("cannot bind a loopback socket");
    }
    std::string ip() const
    {
        char text[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    }
    int port() const { return ntohs(address.sin_port); }
    void sendTo(const Bytes& b, const sockaddr_in& to) const
    {
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The next datagram within waitMs; empty when none came.
    Bytes receive(int waitMs) const
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) return {};
        uint8_t buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? Bytes(buf, buf + n) : Bytes();
    }
    void drain() const
    {
        uint8_t buf[2048];
        while (recv(fd, buf, sizeof buf, 0) >= 0) {
        }
    }
};

// The agent's socket 0 and the three sockets that play the peer.
struct Lab {
    UdpSocket agent{"127.0.0.1"};
    UdpSocket peers[3] = {UdpSocket("127.0.0.1"), UdpSocket("127.0.0.2"), UdpSocket("127.0.0.1")};
};

Lab& lab()
{
    static Lab* instance = new Lab;   // kept for the whole run
    return *instance;
}

struct Outcome {
    std::mutex lock;
    int calls = 0;
    bool ok = false;
    ConnInfo info{};

    static void onResult(bool ok, ConnInfo* info, void* user)
    {
        Outcome* o = static_cast<Outcome*>(user);
        std::lock_guard<std::mutex> guard(o->lock);
        ++o->calls;
        o->ok = ok;
        if (info) o->info = *info;
    }
};

struct AgentRelease {
    void operator()(CICEAgent* a) const { a->release(); }
};

void put16(Bytes& b, unsigned v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// The punch messages by their wire layout.
Bytes punch(unsigned type, const uint8_t tid[12], unsigned idType, const uint8_t id[8], bool withSource,
            const uint8_t sourceIp[4], unsigned sourcePort)
{
    Bytes b;
    put16(b, type);
    put16(b, withSource ? 24 : 12);
    for (uint8_t c : {0x21, 0x12, 0xA4, 0x42}) b.push_back(c);
    b.insert(b.end(), tid, tid + 12);
    put16(b, idType);
    put16(b, 8);
    b.insert(b.end(), id, id + 8);
    if (withSource) {
        put16(b, 0x0004);
        put16(b, 8);
        b.push_back(0);
        b.push_back(1);
        put16(b, sourcePort);
        b.insert(b.end(), sourceIp, sourceIp + 4);
    }
    return b;
}

// The transaction id of the last punch message the agent sent to this socket.
bool lastAgentTid(const UdpSocket& s, bool invert, uint8_t tid[12])
{
    bool found = false;
    for (Bytes b = s.receive(25); !b.empty(); b = s.receive(0)) {
        if (invert)
            for (uint8_t& c : b) c = uint8_t(~c);
        if (b.size() >= 20) {
            std::memcpy(tid, b.data() + 8, 12);
            found = true;
        }
    }
    return found;
}

// Waits until the agent has read everything sent to it (it reads one
// datagram per socket every 10 ms tick).
void waitConsumed(int fd)
{
    for (int i = 0; i < 200; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool confirms(const Bytes& datagram)
{
    CStunMSG msg;
    if (msg.parseMsg(datagram.data(), static_cast<int>(datagram.size())) != 0) return true;   // data
    return msg.getType() == stunBindingSuccessResponse;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vxfuzz::quietLogs();
    if (size > 4096) return 0;
    Lab& l = lab();
    l.agent.drain();
    for (const UdpSocket& p : l.peers) p.drain();

    vxfuzz::Input in(data, size);
    uint8_t flags = in.byte();
    bool invert = flags & 1;
    bool secondCandidate = flags & 2;

    ICEConfig cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.fd = l.agent.fd;
    std::memcpy(cfg.localId, kAgentId, 8);
    std::memcpy(cfg.peerId, kPeerId, 8);
    cfg.timeoutMs = 3000;
    cfg.localNatValue = kNatNoGuess;
    cfg.peerNatValue = kNatNoGuess;
    int listed[2] = {1, 0};
    if (secondCandidate) listed[1] = 1;   // 127.0.0.2 listed too
    for (int i = 0; i < 2; ++i) {
        if (!listed[i]) continue;
        ICEAddrEntry& e = cfg.candidates[cfg.candidateCount++];
        std::snprintf(e.ip, sizeof e.ip, "%s", l.peers[i].ip().c_str());
        e.port = l.peers[i].port();
    }

    Outcome outcome;
    std::unique_ptr<CICEAgent, AgentRelease> agent(new CICEAgent());
    VX_FUZZ_CHECK(agent->setConfig(cfg));
    VX_FUZZ_CHECK(agent->setConnInfoHandler(ConnInfoHandler::fromFunction(&Outcome::onResult), &outcome));
    if (invert) agent->enableByteInversion();
    VX_FUZZ_CHECK(agent->startConnectCheck());

    bool confirmed[3] = {false, false, false};
    for (int n = 0; n < 6 && in.left() > 0; ++n) {
        uint8_t choice = in.byte();
        const UdpSocket& from = l.peers[choice % 3];
        unsigned kind = (choice >> 2) % 4;
        Bytes datagram;
        if (kind == 0) {
            std::string raw = in.text(600);
            datagram.assign(raw.begin(), raw.end());
        } else {
            uint8_t how = in.byte();
            uint8_t tid[12], id[8], ip[4];
            std::string t = in.bytes(12), i = in.bytes(8);
            std::memset(tid, 0, 12);
            std::memcpy(tid, t.data(), t.size());
            if ((how & 1) && !lastAgentTid(from, invert, tid)) std::memcpy(tid, t.data(), t.size());
            std::memcpy(id, kPeerId, 8);
            if (how & 2) std::memcpy(id, i.data(), i.size());
            unsigned sourcePort = l.agent.port();
            std::memcpy(ip, &l.agent.address.sin_addr, 4);
            if (how & 4) {
                std::string s = in.bytes(4);
                std::memcpy(ip, s.data(), s.size());
                sourcePort = in.u16();
            }
            if (kind == 1) datagram = punch(0x0001, tid, 0x802A, id, true, ip, sourcePort);
            if (kind == 2) datagram = punch(0x0101, tid, 0x8029, id, true, ip, sourcePort);
            if (kind == 3) datagram = punch(0x0101, tid, 0x8029, id, false, ip, sourcePort);
            if (how & 8) datagram.resize(datagram.size() - in.byte() % datagram.size());
        }
        if (datagram.empty()) continue;
        if (confirms(datagram)) confirmed[choice % 3] = true;
        if (invert)
            for (uint8_t& c : datagram) c = uint8_t(~c);
        from.sendTo(datagram, l.agent.address);
        waitConsumed(l.agent.fd);
    }
    // Two more ticks: the sessions act on what they read, the agent reports.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    agent.reset();

    std::lock_guard<std::mutex> guard(outcome.lock);
    if (outcome.calls > 0 && outcome.ok) {
        VX_FUZZ_CHECK(outcome.info.fd == l.agent.fd);
        bool known = false;
        for (int i = 0; i < 3; ++i) {
            if (outcome.info.remote.ip == l.peers[i].ip() && outcome.info.remote.port == l.peers[i].port()) {
                VX_FUZZ_CHECK(confirmed[i]);
                known = true;
            }
        }
        VX_FUZZ_CHECK(known);
    }
    return 0;
}
