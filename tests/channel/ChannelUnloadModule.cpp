// A shared object built like the connection library (the channel code and
// the older nolt revision linked whole, its own calls bound to itself): the
// unload test opens nolt channels inside it and unloads it with them open.
#include <chrono>
#include <cstring>
#include <thread>

#include "ChannelTestSupport.h"
#include "P2PSDK/LinkRecords.h"
#include "PTCP/P2pChannelMng.h"

using namespace ChannelTest;
using namespace Vornex::Tou;

// Opens a connected pair of nolt main channels over loopback, sends on
// both and leaves them open and registered. 0 when they connected.
extern "C" __attribute__((visibility("default"))) int openNoltChannelPair() {
    static PathEnd a, b;
    bindPair(a, b);
    P2PChannelPtr ends[2];
    PathEnd* paths[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        CP2pChannelMng::create(ends[i], 0, 65536, 65536, ChannelReadable(), &paths[i]->info, paths[i]->socket,
                               "pid@sn", linkThroughP2P, 1400, transTypeNolt, "pid", "1.0.0", 0, true, 0);
        if (!ends[i]) return 1;
    }
    ends[0]->listen();
    ends[1]->connect();
    bool up = waitFor([&] { return ends[0]->getState() == ptcpChannelStateConnSuccess &&
                                   ends[1]->getState() == ptcpChannelStateConnSuccess; },
                      10000);
    for (P2PChannelPtr& end : ends) {
        CPacket packet = makePacket(3, 0, 1000);
        end->send(packet);
    }
    return up ? 0 : 2;
}
