#pragma once
// Datagrams that leave in order with as few system calls as the system
// allows, and the receive side's coalescing.
//
// A DatagramBatch copies the datagrams written into it and sends them, in
// the order written, when flushed: with sendmmsg, and where the system offers
// UDP segmentation offload, a run of equal-size datagrams to one peer (the
// last of the run may be shorter) as one send that the system cuts into the
// same datagrams again. What goes on the wire does not change. A send the
// system refuses with offload is repeated without it, and the batch stops
// offering offload for that size (or at all, when the system has none).
//
// Receive coalescing (UDP_GRO) makes the system hand over a run of
// datagrams of one flow in one buffer (recvDatagrams reports the size in
// DatagramSlot::segment); forEachDatagram cuts it back into datagrams. A
// socket with coalescing on needs receive slots of 65535 bytes.
//
// Both are on where the system has them; setUdpOffloadAllowed(false), or
// VX_UDP_OFFLOAD=0 in the environment at start, turns them off for sockets
// set up and batches flushed from then on (the plain batched calls remain).
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/winsock.h"

namespace vxplat {

bool udpOffloadAllowed();
void setUdpOffloadAllowed(bool allowed);

// Process-wide figures: runs of datagrams sent with segmentation offload,
// and reads that returned a coalesced run.
struct UdpOffloadFigures {
    uint64_t offloadedRuns;
    uint64_t coalescedReads;
};
UdpOffloadFigures udpOffloadFigures();

// Whether the system offers UDP segmentation offload at all.
bool udpSegmentationOffered();

// Turns receive coalescing on or off for s; true when it is on afterwards
// (never while offload is not allowed, or where the system lacks it).
bool setUdpReceiveCoalescing(SOCKET s, bool on);

// Calls f(const char* data, int len) for every datagram a filled slot holds
// (one, or the run the system coalesced). A cut slot holds none.
template <class F>
void forEachDatagram(const DatagramSlot &slot, F &&f) {
    if (slot.cut || slot.len <= 0) return;
    int step = slot.segment > 0 ? slot.segment : slot.len;
    for (int offset = 0; offset < slot.len; offset += step) {
        int len = slot.len - offset < step ? slot.len - offset : step;
        f(static_cast<const char *>(slot.buf + offset), len);
    }
}

class DatagramBatch {
public:
    // Most datagrams one offloaded send carries, and most bytes.
    static constexpr int kMostSegments = 64;
    static constexpr int kMostRunBytes = 65000;

    // Copies one datagram gathered from its pieces; to: null for the
    // socket's connected peer, else the destination (its length in toLen).
    void add(const WSABUF *pieces, unsigned long count, const sockaddr *to = nullptr, socklen_t toLen = 0);
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    // Sends everything written, in order, and empties the batch. Returns the
    // datagrams the system took; when it takes no more (a full socket, an
    // error) the rest are dropped, as a single send would drop them.
    int flush(SOCKET s);
    // Empties the batch without sending.
    void clear();
    // System calls the flushes made, and the runs among the datagrams they
    // carried that went with segmentation offload.
    uint64_t sendCalls() const { return m_sendCalls; }
    uint64_t offloadedRuns() const { return m_offloadedRuns; }

private:
    struct Entry {
        uint32_t offset;
        uint32_t len;
        int peer;  // index into m_peers, -1: the connected peer
    };
    struct Peer {
        sockaddr_storage address;
        socklen_t len;
    };
    int peerIndex(const sockaddr *to, socklen_t toLen);
    // How many entries from `first` one offloaded send may carry (1: none).
    size_t runLength(size_t first) const;

    std::vector<char> m_bytes;
    std::vector<Entry> m_entries;
    std::vector<Peer> m_peers;
    // Largest segment still offered for offload; 0 when the system refused
    // offload altogether.
    uint32_t m_offloadLimit = 0xFFFF;
    uint64_t m_sendCalls = 0;
    uint64_t m_offloadedRuns = 0;
};

}  // namespace vxplat
