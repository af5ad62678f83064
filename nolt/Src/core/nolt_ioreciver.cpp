// Receivers: the sockets a receive thread polls, its timing wheel, and the
// routing of every datagram to its connection or handshake path.
#include <string.h>

#include "common/generic/nolt_alloc.h"
#include "common/generic/nolt_idmap.h"
#include "common/generic/nolt_timer.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_iomux.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_iopool.h"
#include "core/nolt_pkt.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"
#include "socket/nolt_socket.h"

namespace {

// Reads byte by byte, so the data needs no alignment. The casts come before the shifts because a
// first byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Takes the use inside the lookup's callback and not after the lookup has returned, so the pointer
// that comes out is already held. p2pHandshake puts it.
void holdValue(void *value, void *out) {
    auto *conn = static_cast<nolt_connection_t *>(value);
    nolt_connection_hold(conn);
    *static_cast<nolt_connection_t **>(out) = conn;
}

// Copies the id out and not the engine pointer, so nothing of the engine is touched once the map
// lookup is over.
void copyOwnerId(void *value, void *out) {
    *static_cast<uint32_t *>(out) = static_cast<nolt_engine_t *>(value)->owner_id.load();
}

// The owner connection of the engine registered for a system socket, held;
// null when there is none (or the owner is gone). The engine is read under
// the map's lock: another thread may be freeing it.
nolt_connection_t *ownerOf(nolt_ioreciver_t *self, int sysfd) {
    uint32_t owner_id = 0;
    if (nolt_idmap_find_call(self->engines, static_cast<uint64_t>(sysfd), copyOwnerId, &owner_id) == nullptr) {
        return nullptr;
    }
    // Going through the id gives null for an owner that has gone, where a kept pointer would
    // dangle. A connection returned here carries a use that the caller must put.
    return nolt_united_lookup(static_cast<int32_t>(owner_id), nullptr, nullptr);
}

// Does nothing when no run is open, so it can be called before any step that takes other
// connections' locks.
void endRun(nolt_ioreciver_t *self) {
    nolt_connection_t *conn = self->run_conn;
    if (conn == nullptr) return;
    // The run is forgotten first, then ended, and the use is put last: ending still works on the
    // connection, and the put may drop the last use of it.
    self->run_conn = nullptr;
    nolt_connection_rx_run_end(conn);
    nolt_connection_put(conn);
}

// Consecutive datagrams for one destination are one run: one lookup, the
// connection's receive lock taken once, its acknowledgements sent together
// and its reader woken once (nolt_connection_rx_run_begin).
void deliverByDestination(nolt_ioreciver_t *self, const uint8_t *data, int len, const struct sockaddr *from,
                          int fromlen) {
    uint32_t dst = be32(data);
    // A zero destination names no connection. The datagram is dropped and the run under way stays
    // open.
    if (dst == 0) return;
    // run_dst keeps its old value after a run has ended, so it counts only while run_conn is set.
    // Destinations 7, 7, 9 cost two lookups: the second 7 joins the run, the 9 ends it.
    if (self->run_conn == nullptr || self->run_dst != dst) {
        // Ends the old run before the next one begins, so the thread never holds the receive locks
        // of two connections. An unknown destination therefore also ends the run.
        endRun(self);
        // Broken and closed connections are not found.
        nolt_connection_t *conn = nolt_united_lookup(static_cast<int32_t>(dst), nullptr, nullptr);
        if (conn == nullptr) return;
        nolt_connection_rx_run_begin(conn);
        // The use from the lookup now belongs to the run and is put by endRun.
        self->run_conn = conn;
        self->run_dst = dst;
    }
    nolt_connection_on_routed(self->run_conn, data, len, from, fromlen);
}

void classicHandshake(nolt_ioreciver_t *self, int sysfd, const uint8_t *data, int len, const struct sockaddr *from,
                      int fromlen, const char *function) {
    // A handshake is matched by the socket it came in on, not by its destination field. Both
    // routers end the run before they come here, since the owner takes its own locks. `function`
    // only names the route in the log.
    nolt_connection_t *owner = ownerOf(self, sysfd);
    if (owner == nullptr) {
        NOLT_LOG_AS(NOLT_LOG_WARN, function, " %s not found sysfd: %d\n", function, sysfd);
        return;
    }
    nolt_connection_on_recv(owner, data, len, from, fromlen);
    nolt_connection_put(owner);
}

// The P2P-extension handshake goes to the connection registered for the
// socket and the destination link id, read at `body` + 52.
void p2pHandshake(int sysfd, const uint8_t *data, int len, int body, const struct sockaddr *from, int fromlen,
                  const char *function) {
    // Callers must have checked for body + 56 bytes. With the body at 16 this reads bytes 68 to
    // 71, hence the least length of 72 in both routers.
    uint32_t dstid = be32(data + body + 52);
    nolt_connection_t *conn = nullptr;
    nolt_united_hsconn_find_call(sysfd, dstid, holdValue, &conn);
    if (conn == nullptr) {
        NOLT_LOG_AS(NOLT_LOG_WARN, function, " %s not found sysfd:%d, dstid:%u\n", function, sysfd, dstid);
        return;
    }
    nolt_connection_on_recv(conn, data, len, from, fromlen);
    nolt_connection_put(conn);
}

// Both bits must be set: 0x06 and 0x07 pass, 0x02 or 0x04 alone does not. Reads byte 7, so the
// header length must have been checked.
bool isVersion2(const uint8_t *data) { return (data[7] & 0x06) == 0x06; }
// The routers trust this bit only together with isVersion2; otherwise the body is taken to follow
// the header directly.
bool hasExtension(const uint8_t *data) { return (data[7] & 0x01) != 0; }

// Here the packet type decides before the destination does: a handshake type goes by its socket
// even when its destination is not zero. routeByDestinationFirst does the reverse.
void routeCurrent(nolt_ioreciver_t *self, int sysfd, const uint8_t *data, int len, const struct sockaddr *from,
                  int fromlen) {
    if (len < NOLT_HDR_LEN || len > NOLT_PKT_MAX_LEN) return;
    // A clear top bit in byte 4 marks a data packet, which has no type to look at.
    if ((data[4] & 0x80) == 0) {
        deliverByDestination(self, data, len, from, fromlen);
        return;
    }
    // The mask drops the control bit: bytes 4 and 5 of 80 05 give 0x8005, so type 5.
    int type = static_cast<int>(be32(data + 4) >> 16 & 0x7FFF);
    // Only these types end the run. Other control packets go by destination like data and may join
    // it, so data mixed with them still shares one lookup and one lock.
    if (type == NOLT_PKT_TYPE_HANDSHAKE || type == NOLT_PKT_TYPE_HANDSHAKE_P2PEXT || type == NOLT_PKT_TYPE_0RTT_REQ ||
        type == NOLT_PKT_TYPE_0RTT_ACK || type == NOLT_PKT_TYPE_0RTT_P2P_REQ || type == NOLT_PKT_TYPE_0RTT_P2P_ACK) {
        endRun(self);  // handshakes take their own connections' locks
    }
    switch (type) {
        case NOLT_PKT_TYPE_HANDSHAKE:
            if (len >= NOLT_HDR_LEN + NOLT_HS_BODY_LEN) {
                classicHandshake(self, sysfd, data, len, from, fromlen, "nolt_on_classic_handshake");
            }
            return;
        case NOLT_PKT_TYPE_HANDSHAKE_P2PEXT: {
            // Comes first because it also covers the read of bytes 16 and 17 below.
            if (len <= 71) return;
            int body = NOLT_HDR_LEN;
            // The extension's length is a 16-bit big-endian number taken from the packet: 00 08
            // moves the body 8 bytes on. It can be as large as 65535, so the length has to be
            // checked again before p2pHandshake reads at the new offset.
            if (isVersion2(data) && hasExtension(data)) body += static_cast<int>(data[16]) << 8 | data[17];
            if (len < body + NOLT_HS_P2P_BODY_LEN) {
                NOLT_LOG_AS(NOLT_LOG_WARN, "nolt_on_p2pext_handshake", " %s dlen:%u head:%u, offset:%u\n",
                            "nolt_on_p2pext_handshake", static_cast<unsigned>(len), 16u, static_cast<unsigned>(body));
                return;
            }
            p2pHandshake(sysfd, data, len, body, from, fromlen, "nolt_on_p2pext_handshake");
            return;
        }
        case NOLT_PKT_TYPE_0RTT_REQ:
        case NOLT_PKT_TYPE_0RTT_ACK:
        case NOLT_PKT_TYPE_0RTT_P2P_REQ:
        case NOLT_PKT_TYPE_0RTT_P2P_ACK: {
            // Too short or not version 2: dropped without a log line.
            if (len < NOLT_HDR_LEN + NOLT_ORTT_BLOCK_LEN || !isVersion2(data)) return;
            nolt_connection_t *owner = ownerOf(self, sysfd);
            if (owner == nullptr) {
                NOLT_LOG_AS(NOLT_LOG_WARN, "nolt_on_ortt_handshake", " %s not found sysfd: %d\n",
                            "nolt_on_ortt_handshake", sysfd);
                return;
            }
            // Goes to the owner of the socket as a classic handshake does, but through its own
            // entry point. The use from ownerOf is put right after.
            nolt_connection_on_ortt(owner, data, len, from, fromlen);
            nolt_connection_put(owner);
            return;
        }
        // Dropped here so that it does not reach a connection through the default case. The other
        // router has no such case and delivers it when the destination is set.
        case 15:
            return;
        default:
            deliverByDestination(self, data, len, from, fromlen);
    }
}

// The older build looks at the destination first and has no upper limit
// beyond what the read buffer holds.
void routeByDestinationFirst(nolt_ioreciver_t *self, int sysfd, const uint8_t *data, int len,
                             const struct sockaddr *from, int fromlen) {
    if (len < NOLT_HDR_LEN) return;
    // Any packet with a destination goes straight to that connection, handshake types included.
    // Only a zero destination leads to the type checks below.
    if (be32(data) != 0) {
        deliverByDestination(self, data, len, from, fromlen);
        return;
    }
    endRun(self);  // handshakes take their own connections' locks
    uint32_t upper = be32(data + 4) >> 16;
    // Without a destination only control packets can be routed, so a data packet ends here.
    if ((data[4] & 0x80) == 0) {
        NOLT_LOG_AS(NOLT_LOG_WARN, "nolt_ioreciver_ondata", " %s dstid is zero but not ctrl pkt %u\n",
                    "nolt_ioreciver_ondata", upper);
        return;
    }
    int type = static_cast<int>(upper & 0x7FFF);
    if (type == NOLT_PKT_TYPE_HANDSHAKE) {
        if (len < NOLT_HDR_LEN + NOLT_HS_BODY_LEN) {
            NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_ioreciver_ondata", " %s dlen:%u, minlen:%u\n", "nolt_ioreciver_ondata",
                        static_cast<unsigned>(len), 64u);
            return;
        }
        classicHandshake(self, sysfd, data, len, from, fromlen, "nolt_ioreciver_ondata");
        return;
    }
    if (type == NOLT_PKT_TYPE_HANDSHAKE_P2PEXT) {
        // 72 is 16 + 56, just enough for the link id at body + 52 when there is no extension. It
        // also covers bytes 16 and 17.
        if (len < 72) {
            NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_on_p2pext_handshake", " nolt_on_p2pext_handshake dlen:%u, minlen:%u\n",
                        static_cast<unsigned>(len), 72u);
            return;
        }
        int body = NOLT_HDR_LEN;
        if (isVersion2(data) && hasExtension(data)) {
            // This build asks for 72 bytes behind the header and extension.
            body += static_cast<int>(data[16]) << 8 | data[17];
            if (len < body + 72) {
                NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_on_p2pext_handshake", " dlen:%u offset:%u\n",
                            static_cast<unsigned>(len), static_cast<unsigned>(body));
                return;
            }
        }
        p2pHandshake(sysfd, data, len, body, from, fromlen, "nolt_on_p2pext_handshake");
        return;
    }
    // Reached by every other type with a zero destination, the 0-RTT ones included. The number
    // logged still has the control bit in it: type 3 shows as 32771.
    NOLT_LOG_AS(NOLT_LOG_WARN, "nolt_ioreciver_ondata", " %s handshake routine unkown type:%d\n",
                "nolt_ioreciver_ondata", static_cast<int>(upper));
}

