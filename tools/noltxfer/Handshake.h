#pragma once
// How a noltxfer process opens its nolt connection: without handshake (the
// two exchange ids and open it directly) or by one of the library's
// handshakes, as the listening or the connecting side.
#include <netinet/in.h>

#include <string>

namespace noltxfer {

enum class HsKind { None, Classic, Rendezvous, P2p, Ortt, P2pOrtt };

// "none", "classic", "rendezvous", "p2p", "0rtt", "p2p-0rtt"; false for anything else.
bool parseHsKind(const std::string &text, HsKind *kind);

struct HsSettings {
    HsKind kind = HsKind::None;
    bool listening = false;  // the listener (classic, 0-RTT) or the second rendezvous side
    int mss = 0;             // option 5 when above 0
    int padding = -1;        // option 10 when 0 or 1
    int nego = -1;           // option 11 when 0 or 1
    bool equalIds = false;   // P2P kinds: both sides srcid = dstid = 7 (else mirrored 1/2)
};

// Options and, for the listening side of classic and 0-RTT, listen; before
// the details are exchanged. 0 or -1.
int hsPrepare(int fd, const HsSettings &s);
// Opens the connection towards the peer whose details came over the side
// channel; `first`/`firstLen` go with a 0-RTT request. The connected noltfd
// (the accepted one on a listener) or -1 after 30 s.
int hsOpen(int fd, const HsSettings &s, const sockaddr_in &peer, int peerFd, int peerMss, const void *first,
           int firstLen);

}  // namespace noltxfer
