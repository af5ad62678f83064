// Ordered datagram batches with UDP segmentation offload, and receive
// coalescing (see platform/datagram_batch.h).
#include "platform/datagram_batch.h"

#include "offload_figures.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vxplat {
namespace {

bool offloadAllowedAtStart() {
    const char *value = std::getenv("VX_UDP_OFFLOAD");
    return value == nullptr || std::strcmp(value, "0") != 0;
}

std::atomic<bool> &offloadSwitch() {
    // The environment is read once, on first use; changing the variable later has no effect, while
    // setUdpOffloadAllowed still does.
    static std::atomic<bool> allowed{offloadAllowedAtStart()};
    return allowed;
}

// Errors by which the system says it cannot offload this send (none at all,
// or not this segment size on this path); the datagrams go singly then.
bool offloadRefused(int error) {
    return error == EINVAL || error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP || error == EMSGSIZE;
}

}  // namespace

namespace detail {

std::atomic<uint64_t> &offloadedRunCount() {
    static std::atomic<uint64_t> count{0};
    return count;
}

std::atomic<uint64_t> &coalescedReadCount() {
    static std::atomic<uint64_t> count{0};
    return count;
}

}  // namespace detail

UdpOffloadFigures udpOffloadFigures() {
    return UdpOffloadFigures{detail::offloadedRunCount().load(), detail::coalescedReadCount().load()};
}

// Relaxed order is enough, since the flag publishes no other data.
bool udpOffloadAllowed() { return offloadSwitch().load(std::memory_order_relaxed); }

void setUdpOffloadAllowed(bool allowed) { offloadSwitch().store(allowed, std::memory_order_relaxed); }