// The network says nothing listens at `dest` any more: the connections that
// send there through this socket count it.
void onRefused(void *context, int sysfd, const struct sockaddr *dest, int destlen) {
    auto *self = static_cast<nolt_ioreciver_t *>(context);
    endRun(self);  // the count takes the connections' path locks
    // There is no packet to take a link id from, so the connections are found by socket and peer
    // address.
    nolt_united_peer_refused(sysfd, dest, destlen);
}

}  // namespace

nolt_ioreciver_t *nolt_ioreciver_init(void) {
    auto *self = nolt_calloc_one<nolt_ioreciver_t>();
    if (self == nullptr) return nullptr;
    self->stopped = 1;
    self->mux = nolt_iomux_init();
    self->engines = nolt_idmap_init(1);
    self->lock = nolt_mutex_create();
    self->wheel = nolt_timer_init();
    if (self->mux == nullptr || self->engines == nullptr || self->lock == nullptr || self->wheel == nullptr) {
        // The release function also takes a half-built receiver, which is why it tests the
        // multiplexer and the wheel for null.
        nolt_ioreciver_release(self);
        return nullptr;
    }
    nolt_iomux_set_refused(self->mux, onRefused);
    return self;
}

// Does not end an open run, so the receive thread must have finished its last batch: otherwise the
// connection's use and receive lock would never be given back.
void nolt_ioreciver_release(nolt_ioreciver_t *self) {
    if (self == nullptr) return;
    if (self->mux != nullptr) nolt_iomux_release(self->mux);
    nolt_idmap_destroy(self->engines, nullptr);
    nolt_mutex_destroy(self->lock);
    if (self->wheel != nullptr) nolt_timer_free(self->wheel);
    nolt_free(self);
}

