// Path-MTU discovery: the search, its probes and their acknowledgements,
// and the sub-links that follow their main connection's result.
#include "core/nolt_mtu_discover.h"

#include "common/generic/nolt_alloc.h"
#include "common/generic/nolt_idmap.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_pkt.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"
#include "socket/nolt_sockaddr.h"

namespace {

constexpr uint64_t kResearchUs = 600000000;  // a completed search starts again after 600 s
// After this many unanswered probes of one size, that size becomes the new upper bound of the
// search.
constexpr int kMaxFailedProbes = 3;

// The upper bound used while no probe size has failed, chosen by the address family of the local
// end.
int defaultMaximum(const nolt_connection_t *conn) {
    const nolt_profile_t *p = nolt_profile();
    return conn->local.family == NOLT_AF_INET6 ? p->pmtu_limit_ipv6 : p->pmtu_limit_ipv4;
}

bool isMain(const nolt_connection_t *conn) { return conn->srcid == NOLT_MAIN_LINK_SRCID; }

// Calls fn(sub) for every connected sub-link of a main connection, under
// its sub-connection lock.
template <class Fn>
void forEachSub(nolt_connection_t *main, Fn fn) {
    if (main->subs == nullptr || main->sub_lock == nullptr) return;
    // fn runs with sub_lock held, so it must not bind or unbind a sub-link of the same main
    // connection. Holding it also keeps entries from being removed during the walk.
    nolt_lock_guard guard(main->sub_lock);
    for (nolt_idmap_node_t *n = nolt_idmap_first(main->subs); n != nullptr; n = nolt_idmap_next(main->subs, n)) {
        fn(static_cast<nolt_connection_t *>(n->value));
    }
}

// Counts one connection into the worth-probing sums.
void countLink(nolt_connection_t *conn, uint64_t *sent, int *links, int *limited) {
    nolt_bufmgnt_t *bm = conn->bufmgnt;
    // A connection without a buffer manager counts neither as a link nor as a limited one.
    if (bm == nullptr) return;
    *sent += bm->stats.data_sent.load();
    ++*links;
    nolt_lock_guard guard(bm->lock);  // the send and receive threads change both
    // A link is limited when its packets in flight fill its congestion window.
    if (bm->sk.packets_out >= bm->sk.snd_cwnd) ++*limited;
}

// Enough data went out, and most links are not held by their window.
bool worthProbing(nolt_dplpmtud_t *self) {
    nolt_connection_t *conn = self->conn;
    uint64_t sent = 0;
    int links = 0, limited = 0;
    countLink(conn, &sent, &links, &limited);
    forEachSub(conn, [&](nolt_connection_t *sub) {
        // The walk hands over each entry of the map whatever its state, so the state is tested
        // here.
        if (sub->state == NOLT_STATUS_CONNECTED) countLink(sub, &sent, &links, &limited);
    });
    if (sent < static_cast<uint64_t>(conn->pmtu_packets)) return false;
    // Strictly less than half may be limited: with 4 links, 1 limited gives 2 < 4 and probing goes
    // on, while 2 limited gives 4 < 4 and it waits. With no links counted the answer is also no.
    return 2 * limited < links;
}

// The probe: its id word followed by zeros, `size` bytes after the header.
void sendProbe(nolt_dplpmtud_t *self) {
    uint8_t body[NOLT_PKT_MAX_LEN] = {};
    __builtin_memcpy(body, &self->probe_id, 4);
    nolt_bufmgnt_send_probe(self->conn->bufmgnt, NOLT_PKT_TYPE_PING, body, self->probe_size);
}

// The request that travels through the callback's untyped argument. insert chooses between joining
// and leaving; done tells the caller that a main connection was found, not that the change
// succeeded.
struct SubBinding {
    nolt_connection_t *sub;
    bool insert;
    bool done;
};

// Under the handshake map's lock, which keeps the main connection alive.
void bindOnMain(void *value, void *arg) {
    auto *main = static_cast<nolt_connection_t *>(value);
    auto *b = static_cast<SubBinding *>(arg);
    // Set before the checks below, so that a main connection without a map is not reported as a
    // missing one.
    b->done = true;
    if (main->subs == nullptr || main->sub_lock == nullptr) return;
    nolt_connection_t *sub = b->sub;
    nolt_lock_guard guard(main->sub_lock);
    if (!b->insert) {
        nolt_idmap_erase(main->subs, sub->id);
        return;
    }
    // An entry already under this id is kept and is no error; the size is then still brought up to
    // date below.
    if (nolt_idmap_find(main->subs, sub->id) == nullptr && nolt_idmap_insert(main->subs, sub->id, sub) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " sub connection insert error, m_cid:%d s_cid:%d\n", static_cast<int>(main->id),
                 static_cast<int>(sub->id));
        return;
    }
    if ((main->mode & NOLT_MODE_DPLPMTUD) != 0 && (sub->mode & NOLT_MODE_DPLPMTUD_ADAPTIVE) != 0 &&
        main->pmtud != nullptr && sub->pmtud != nullptr) {
        // A link that moves to this main while connected keeps a larger size:
        // its senders framed messages by the size it reported a moment ago,
        // and each must still go in one packet (the peer reads one per message).
        int fromMain = main->pmtud->actual.load();
        // For example, with 1400 on the main connection, a connected sub-link at 1456 keeps 1456,
        // while one that is still connecting takes 1400.
        if (sub->state != NOLT_STATUS_CONNECTED || fromMain > sub->pmtud->actual.load()) sub->pmtud->actual = fromMain;
    }
}

}  // namespace

