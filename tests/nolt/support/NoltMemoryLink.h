#pragma once
// Two transfer managers joined through the connections' send seam, on the
// fake clock, without threads: the test runs send steps, deliveries and
// the 10 ms timers itself. The link drops, duplicates, delays and reorders
// datagrams from a seeded generator; it may also have a bottleneck each
// way: a serialisation rate behind a drop-tail queue of N packets.
#include <stdint.h>
#include <string.h>

#include <deque>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "NoltFakeClock.h"
#include "core/nolt_buff_pool.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_internal.h"

namespace nolttest {

struct LinkImpairment {
    double loss = 0;
    double duplicate = 0;
    uint64_t delayUs = 10000;
    uint64_t jitterUs = 0;  // reordering: each datagram waits up to this much more
    int packetsPerStep = 8;  // link rate: datagrams per 100 us each way
    uint32_t seed = 1;
    uint64_t bottleneckBitsPerSec = 0;  // 0: none
    size_t queuePackets = 0;            // the bottleneck's queue, the packet being sent included
    int sndbufPackets = 256;            // each endpoint's send buffer
};

// One direction's bottleneck: a datagram waits behind those still queued,
// then takes its serialisation time; a full queue drops it.
struct Bottleneck {
    std::deque<uint64_t> departures;  // when each queued datagram has left
    uint64_t busyUntil = 0;
    size_t maxQueued = 0;
    uint64_t drops = 0;
    uint64_t bytesOut = 0;

    // The time the datagram leaves, or 0 when the queue is full.
    uint64_t admit(uint64_t now, int len, const LinkImpairment &imp) {
        while (!departures.empty() && departures.front() <= now) departures.pop_front();
        if (departures.size() >= imp.queuePackets) {
            ++drops;
            return 0;
        }
        uint64_t start = busyUntil > now ? busyUntil : now;
        busyUntil = start + (static_cast<uint64_t>(len) * 8 * 1000000 + imp.bottleneckBitsPerSec - 1) / imp.bottleneckBitsPerSec;
        departures.push_back(busyUntil);
        if (departures.size() > maxQueued) maxQueued = departures.size();
        bytesOut += static_cast<uint64_t>(len);
        return busyUntil;
    }
};

struct Endpoint {
    nolt_connection_t conn{};
    nolt_bufmgnt_t *bm = nullptr;
    uint64_t due = 0;
    int sentThisStep = 0;

    Endpoint(uint32_t id, uint32_t peer, int hdrVersion, uint32_t mode, int flowWindow, int sndbufPackets = 256) {
        conn.id = id;
        conn.peer_id = peer;
        conn.eid = -1;
        conn.mss = 1316;
        conn.rcvbuf_packets = 1024;
        conn.sndbuf_packets = sndbufPackets;
        conn.flow_window = flowWindow;
        conn.max_window = 4096;
        conn.hdr_version = static_cast<uint8_t>(hdrVersion);
        conn.mode = mode | NOLT_MODE_MSS_NEGO;
        snprintf(conn.name_initial, sizeof(conn.name_initial), "[cid_%u_did_%u]", id, peer);
        conn.pkt_pool = nolt_buff_pool_init();
        bm = nolt_bufmgnt_init(&conn);
        conn.bufmgnt = bm;
    }
    ~Endpoint() {
        nolt_bufmgnt_destroy(bm);
        nolt_buff_pool_destroy(conn.pkt_pool);
    }
    // What nolt_set_handshakeinfo does, then connected.
    bool connect(int32_t isn, int32_t peerIsn) {
        nolt_bufmgnt_set_isn(bm, isn);
        if (nolt_handshake_settings_remote(bm, peerIsn, 1316, conn.flow_window) != 0) return false;
        conn.state = NOLT_STATUS_CONNECTED;
        return true;
    }
};

class MemoryLink {
public:
    MemoryLink(const LinkImpairment &imp, int hdrVersion, uint32_t mode = 0, int flowWindow = 4096,
               int32_t isnA = 1, int32_t isnB = 1)
        : m_imp(imp), m_rng(imp.seed), a(0x10000002, 0x10000003, hdrVersion, mode, flowWindow, imp.sndbufPackets),
          b(0x10000003, 0x10000002, hdrVersion, mode, flowWindow, imp.sndbufPackets) {
        s_link = this;
        nolt_conn_send_hook = &MemoryLink::hook;
        ok = a.connect(isnA, isnB) && b.connect(isnB, isnA);
    }
    ~MemoryLink() {
        nolt_conn_send_hook = nullptr;
        s_link = nullptr;
    }