int nolt_ioreciver_engine(nolt_ioreciver_t *self, nolt_engine_t *engine) {
    if (self == nullptr || engine == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s param error, self:%p, engine:%p\n", "nolt_ioreciver_engine",
                 static_cast<void *>(self), static_cast<void *>(engine));
        return -1;
    }
    int sysfd = nolt_engine_sysfd(engine);
    if (sysfd < 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s sysfd:%d error\n", "nolt_ioreciver_engine", sysfd);
        return -1;
    }
    // Registering a socket twice succeeds and changes nothing: the engine entered first stays, and
    // the poll is not woken.
    if (nolt_idmap_find(self->engines, static_cast<uint64_t>(sysfd)) != nullptr) {
        NOLT_LOG(NOLT_LOG_WARN, " %s sysfd:%d found\n", "nolt_ioreciver_engine", sysfd);
        return 0;
    }
    // The map entry comes before the poll. In the other order a handshake could arrive while
    // ownerOf still finds no engine for the socket, and be dropped.
    if (nolt_idmap_insert(self->engines, static_cast<uint64_t>(sysfd), engine) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s insert error, sysfd:%d\n", "nolt_ioreciver_engine", sysfd);
        return -1;
    }
    if (nolt_iomux_add(self->mux, sysfd) != 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s iomux add error, sysfd:%d\n", "nolt_ioreciver_engine", sysfd);
        // Takes the map entry back, so that a failed call leaves no pointer to the engine behind.
        nolt_idmap_erase(self->engines, static_cast<uint64_t>(sysfd));
        return -1;
    }
    nolt_iomux_notify(self->mux);  // a sleeping poll takes the new socket in
    return 0;
}

