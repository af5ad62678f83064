/*
 * Forwards datagrams between two ends through two sockets, one facing each end, and drops, delays,
 * duplicates or reorders them on the way. The constructor starts a thread in run, which reads both
 * sockets, decides what happens to each datagram and queues the survivors by due time. m_lock
 * guards the settings and size counts shared with callers, while m_pass is held from after the
 * poll to the end of each loop pass, so idle never sees a half-finished one.
 */
#include "UdpRelay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <vector>

namespace noltpeer {

namespace {

uint64_t nowUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The data sequence number of a datagram, or -1 for a control packet.
int64_t dataSequence(const uint8_t *p, ssize_t n) {
    // Anything shorter than the 16-byte header also gives -1 and so never matches a sequence to
    // drop.
    if (n < 16) return -1;
    uint32_t w1 = static_cast<uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
    if (w1 & 0x80000000u) return -1;
    if ((w1 & 6u) == 6u) return (static_cast<uint32_t>(p[8]) << 24 | p[9] << 16 | p[10] << 8 | p[11]) & 0x7FFFFFFF;
    return w1 & 0x7FFFFFFF;
}

}  // namespace

UdpRelay::UdpRelay(const sockaddr_in &endA, const sockaddr_in &endB, const Impairment &imp, uint32_t sideAIp,
                   uint32_t sideBIp)
    : m_imp(imp) {
    const uint32_t sideIp[2] = {sideAIp, sideBIp};
    m_end[0] = endA;
    m_end[1] = endB;
    for (int i = 0; i < 2; ++i) {
        m_sock[i] = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The side addresses come in host byte order. The port stays zero for the kernel to
        // choose, and getsockname below fetches it.
        a.sin_addr.s_addr = htonl(sideIp[i]);
        bind(m_sock[i], reinterpret_cast<sockaddr *>(&a), sizeof(a));
        int big = 8 << 20;
        setsockopt(m_sock[i], SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        setsockopt(m_sock[i], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        socklen_t len = sizeof(a);
        getsockname(m_sock[i], reinterpret_cast<sockaddr *>(&a), &len);
        m_sideAddr[i] = a;
    }
    // Started last, because run uses the sockets and ends set up above.
    m_thread = std::thread([this] { run(); });
}

UdpRelay::~UdpRelay() {
    stop();
    for (int s : m_sock) {
        if (s >= 0) close(s);
    }
}

void UdpRelay::stop() {
    m_stop = true;
    // The joinable test allows a second call, such as an explicit stop followed by the destructor.
    // The sockets must stay open until the join returns.
    if (m_thread.joinable()) m_thread.join();
}

// Also redirects datagrams already queued, since run looks up the destination when it sends, not
// when it queues.
void UdpRelay::setEnd(bool a, const sockaddr_in &end) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_end[a ? 0 : 1] = end;
}

// An entry is used up by the datagram it drops, from either end, so a later one with the same
// number can get through.
void UdpRelay::dropSequence(uint32_t seq) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_dropSeq.insert(seq);
}

void UdpRelay::setFilter(Filter filter) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_filter = std::move(filter);
}

std::map<size_t, uint64_t> UdpRelay::sizesFrom(bool fromA) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sizes[fromA ? 0 : 1];
}

uint64_t UdpRelay::countFrom(bool fromA, size_t size) const {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_sizes[fromA ? 0 : 1].find(size);
    return it == m_sizes[fromA ? 0 : 1].end() ? 0 : it->second;
}

bool UdpRelay::idle() const {
    // Holding m_pass across both checks keeps run from moving a datagram out of a socket and into
    // its queue between them.
    std::lock_guard<std::mutex> guard(m_pass);
    if (m_waiting != 0) return false;
    pollfd fds[2] = {{m_sock[0], POLLIN, 0}, {m_sock[1], POLLIN, 0}};
    return poll(fds, 2, 0) == 0;
}