    // One 100 us step: deliveries due, send steps within the link rate,
    // the timers every 10 ms.
    void step() {
        uint64_t now = m_clock.now();
        while (!m_inFlight.empty() && m_inFlight.begin()->first <= now) {
            auto node = m_inFlight.extract(m_inFlight.begin());
            Endpoint &to = node.mapped().toB ? b : a;
            const auto &bytes = node.mapped().bytes;
            nolt_connection_on_recv(&to.conn, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
        }
        for (Endpoint *e : {&a, &b}) {
            e->sentThisStep = 0;
            if (e->conn.state != NOLT_STATUS_CONNECTED && e->conn.state != NOLT_STATUS_CLOSING) continue;
            for (int i = 0; i < 4 * m_imp.packetsPerStep && e->sentThisStep < m_imp.packetsPerStep; ++i) {
                if (e->due > now) break;
                uint64_t next = nolt_bufmgnt_send_logic(e->bm);
                e->due = next == 0 ? now + 100 : next;
            }
        }
        if (now >= m_nextTimer) {
            m_nextTimer = now + 10000;
            for (Endpoint *e : {&a, &b}) {
                if (e->conn.state == NOLT_STATUS_CONNECTED) nolt_bufmgnt_timer(e->bm, now);
            }
        }
        m_clock.advance(100);
    }

    void dropNext(int count) { m_dropNext = count; }
    // Captured datagrams instead of delivered ones (tests that decode them).
    std::function<bool(bool fromA, const uint8_t *, int)> tap;

    FakeClock m_clock{1000000};
    Bottleneck toB, toA;  // used when the impairment has a bottleneck
    LinkImpairment m_imp;
    std::mt19937 m_rng;
    Endpoint a, b;
    bool ok = false;
    int failSends = 0;  // the next sends fail
    uint64_t datagrams = 0;

private:
    struct Datagram {
        bool toB;
        std::vector<uint8_t> bytes;
    };

    static int hook(nolt_connection_t *conn, const void *data, int len) {
        MemoryLink *self = s_link;
        if (self == nullptr) return -1;
        if (self->failSends > 0) {
            --self->failSends;
            return -1;
        }
        bool fromA = conn == &self->a.conn;
        ++(fromA ? self->a : self->b).sentThisStep;
        ++self->datagrams;
        if (self->tap && !self->tap(fromA, static_cast<const uint8_t *>(data), len)) return len;
        if (self->m_dropNext > 0) {
            --self->m_dropNext;
            return len;
        }
        std::uniform_real_distribution<double> u(0, 1);
        if (u(self->m_rng) < self->m_imp.loss) return len;
        int copies = u(self->m_rng) < self->m_imp.duplicate ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            uint64_t jitter = self->m_imp.jitterUs > 0 ? self->m_rng() % self->m_imp.jitterUs : 0;
            uint64_t leaves = self->m_clock.now();
            if (self->m_imp.bottleneckBitsPerSec != 0) {
                leaves = (fromA ? self->toB : self->toA).admit(leaves, len, self->m_imp);
                if (leaves == 0) continue;
            }
            uint64_t at = leaves + self->m_imp.delayUs + jitter;
            const auto *p = static_cast<const uint8_t *>(data);
            self->m_inFlight.emplace(at, Datagram{fromA, std::vector<uint8_t>(p, p + len)});
        }
        return len;
    }

    static inline MemoryLink *s_link = nullptr;
    std::multimap<uint64_t, Datagram> m_inFlight;
    uint64_t m_nextTimer = 0;
    int m_dropNext = 0;
};

}  // namespace nolttest