int nolt_ioreciver_engine_remove(nolt_ioreciver_t *self, nolt_engine_t *engine) {
    if (self == nullptr || engine == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s param error, self:%p, engine:%p\n", "nolt_ioreciver_engine_remove",
                 static_cast<void *>(self), static_cast<void *>(engine));
        return -1;
    }
    int sysfd = nolt_engine_sysfd(engine);
    if (sysfd < 0) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s sysfd:%d error\n", "nolt_ioreciver_engine_remove", sysfd);
        return -1;
    }
    if (nolt_profile()->is_pellix_build) {
        // The profile's text is itself the format string, so it must take a string and then an
        // int.
        NOLT_LOG(NOLT_LOG_WARN, nolt_profile()->text_socket_removed, "nolt_ioreciver_engine_remove", sysfd);
    }
    // The reverse of registering: from here on lookups no longer reach the engine, even while its
    // socket is still polled. A handshake read in between is logged as not found; packets with a
    // known destination are still delivered, as they do not use this map.
    nolt_idmap_erase(self->engines, static_cast<uint64_t>(sysfd));
    nolt_iomux_remove(self->mux, sysfd);
    nolt_iomux_notify(self->mux);  // a sleeping poll lets the socket go
    return 0;
}

// Without this the run would stay open into the next poll, with the connection's receive lock held
// while the thread sleeps.
void nolt_ioreciver_batch_end(void *context) { endRun(static_cast<nolt_ioreciver_t *>(context)); }