void UdpRelay::run() {
    std::mt19937 rng(m_imp.seed);
    std::uniform_real_distribution<double> u(0, 1);
    struct Out {
        int side;  // the socket it leaves from (towards m_end[side])
        std::vector<uint8_t> bytes;
    };
    // Equal due times keep their insertion order, so a constant delay does not reorder anything.
    std::multimap<uint64_t, Out> queue;
    std::vector<uint8_t> held[2];
    std::vector<std::vector<uint8_t>> overtaken[2];  // held by the filter
    uint8_t buf[2048];
    while (!m_stop) {
        pollfd fds[2] = {{m_sock[0], POLLIN, 0}, {m_sock[1], POLLIN, 0}};
        // The 1 ms limit lets the loop release due datagrams and notice m_stop when nothing
        // arrives.
        poll(fds, 2, 1);
        std::lock_guard<std::mutex> pass(m_pass);
        uint64_t now = nowUs();
        sockaddr_in ends[2];
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ends[0] = m_end[0];
            ends[1] = m_end[1];
        }
        for (int in = 0; in < 2; ++in) {
            if (!(fds[in].revents & POLLIN)) continue;
            // The cap keeps a busy side from holding up the other side and the sending below.
            for (int k = 0; k < 64; ++k) {
                ssize_t n = recv(m_sock[in], buf, sizeof(buf), MSG_DONTWAIT);
                if (n <= 0) break;
                int out = 1 - in;  // arrived from end `in`, leaves towards end `out`
                Filter filter;
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    // Counted before any decision, so the sizes include datagrams that are dropped
                    // later.
                    ++m_sizes[in][static_cast<size_t>(n)];
                    // The copy lets the filter run without m_lock, so it may call setFilter or
                    // dropSequence. m_pass is still held, so it must not call idle.
                    filter = m_filter;
                }
                const Verdict verdict = filter ? filter(in == 0, buf, static_cast<size_t>(n)) : Verdict::Pass;
                if (verdict == Verdict::Drop) {
                    ++m_dropped;
                    continue;
                }
                if (verdict == Verdict::Overtaken) {
                    // Waits here, past the loss and sequence checks, until a later datagram in the
                    // same direction is queued.
                    overtaken[out].emplace_back(buf, buf + n);
                    continue;
                }
                if (m_blocked || (m_imp.maxDatagram != 0 && static_cast<size_t>(n) > m_imp.maxDatagram)) {
                    ++m_dropped;
                    continue;
                }
                int64_t seq = dataSequence(buf, n);
                if (seq >= 0) {
                    std::lock_guard<std::mutex> guard(m_lock);
                    auto it = m_dropSeq.find(static_cast<uint32_t>(seq));
                    if (it != m_dropSeq.end()) {
                        m_dropSeq.erase(it);
                        ++m_dropped;
                        continue;
                    }
                }
                if (u(rng) < m_imp.loss) {
                    ++m_dropped;
                    continue;
                }
                std::vector<uint8_t> bytes(buf, buf + n);
                int copies = u(rng) < m_imp.duplicate ? 2 : 1;
                // At most one datagram a direction is held. If 1 is held and 2 gets through, 2 is
                // queued first and 1 right behind it; a held datagram goes out once, whatever
                // copies says.
                if (held[out].empty() && u(rng) < m_imp.reorder) {
                    held[out] = bytes;  // overtaken by the next one
                    continue;
                }
                for (int c = 0; c < copies; ++c) queue.emplace(now + m_imp.delayUs, Out{out, bytes});
                if (!held[out].empty()) {
                    queue.emplace(now + m_imp.delayUs, Out{out, std::move(held[out])});
                    held[out].clear();
                }
                for (auto &late : overtaken[out]) queue.emplace(now + m_imp.delayUs, Out{out, std::move(late)});
                overtaken[out].clear();
            }
        }
        // Uses the time taken at the start of the pass, so with no delay a datagram leaves in the
        // pass that read it.
        while (!queue.empty() && queue.begin()->first <= now) {
            const Out &o = queue.begin()->second;
            sendto(m_sock[o.side], o.bytes.data(), o.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&ends[o.side]),
                   sizeof(sockaddr_in));
            ++m_forwarded;
            queue.erase(queue.begin());
        }
        // Set before m_pass is released. A held datagram counts too, so idle stays false until
        // another one follows it.
        m_waiting = queue.size() + (held[0].empty() ? 0 : 1) + (held[1].empty() ? 0 : 1) + overtaken[0].size() +
                    overtaken[1].size();
    }
}

}  // namespace noltpeer
