/*
 * Maps each handshake kind to the nolt calls that bring a connection up. hsPrepare sets the
 * options and, for a listening Classic or Ortt side, starts listening; hsOpen then accepts or
 * connects and waits for the connected state. Both must be given the same kind and role, since
 * hsOpen accepts on the socket that hsPrepare made a listener. The caller goes on with the
 * descriptor hsOpen returns, which for an accepting side is not the one passed in.
 */
#include "Handshake.h"

#include <sys/socket.h>

#include "nolt/nolt.h"

namespace noltxfer {

namespace {

int setInt(int fd, int option, int v) { return nolt_setsockopt(fd, 0, option, &v, sizeof(v)); }

// The three groups overlap: P2pOrtt belongs to all of them, so it gets the rendezvous option, the
// link ids and the 0-RTT connect.
bool rendezvous(HsKind k) { return k == HsKind::Rendezvous || k == HsKind::P2p || k == HsKind::P2pOrtt; }
bool linkIds(HsKind k) { return k == HsKind::P2p || k == HsKind::P2pOrtt; }
bool zeroRtt(HsKind k) { return k == HsKind::Ortt || k == HsKind::P2pOrtt; }

// Waits up to 30 s on a private epoll set until `fd` reports one of
// `events`; the bits reported (ERR included), 0 when nothing came.
int waitReady(int fd, int events) {
    int eid = nolt_epoll_create();
    if (eid < 0) return 0;
    nolt_epoll_event_t ready = {};
    // A failed add is folded into 0 and looks like a timeout to the caller; the epoll set is
    // released either way.
    int n = nolt_epoll_add(eid, fd, events) == 0 ? nolt_epoll_wait(eid, &ready, 1, 30000) : 0;
    nolt_epoll_release(eid);
    return n > 0 ? ready.events : 0;
}

// True once the connection is up; false when it failed or 30 s passed.
bool waitConnected(int fd) {
    // The reported bits are ignored because the status decides: an error event and a timeout both
    // leave it short of connected.
    waitReady(fd, NOLT_EPOLL_OUT);
    return nolt_getsockstatus(fd) == NOLT_STATUS_CONNECTED;
}

int acceptOne(int listener) {
    // Tried before waiting, to pick up a connection that is already queued.
    int fd = nolt_accept(listener, nullptr, nullptr);
    if (fd >= 0) return fd;
    return waitReady(listener, NOLT_EPOLL_IN) & NOLT_EPOLL_IN ? nolt_accept(listener, nullptr, nullptr) : -1;
}

}  // namespace

bool parseHsKind(const std::string &text, HsKind *kind) {
    static const struct {
        const char *name;
        HsKind kind;
    } kinds[] = {{"none", HsKind::None},   {"classic", HsKind::Classic}, {"rendezvous", HsKind::Rendezvous},
                 {"p2p", HsKind::P2p},     {"0rtt", HsKind::Ortt},       {"p2p-0rtt", HsKind::P2pOrtt}};
    for (const auto &k : kinds) {
        if (text == k.name) {
            *kind = k.kind;
            return true;
        }
    }
    return false;
}

int hsPrepare(int fd, const HsSettings &s) {
    // mss counts from 1 but padding and nego from 0, so 0 is a real setting for those two and a
    // negative value leaves the option unset.
    if (s.mss > 0 && setInt(fd, 5, s.mss) != 0) return -1;
    if (s.padding >= 0 && setInt(fd, 10, s.padding) != 0) return -1;
    if (s.nego >= 0 && setInt(fd, 11, s.nego) != 0) return -1;
    if (rendezvous(s.kind) && setInt(fd, 3, 1) != 0) return -1;
    if (linkIds(s.kind)) {
        // The two sides' ids mirror each other.
        uint32_t ids[2] = {s.listening ? 2u : 1u, s.listening ? 1u : 2u};
        if (s.equalIds) ids[0] = ids[1] = 7;
        if (nolt_setsockopt(fd, 0, 9, ids, sizeof(ids)) != 0) return -1;
    }
    // The rendezvous kinds do not listen: in hsOpen both of their sides connect.
    if ((s.kind == HsKind::Classic || s.kind == HsKind::Ortt) && s.listening) return nolt_listen(fd, 4);
    return 0;
}

int hsOpen(int fd, const HsSettings &s, const sockaddr_in &peer, int peerFd, int peerMss, const void *first,
           int firstLen) {
    const auto *to = reinterpret_cast<const sockaddr *>(&peer);
    // Without a handshake nothing is learned from the peer, so the caller must already know its
    // descriptor and mss.
    if (s.kind == HsKind::None) {
        nolt_handshake_info_t info{};
        info.peer_noltfd = peerFd;
        info.peer_mss = peerMss;
        if (nolt_connect_without_hs(fd, to, 16) != 0 || nolt_set_handshakeinfo(fd, &info) != 0) return -1;
        return fd;
    }
    if ((s.kind == HsKind::Classic || s.kind == HsKind::Ortt) && s.listening) {
        int accepted = acceptOne(fd);
        return accepted >= 0 && waitConnected(accepted) ? accepted : -1;
    }
    // first is used by the 0-RTT kinds only; with the others the caller has to send that data
    // itself.
    int rc = zeroRtt(s.kind) ? nolt_zero_rtt_connect(fd, to, 16, first, firstLen, 0) : nolt_connect(fd, to, 16);
    if (rc != 0) return -1;
    return waitConnected(fd) ? fd : -1;
}

}  // namespace noltxfer
