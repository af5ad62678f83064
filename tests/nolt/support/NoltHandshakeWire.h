#pragma once
// What the handshake suites set on a client before its connect, and the
// handshake answers the wire peer sends it (built by the peer's own encoder).
#include <stdint.h>

#include "NoltWire.h"
#include "nolt/nolt.h"

namespace nolttest {

inline int setInt(int fd, int option, int v) { return nolt_setsockopt(fd, 0, option, &v, sizeof(v)); }

// The link ids (option 9): srcid, dstid.
inline int setLinkIds(int fd, uint32_t srcid, uint32_t dstid) {
    uint32_t ids[2] = {srcid, dstid};
    return nolt_setsockopt(fd, 0, 9, ids, sizeof(ids));
}

// A type-0 handshake answer with MSS 1316 and window 8192, with or without
// the capability block.
inline noltpeer::Bytes handshakeAnswer(int version, uint32_t dst, int32_t isn, int reqType, uint32_t cookie,
                                       uint32_t id, uint32_t w3, bool capability) {
    noltpeer::HandshakeBody hs;
    hs.isn = isn;
    hs.reqType = reqType;
    hs.cookie = static_cast<int32_t>(cookie);
    hs.noltfd = static_cast<int32_t>(id);
    hs.mss = 1316;
    hs.flowWindow = 8192;
    return noltpeer::control(version, dst, noltpeer::Handshake, 0, w3, noltpeer::handshakeBody(hs),
                             capability ? noltpeer::extension({noltpeer::capabilityRecord(0)}) : noltpeer::Bytes{});
}

// A P2P-extension (type 10) rendezvous packet of the peer whose link ids are
// srcid and dstid, with the capability block, 128 bytes long (the older
// routing asks for 72 bytes behind the extension).
inline noltpeer::Bytes p2pHandshake(int reqType, uint32_t cookie, uint32_t id, uint32_t srcid, uint32_t dstid) {
    noltpeer::HandshakeBody hs;
    hs.p2p = true;
    hs.isn = 0x50000000;
    hs.reqType = reqType;
    hs.cookie = static_cast<int32_t>(cookie);
    hs.noltfd = static_cast<int32_t>(id);
    hs.mss = 1316;
    hs.flowWindow = 8192;
    hs.srcid = srcid;
    hs.dstid = dstid;
    noltpeer::Bytes b = noltpeer::control(2, 0, noltpeer::HandshakeP2p, 0, 0, noltpeer::handshakeBody(hs),
                                          noltpeer::extension({noltpeer::capabilityRecord(0)}));
    b.resize(128, 0);
    return b;
}

}  // namespace nolttest