// With probing false the object never searches and ignores acknowledgements, but it still serves a
// payload size, which a sub-link gets from its main connection.
nolt_dplpmtud_t *nolt_dplpmtud_init(nolt_connection_t *conn, bool probing) {
    auto *self = nolt_calloc_one<nolt_dplpmtud_t>();
    if (self == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " nolt malloc self, error %d:%s\n", 12, "no memory");
        return nullptr;
    }
    self->conn = conn;
    self->state = probing ? NOLT_PMTUD_BASE : NOLT_PMTUD_DISABLED;
    // A provisional size, 1456 for an mss of 1472. The first timer check in the base state
    // replaces both values with the payload size the buffer manager really uses.
    self->base_size = conn->mss - 16;
    self->actual = conn->mss - 16;
    // A random first id: an acknowledgement must echo what was sent, so a
    // blind guess cannot raise the payload above the path.
    self->probe_id = nolt_united_random_u32();
    return self;
}

void nolt_dplpmtud_free(nolt_dplpmtud_t *self) { nolt_free(self); }

// A srcid of 0 means a connection that is neither main nor sub-link; it probes for itself.
bool nolt_conn_is_sub_link(const nolt_connection_t *conn) {
    return conn->srcid != 0 && conn->srcid != NOLT_MAIN_LINK_SRCID;
}

// Each object is created only when it is absent, so a repeated call adds nothing twice. After an
// error, whatever was already created stays attached to the connection.
int nolt_dplpmtud_enable_opt(nolt_connection_t *conn) {
    uint32_t mode = conn->mode;
    if ((mode & (NOLT_MODE_DPLPMTUD | NOLT_MODE_DPLPMTUD_ADAPTIVE)) != 0 && conn->pmtud == nullptr) {
        conn->pmtud = nolt_dplpmtud_init(conn, !nolt_conn_is_sub_link(conn));
        if (conn->pmtud == nullptr) {
            NOLT_LOG(NOLT_LOG_ERROR, " dplpmtud init error\n");
            return -NOLT_ERR_INTERNAL;
        }
    }
    // The map and its lock are made even when no discovery mode is set on the main connection,
    // because sub-links register there regardless.
    if (isMain(conn)) {
        if (conn->sub_lock == nullptr && (conn->sub_lock = nolt_mutex_create()) == nullptr) {
            NOLT_LOG(NOLT_LOG_ERROR, " submutex create error\n");
            return -NOLT_ERR_INTERNAL;
        }
        if (conn->subs == nullptr && (conn->subs = nolt_idmap_init(0)) == nullptr) {
            NOLT_LOG(NOLT_LOG_ERROR, " subconn idmap init error\n");
            return -NOLT_ERR_INTERNAL;
        }
    } else if (nolt_conn_is_sub_link(conn)) {
        // The result is not checked: a sub-link whose main connection is not found still connects,
        // and only a warning is logged.
        nolt_conn_main_bind_sub(conn, nolt_connection_sysfd(conn));
    }
    return 0;
}

void nolt_conn_main_bind_sub(nolt_connection_t *sub, int sysfd) {
    // The request lives on this stack frame, which works because the callback has finished by the
    // time done is read below.
    SubBinding b = {sub, true, false};
    nolt_united_hsconn_find_call(sysfd, NOLT_MAIN_LINK_SRCID, bindOnMain, &b);
    if (!b.done) NOLT_LOG(NOLT_LOG_WARN, " hsconn find and exec func error\n");
}

// Must run before the sub-link is freed, since the map holds a plain pointer that forEachSub
// dereferences. The entry is found by sub->id, so the id must be the one used when binding.
void nolt_conn_main_unbind_sub(nolt_connection_t *sub, int sysfd) {
    SubBinding b = {sub, false, false};
    nolt_united_hsconn_find_call(sysfd, NOLT_MAIN_LINK_SRCID, bindOnMain, &b);
    if (!b.done) {
        NOLT_LOG(NOLT_LOG_WARN, " hsconn find and exec func error, sysfd:%d sessioncid:%u\n", sysfd, sub->srcid);
    }
}

