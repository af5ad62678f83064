// The trace record: the transfer manager's figures at the read and its
// counters since the previous read.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_buff_recv.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"

namespace {

int32_t kbps(uint64_t packetsPerSecond, uint32_t mss) {
    uint64_t v = packetsPerSecond * mss * 8 / 1000;
    return v > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(v);
}

// The figures of now (a snapshot; the threads that own them keep going).
void fillStats(nolt_bufmgnt_t *self, nolt_traceinfo_t *out) {
    // Refreshed by the caller; a look at little room asks for the room
    // notice, which may wake the receive thread: not under the main lock.
    out->sndbuf_free_bytes = nolt_bufmgnt_send_room_as_is(self);
    // The congestion state: the send and receive threads change it under the
    // main lock (taken before the buffers' own).
    nolt_lock_guard guard(self->lock);
    const nolt_sockpk_t &sk = self->sk;
    nolt_connection_t *conn = self->conn;
    int freeUnits = self->rcvbuf != nullptr ? nolt_buff_recv_free_units(self->rcvbuf) : 0;
    out->rcvbuf_free_bytes = freeUnits * static_cast<int32_t>(sk.payload_size);
    out->rcvbuf_bytes = conn->rcvbuf_bytes;
    out->sndbuf_bytes = conn->sndbuf_bytes;
    out->in_flight = static_cast<int32_t>(sk.packets_out);
    out->cwnd = static_cast<int32_t>(sk.snd_cwnd);
    out->flow_window = static_cast<int32_t>(sk.flow_window);
    out->rtt_ms = static_cast<int32_t>(sk.rtt / 1000);
    out->rto_ms = static_cast<int32_t>(sk.rto / 1000);
    out->bandwidth_kbps = kbps(sk.bandwidth, sk.mss);
    out->send_period_us = static_cast<int32_t>(sk.send_period);
    out->link_capacity_kbps = kbps(self->stats.probe_bandwidth.load(), sk.mss);
}

uint32_t percent(int32_t part, int32_t whole) {
    if (whole == 0) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<uint32_t>(part)) * 100 / static_cast<uint32_t>(whole));
}

// Counter `now` since `base`, which then moves to `now`.
template <class T>
int32_t since(T now, T *base) {
    T d = now - *base;
    *base = now;
    return static_cast<int32_t>(d);
}

}  // namespace

int nolt_bufmgnt_trace_read(nolt_bufmgnt_t *self, nolt_traceinfo_t *out) {
    nolt_traceinfo_t t;
    memset(&t, 0, sizeof(t));
    // Before the main lock: the free room it reports is what a send takes.
    nolt_bufmgnt_pmtu_refresh(self);
    fillStats(self, &t);
    nolt_lock_guard guard(self->lock);
    nolt_bufmgnt_trace_base_t &b = self->trace_base;
    const nolt_bufmgnt_stats_t &s = self->stats;
    uint64_t now = nolt_now_us();
    uint64_t last = b.last_read != 0 ? b.last_read : s.created;
    if (now < last + 1) return -NOLT_ERR_INTERNAL;
    uint64_t elapsed = now - last;
    b.last_read = now;
    t.data_sent = since(s.data_sent.load(), &b.data_sent);
    t.data_retransmitted = since(s.retransmitted.load(), &b.retransmitted);
    t.ctrl_sent = since(s.ctrl_sent.load(), &b.ctrl_sent);
    t.data_received = since(s.data_received.load(), &b.data_received);
    t.ctrl_received = since(s.ctrl_received.load(), &b.ctrl_received);
    t.nak_losses = since(s.nak_losses.load(), &b.nak_losses);
    t.receiver_losses = since(s.receiver_losses.load(), &b.receiver_losses);
    t.bytes_sent = since(s.bytes_sent.load(), &b.bytes_sent);
    t.bytes_received = since(s.bytes_received.load(), &b.bytes_received);
    t.send_kbps = static_cast<uint32_t>(t.bytes_sent) * 8000.0 / static_cast<double>(elapsed);
    t.recv_kbps = static_cast<uint32_t>(t.bytes_received) * 8000.0 / static_cast<double>(elapsed);
    t.nak_loss_percent = percent(t.nak_losses, t.data_sent);
    t.receiver_loss_percent = percent(t.receiver_losses, t.data_received);
    memcpy(out, &t, sizeof(t));
    return 0;
}

int nolt_conn_get_traceinfo(nolt_connection_t *conn, nolt_traceinfo_t *trace) {
    int state = conn->state;
    if (state != NOLT_STATUS_CONNECTED) return -state;
    if (conn->bufmgnt == nullptr) return -NOLT_ERR_INTERNAL;
    return nolt_bufmgnt_trace_read(conn->bufmgnt, trace);
}

namespace {

// Benchmarks only: NOLT_STATS_FILE names a file that gets each connection's
// counters, appended (program, pid, connection id, data packets sent,
// resent, received, full drops).
const char *statsPath() {
    static const char *const path = getenv("NOLT_STATS_FILE");
    return path != nullptr && path[0] != 0 ? path : nullptr;
}

uint64_t statsTotal(const nolt_bufmgnt_stats_t &st) {
    return static_cast<uint64_t>(st.data_sent.load()) + st.retransmitted.load() + st.data_received.load() +
           st.full_drops.load();
}

void writeStatsLine(nolt_bufmgnt_t *self, const char *path) {
    const nolt_bufmgnt_stats_t &st = self->stats;
    self->last_stats_total = statsTotal(st);
    char name[32] = "?";
    if (FILE *comm = fopen("/proc/self/comm", "r")) {
        if (fgets(name, sizeof name, comm) != nullptr) name[strcspn(name, "\n")] = 0;
        fclose(comm);
    }
    FILE *out = fopen(path, "a");
    if (out == nullptr) return;
    fprintf(out, "%s %d %u sent %u resent %u received %u full_drops %u\n", name, static_cast<int>(getpid()),
            static_cast<unsigned>(self->conn->id), st.data_sent.load(), st.retransmitted.load(), st.data_received.load(),
            st.full_drops.load());
    fclose(out);
}

}  // namespace

void nolt_bufmgnt_stats_line(nolt_bufmgnt_t *self, uint64_t now) {
    const char *path = statsPath();
    if (path == nullptr || now < self->last_stats_line + 1000000) return;
    self->last_stats_line = now;
    writeStatsLine(self, path);
}

void nolt_bufmgnt_stats_flush(nolt_bufmgnt_t *self) {
    const char *path = statsPath();
    if (path == nullptr || self->conn == nullptr || statsTotal(self->stats) == self->last_stats_total) return;
    writeStatsLine(self, path);
}
