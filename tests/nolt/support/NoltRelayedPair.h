#pragma once
// Two sockets of the running library, opened towards each other through an
// impairment relay in the middle, which can hold, drop or cut their
// datagrams (the relay of tests/nolt/peer; link nolt_wire_peer).
#include "NoltLibraryFixture.h"
#include "UdpRelay.h"

namespace nolttest {

struct RelayedPair {
    sockaddr_in aAddr{}, bAddr{};
    int a = LibraryFixture::bound(&aAddr);
    int b = LibraryFixture::bound(&bAddr);
    noltpeer::UdpRelay relay{aAddr, bAddr, noltpeer::Impairment{}};
    RelayedPair() {
        openWithoutHandshake(a, relay.sideA(), b);
        openWithoutHandshake(b, relay.sideB(), a);
    }
};

}  // namespace nolttest