bool udpSegmentationOffered() {
    // A throwaway socket is enough for the probe: a kernel without the option fails the
    // getsockopt. The offload switch is not consulted here.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    int size = 0;
    socklen_t len = sizeof size;
    bool offered = ::getsockopt(s, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
    ::close(s);
    return offered;
}

bool setUdpReceiveCoalescing(SOCKET s, bool on) {
    // With the switch off, a request for coalescing turns it off on the socket. False therefore
    // means "not coalescing", which covers a successful switch-off as well as a refused option.
    int value = on && udpOffloadAllowed() ? 1 : 0;
    if (::setsockopt(s, SOL_UDP, UDP_GRO, &value, sizeof value) != 0) return false;
    return value != 0;
}

// Returns the peer's place in m_peers, adding it when new, or -1 when there is no usable address;
// flush then names no destination for the message. An index stays valid when the vector grows,
// where a pointer would not.
int DatagramBatch::peerIndex(const sockaddr *to, socklen_t toLen) {
    if (to == nullptr || toLen <= 0 || static_cast<size_t>(toLen) > sizeof(sockaddr_storage)) return -1;
    // Most batches go to one peer: the last one is checked first.
    for (size_t i = m_peers.size(); i-- > 0;) {
        if (m_peers[i].len == toLen && std::memcmp(&m_peers[i].address, to, toLen) == 0) return static_cast<int>(i);
    }
    Peer peer{};
    std::memcpy(&peer.address, to, toLen);
    peer.len = toLen;
    m_peers.push_back(peer);
    return static_cast<int>(m_peers.size() - 1);
}

void DatagramBatch::add(const WSABUF *pieces, unsigned long count, const sockaddr *to, socklen_t toLen) {
    // The entry keeps an offset because m_bytes may move while it grows. Payloads are appended
    // back to back in call order, which lets flush describe a whole run with a single iovec.
    Entry entry{static_cast<uint32_t>(m_bytes.size()), 0, peerIndex(to, toLen)};
    for (unsigned long i = 0; i < count; ++i) {
        m_bytes.insert(m_bytes.end(), pieces[i].buf, pieces[i].buf + pieces[i].len);
        entry.len += static_cast<uint32_t>(pieces[i].len);
    }
    m_entries.push_back(entry);
}

// Counts the entries from first that can leave as one segmented send: same peer, none empty, and
// all as long as the head except a shorter last one, because the system cuts the run at the head's
// length. Lengths 1200, 1200, 700, 1200 to one peer give a run of 3, within the segment and byte
// limits; the fourth starts the next run.
size_t DatagramBatch::runLength(size_t first) const {
    const Entry &head = m_entries[first];
    if (!udpOffloadAllowed() || head.len == 0 || head.len > m_offloadLimit) return 1;
    size_t run = 1;
    uint32_t bytes = head.len;
    for (size_t i = first + 1; i < m_entries.size() && run < static_cast<size_t>(kMostSegments); ++i) {
        const Entry &next = m_entries[i];
        if (next.peer != head.peer || next.len == 0 || next.len > head.len || bytes + next.len > kMostRunBytes) break;
        ++run;
        bytes += next.len;
        if (next.len < head.len) break;  // a shorter one ends the run
    }
    return run;
}

// Sends the entries in order and returns how many datagrams went out, counting each one inside a
// run. Each pass rebuilds its messages from next, so a partial send resumes at the first unsent
// entry. The batch is emptied at the end even when sending stopped early.
int DatagramBatch::flush(SOCKET s) {
    int sent = 0;
    size_t next = 0;
    mmsghdr messages[kMaxDatagramBatch];
    iovec pieces[kMaxDatagramBatch];
    size_t runs[kMaxDatagramBatch];
    alignas(cmsghdr) char controls[kMaxDatagramBatch][CMSG_SPACE(sizeof(uint16_t))];
    while (next < m_entries.size()) {
        int count = 0;
        size_t at = next;
        // The headers are reused on each pass; without clearing, an address or control block from
        // the previous pass would stay attached to a message that needs none.
        std::memset(messages, 0, sizeof messages);
        while (at < m_entries.size() && count < kMaxDatagramBatch) {
            const Entry &head = m_entries[at];
            size_t run = runLength(at);
            uint32_t bytes = 0;
            for (size_t i = at; i < at + run; ++i) bytes += m_entries[i].len;
            pieces[count] = iovec{m_bytes.data() + head.offset, bytes};
            msghdr &header = messages[count].msg_hdr;
            header.msg_iov = &pieces[count];
            header.msg_iovlen = 1;
            if (head.peer >= 0) {
                header.msg_name = &m_peers[static_cast<size_t>(head.peer)].address;
                header.msg_namelen = m_peers[static_cast<size_t>(head.peer)].len;
            }
            if (run > 1) {
                header.msg_control = controls[count];
                header.msg_controllen = sizeof controls[count];
                cmsghdr *c = CMSG_FIRSTHDR(&header);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                // The segment size is the head's length, and the system splits the run's bytes by
                // it.
                uint16_t segment = static_cast<uint16_t>(head.len);
                std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            }
            runs[count++] = run;
            at += run;
        }
        ++m_sendCalls;
        // The result counts messages, not datagrams. MSG_DONTWAIT makes a full send buffer end the
        // flush instead of blocking.
        int done = ::sendmmsg(s, messages, static_cast<unsigned>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (done < 0 && errno == EINTR) continue;
        // sendmmsg reports an error only when its first message fails, so runs[0] tells whether a
        // run was refused. If 1400-byte segments fail with EINVAL, the limit becomes 1399 and
        // shorter ones may still be offloaded.
        if (done < 0 && runs[0] > 1 && offloadRefused(errno)) {
            // Not offloaded on this path: this size goes singly from now on
            // (none at all when the system has no offload), and again now.
            m_offloadLimit = errno == EINVAL || errno == EMSGSIZE ? m_entries[next].len - 1 : 0;
            // next has not moved, but runLength now gives 1 for this entry, so the retry cannot
            // repeat the same refusal.
            continue;
        }
        if (done <= 0) break;
        for (int i = 0; i < done; ++i) {
            if (runs[i] > 1) {
                ++m_offloadedRuns;
                detail::offloadedRunCount().fetch_add(1, std::memory_order_relaxed);
            }
            sent += static_cast<int>(runs[i]);
            // Moves past the whole run, keeping next on a run boundary.
            next += runs[i];
        }
    }
    clear();
    return sent;
}

// m_offloadLimit is left alone, so a refusal learned in one flush also holds for later batches.
void DatagramBatch::clear() {
    m_bytes.clear();
    m_entries.clear();
    m_peers.clear();
}

}  // namespace vxplat