int nolt_ioreciver_sleep_ms(nolt_ioreciver_t *self, uint64_t last) {
    // Real time says nothing about a clock a test drives: the 10 ms pass stays.
    if (nolt_clock_table.us.load() != &nolt_clock_us) return NOLT_IOMUX_POLL_MS;
    // Must be stored before the wheel is read. A timer armed after that read then finds a value
    // later than its own due time and wakes the poll, so it cannot be slept past.
    self->sleep_until = UINT64_MAX;  // from here on an arm notifies
    const uint64_t due = nolt_timer_next_due(self->wheel);
    // The earliest moment more than 10 ms after the last tick. With `last` at 1000000 that is
    // 1010001, so a timer due at 1004000 waits until 1010001.
    const uint64_t tickable = last + NOLT_IDLE_WAIT_US + 1;
    const uint64_t until = due > tickable ? due : tickable;
    // Narrows the mark to the real wake time, so that timers armed for later no longer wake the
    // poll.
    self->sleep_until = until;
    const uint64_t now = nolt_now_us();
    if (until <= now) return 0;
    // Rounds up: 10001 microseconds become 11 ms. Rounding down would end the poll before the
    // wheel can tick and cost another pass.
    const uint64_t ms = (until - now + 999) / 1000;
    // The limit is applied before the narrowing to int, so a due time far ahead cannot overflow
    // it.
    return ms > NOLT_RECV_LONGEST_SLEEP_MS ? NOLT_RECV_LONGEST_SLEEP_MS : static_cast<int>(ms);
}

void nolt_ioreciver_timer_armed(nolt_ioreciver_t *self, uint64_t due) {
    // While the thread is awake the mark is 0 and every arm returns here; the thread reads the
    // wheel itself before it sleeps. For that the timer must already be in the wheel when this is
    // called.
    if (due >= self->sleep_until.load()) return;
    ++self->notifies;
    nolt_iomux_notify(self->mux);
}

void nolt_ioreciver_ondata(void *context, int sysfd, char *data, int len, const struct sockaddr *from, int fromlen) {
    auto *self = static_cast<nolt_ioreciver_t *>(context);
    // Unsigned bytes keep values from 0x80 up from being sign-extended in the shifts and masks of
    // the routers.
    const auto *bytes = reinterpret_cast<const uint8_t *>(data);
    // The profile picks one of two routing orders. Either may leave a run open on return, to be
    // continued by the next datagram or closed by nolt_ioreciver_batch_end.
    if (nolt_profile()->routing_by_destination_first) {
        routeByDestinationFirst(self, sysfd, bytes, len, from, fromlen);
    } else {
        routeCurrent(self, sysfd, bytes, len, from, fromlen);
    }
}
