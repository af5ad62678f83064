// Tunnels whose main channel is a stand-in of the test's (the channel the
// client made towards a device end that never answers is dropped): the
// client's upkeep and reads run against channels the test fills and watches.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ChanClientHarness.h"
#include "FakeChannel.h"

namespace ChanClientTest {

// A tunnel towards a device port that nobody serves (null when the path
// cannot be made).
inline std::unique_ptr<TestClient> clientOfSilentDevice(const DeviceEnd& silent)
{
    ClientPath path = bindClientPath(kP2P);
    LinkThroughResult result;
    if (!completeResult(kP2P, path, silent.port(), result)) return nullptr;
    return makeClient(result, kP2P);
}

// A connected main channel whose send queue is full while `refusing` is set:
// a send is refused then and nothing of it is recorded. It always tells of
// room, as a channel may just before it refuses (a nolt channel's count of
// packets shrinks with a path-MTU result; other sessions take the room).
class RefusingChannel : public ProxyTest::FakeChannel {
public:
    explicit RefusingChannel(uint32_t id) : FakeChannel(id) { writable = 1 << 20; }
    std::atomic<bool> refusing{false};
    int send(CPacket& packet) override { return refusing ? 0 : FakeChannel::send(packet); }
    bool heartbeatDue() override { return false; }  // no connect supervision left
    // What it took for the session, a letter a message in order: S a Syn,
    // D data, d "DISC", a another acknowledgement.
    std::string takenFor(uint32_t id)
    {
        std::string out;
        for (const std::vector<uint8_t>& m : sentBytes()) {
            if (m.size() < kTouHeaderSize) continue;
            const TouHeader h = touReadHeader(m.data());
            if (h.sessionId != id) continue;
            if (h.type == touTypeSyn) out += 'S';
            else if (h.type == touTypeData) out += 'D';
            else if (h.type == touTypeAck && m.size() >= kTouHeaderSize + 4)
                out += touAckCodeIndex(m.data() + kTouHeaderSize) == touAckDisc ? 'd' : 'a';
        }
        return out;
    }
};

// A connected tunnel whose main channel is the refusing stand-in (the
// channel the client made is dropped unconnected).
struct RefusingTunnel {
    DeviceEnd unused{kP2P, DeviceEnd::Options()};
    RefusingChannel* main = new RefusingChannel(100);
    std::unique_ptr<TestClient> client = clientOfSilentDevice(unused);

    bool ready()
    {
        if (!client) return false;
        P2PChannelPtr made = client->getMainChannel();
        client->setMainChannel(P2PChannelPtr(main));
        if (made) {
            made->stopRecvTimer();
            CP2pChannelMng::removeChannel(made);
        }
        client->heartbeat();
        return client->getState() == proxyChannelStateConnSuccess;
    }
};

}  // namespace ChanClientTest