void nolt_dplpmtud_check_mtu_probe(nolt_dplpmtud_t *self, uint64_t now) {
    // next_time starts at zero, so the first tick passes. Setting it to now lets the next later
    // tick run again, unless the search below pushes it further ahead.
    if (now <= self->next_time) return;
    self->next_time = now;
    nolt_connection_t *conn = self->conn;
    switch (self->state.load()) {
        case NOLT_PMTUD_BASE:
            // Discovery starts from the size data already uses. Until this has run,
            // nolt_dplpmtud_payload answers 0.
            self->base_size = static_cast<int>(conn->bufmgnt->sk.payload_size);
            self->actual = self->base_size;
            self->state = NOLT_PMTUD_SEARCH;
            return;
        case NOLT_PMTUD_SEARCH:
            nolt_dplpmtud_exec_search(self, now);
            return;
        case NOLT_PMTUD_COMPLETE:
            NOLT_LOG(NOLT_LOG_WARN, " %s mtu probe switch state search complete to search\n", nolt_conn_name(conn));
            // Forgetting the lowered maximum lets sizes that failed earlier be tried again, in
            // case the path has changed; the confirmed size is kept meanwhile.
            self->maximum = 0;
            self->failed = 0;
            self->state = NOLT_PMTUD_SEARCH;
            return;
        case NOLT_PMTUD_DISABLED:
            return;
        default:
            NOLT_LOG(NOLT_LOG_ERROR, " %s mtu probe wrong state\n", nolt_conn_name(conn));
            return;
    }
}

// One step of the search between the confirmed size and the upper bound. From 1200 with a limit of
// 1456 it probes 1456; after three failures that becomes the bound and 1328 is next. Once
// confirmed, 1392 follows, and if the completion limit is 95 percent, 1392 / 1456 ends the search.
void nolt_dplpmtud_exec_search(nolt_dplpmtud_t *self, uint64_t now) {
    const nolt_profile_t *p = nolt_profile();
    // Done before the worth-probing test, so a size that has used up its tries is recorded even
    // while traffic is too light to go on. The new id makes a late answer to the failed size count
    // for nothing.
    if (self->failed >= kMaxFailedProbes) {
        self->maximum = self->probe_size;
        ++self->probe_id;
        self->failed = 0;
    }
    if (!worthProbing(self)) return;
    int m = self->maximum != 0 ? self->maximum : defaultMaximum(self->conn);
    int actual = self->actual;
    if (static_cast<double>(actual) / m >= p->pmtu_complete_percent / 100.0) {
        NOLT_LOG(NOLT_LOG_WARN,
                 " %s finish search, mtu probe switch state search to search complete max_plpmtu:%u actual_plpmtu:%u\n",
                 nolt_conn_name(self->conn), static_cast<unsigned>(m), static_cast<unsigned>(actual));
        self->next_time = now + kResearchUs;
        self->state = NOLT_PMTUD_COMPLETE;
        return;
    }
    if (p->pmtu_probe_doubling && self->maximum == 0) {
        self->probe_size = m;  // the older search: the limit until a size has failed
    } else if (2 * actual < m) {
        // From a small size the search doubles: 500 under a bound of 1456 probes 1000 next.
        self->probe_size = 2 * actual;
    } else {
        // As long as nothing has failed the bound itself is worth a try; afterwards it is known to
        // fail, so the midpoint is taken.
        self->probe_size = self->maximum != 0 ? (actual + m) / 2 : m;
    }
    sendProbe(self);
    uint64_t wait = p->pmtu_probe_interval_us;
    // failed is still the count before this probe, so the three waits are 1, 2 and 4 intervals.
    if (p->pmtu_backoff_doubles) wait <<= self->failed;
    self->next_time = now + wait;
    // Counted when sent and cleared by an acknowledgement, so a third probe still gets its full
    // wait before the size is given up. Repeats carry the same id, and an answer to any of them
    // confirms the size.
    ++self->failed;
}

// Accepts an acknowledgement only for the id in use. Raising the id at once makes a duplicate of
// the same answer harmless, and the new size then goes to each sub-link that has a discovery
// object.
void nolt_dplpmtud_set_actualMSS(nolt_dplpmtud_t *self, uint32_t probe_id) {
    if (probe_id != self->probe_id || self->state.load() == NOLT_PMTUD_DISABLED) return;
    nolt_connection_t *conn = self->conn;
    NOLT_LOG(NOLT_LOG_WARN, " %s update mtu to %u bytes\n", nolt_conn_name(conn), static_cast<unsigned>(self->probe_size));
    ++self->probe_id;
    self->failed = 0;
    self->actual = self->probe_size;
    int size = self->probe_size;
    forEachSub(conn, [size](nolt_connection_t *sub) {
        if (sub->pmtud != nullptr) sub->pmtud->actual = size;
    });
}

// Unlike nolt_dplpmtud_payload, this gives the provisional size in the base state too. For a null
// object out is left unwritten.
int nolt_dplpmtud_get_actual(const nolt_dplpmtud_t *self, int *out) {
    if (self == nullptr) return -1;
    *out = self->actual;
    return 0;
}

int nolt_dplpmtud_payload(const nolt_dplpmtud_t *self) {
    return self->state.load() == NOLT_PMTUD_BASE ? 0 : self->actual.load();
}
