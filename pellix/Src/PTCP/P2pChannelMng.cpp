/*
 * Builds peer data channels of the fitting transport and keeps a process-wide registry of them by
 * channel id. Creating a channel picks its kind, constructs it, then draws an unused id and enters
 * it in the map under the registry lock; finding and destroying go by that id, removal also by
 * pointer. An entry may hold an empty pointer, which reserves the id without keeping the channel
 * alive. Channels taken out of the map are let go after the lock is released, so that their
 * destructors do not run under it.
 */
#include "PTCP/P2pChannelMng.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <vector>

#include "Infra3/ExitReleased.h"
#include "Infra3/ReadWriteMutex.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/LinkRecords.h"
#include "PTCP/ChannelLog.h"
#include "PTCP/NoltChannel.h"
#include "PTCP/PtcpChannel.h"
#include "PTCP/TcpChannel.h"

namespace Vornex {
namespace Tou {

namespace {

// The registry's state. It is released at process exit (or library unload)
// by a handler registered when it is first built, which runs after the PTCP
// threads' own exit handlers, registered later, have stopped those threads.
struct ChannelRegistry {
    // An empty pointer marks a channel created without caching: its id is taken, but the registry
    // holds no reference to it.
    std::map<uint32_t, P2PChannelPtr> channels;
    Infra::CReadWriteMutex lock;
    // The last id drawn, from which the next one starts; read and written under `lock`.
    uint32_t seed = 0;
};

ChannelRegistry* g_registry = nullptr;

void releaseRegistry() {
    ChannelRegistry* registry = g_registry;
    g_registry = nullptr;
    delete registry;
}

ChannelRegistry& registry() {
    // The language runs this initialiser once even when several threads make the first call
    // together, so one registry is built and one exit handler registered.
    static ChannelRegistry* instance = [] {
        g_registry = new ChannelRegistry();
        Infra::atModuleExit(releaseRegistry);
        return g_registry;
    }();
    (void)instance;
    return *g_registry;
}

std::atomic<int (*)()> g_idRandom{nullptr};

uint32_t randomWord() {
    int (*source)() = g_idRandom.load();
    return static_cast<uint32_t>(source != nullptr ? source() : DAZEzaruz::absRandom());
}

// Three draws of two XORed 15-bit values, folded into the previous id so
// that every bit of the 32-bit id can be set; never 0.
uint32_t drawChannelId(uint32_t& seed) {
    uint32_t s = seed;
    s = ((randomWord() ^ randomWord()) | s) << 16;
    s = (((randomWord() ^ randomWord()) | s) & ~0xffu) << 8;
    // The shifts leave the low 16 bits of `s` clear, so they come from this last draw alone. If
    // all random words are 0, seed 0 gives id 1 and seed 1 gives 0x01000001: the previous id's low
    // byte moves to the top.
    uint32_t id = ((randomWord() ^ randomWord()) | s) + 1;
    seed = id;
    return id;
}

P2PChannelPtr makeChannel(ChannelKind kind, int ptcpValue, int sendBufSize, int recvBufSize,
                          const ChannelReadable& readable, const DAZEzaruz::ConnInfo* path, SocketPtr socket,
                          const char* deviceKey, int linkType, int size, const char* pid, const std::string& sVersion,
                          int sessionId, int priority) {
    // ptcpValue matters to PTCP only; size, sVersion, sessionId and priority reach nolt only.
    switch (kind) {
        case channelKindPtcp:
            return P2PChannelPtr(new CPtcpChannel(ptcpValue, sendBufSize, recvBufSize, readable, path, socket,
                                                  deviceKey, linkType, pid));
        case channelKindTcp:
            return P2PChannelPtr(new CTcpChannel(sendBufSize, recvBufSize, readable, path, socket, deviceKey,
                                                 linkThroughTcpRelay, pid));
        case channelKindNolt:
            return P2PChannelPtr(new CNoltChannel(sendBufSize, recvBufSize, readable, path, socket, deviceKey,
                                                  linkType, size, pid, sVersion, sessionId, priority));
    }
    return P2PChannelPtr();
}

}  // namespace

ChannelKind chooseChannelKind(int linkType, int transType) {
    // The relay link is tested first and wins over the transport type: a relayed link that asks
    // for nolt still gets a TCP channel. Whatever matches neither test falls back to PTCP.
    if (linkType == linkThroughTcpRelay) return channelKindTcp;
    if (transType == transTypeNolt) return channelKindNolt;
    return channelKindPtcp;
}

bool CP2pChannelMng::create(P2PChannelPtr& channel, int ptcpValue, int sendBufSize, int recvBufSize,
                            const ChannelReadable& readable, const DAZEzaruz::ConnInfo* path, SocketPtr socket,
                            const char* deviceKey, int linkType, int size, int transType, const char* pid,
                            std::string sVersion, int sessionId, bool needCache, int priority) {
    ChannelKind kind = chooseChannelKind(linkType, transType);
    P2PChannelPtr built = makeChannel(kind, ptcpValue, sendBufSize, recvBufSize, readable, path, socket, deviceKey,
                                      linkType, size, pid, sVersion, sessionId, priority);
    // Assigned before the check, so on failure the caller's pointer is emptied and not left on an
    // earlier channel.
    channel = built;
    if (!built) return false;

    ChannelRegistry& reg = registry();
    uint32_t id = 0;
    {
        Infra::CReadWriteMutexGuard guard(reg.lock, false);
        id = drawChannelId(reg.seed);
        // Ids of uncached channels count as taken too. Each retry starts from the refused id,
        // which drawChannelId has stored as the seed.
        while (reg.channels.count(id) != 0) {
            CHANNEL_LOG(2, "repeat key[%d], recreate channel id\n", static_cast<int>(id));
            id = drawChannelId(reg.seed);
        }
        // Set before the map entry exists, so a channel got through find already knows its id.
        // This takes the channel's id mutex inside the registry lock; taking the two the other way
        // round could deadlock.
        built->setChannelId(id);
        // Without needCache only the id is reserved: find returns an empty pointer for it, and the
        // entry stays until destroy is called with that id.
        reg.channels[id] = needCache ? built : P2PChannelPtr();
    }
    CHANNEL_LOG(4,
                "P2pChannelMng create [%p],channelId[%u],transType[%s],linkType[%s],sessionId[%u],needCache[%d], "
                "priority[%d]\n",
                static_cast<void*>(built.get()), id, transTypeToString(transType), linkTypeToString(linkType),
                static_cast<unsigned>(sessionId), needCache ? 1 : 0, priority);
    return true;
}

bool CP2pChannelMng::destroy(uint32_t channelId) {
    ChannelRegistry& reg = registry();
    P2PChannelPtr removed;
    {
        Infra::CReadWriteMutexGuard guard(reg.lock, false);
        auto found = reg.channels.find(channelId);
        if (found == reg.channels.end()) {
            CHANNEL_LOG(2, "not found the channel id[%u]\n", channelId);
            return false;
        }
        removed = found->second;
        reg.channels.erase(found);
    }
    // A channel whose last holder was the registry is destroyed here,
    // outside the lock.
    return true;
}

void CP2pChannelMng::removeChannel(P2PChannelPtr channel) {
    ChannelRegistry& reg = registry();
    std::vector<P2PChannelPtr> removed;
    {
        Infra::CReadWriteMutexGuard guard(reg.lock, false);
        for (auto it = reg.channels.begin(); it != reg.channels.end();) {
            // The first test skips reserved ids. Without it an empty `channel` would equal every
            // empty entry and free ids still in use.
            if (it->second && it->second == channel) {
                removed.push_back(it->second);
                it = reg.channels.erase(it);
            } else {
                ++it;
            }
        }
    }
}

P2PChannelPtr CP2pChannelMng::find(uint32_t channelId) {
    ChannelRegistry& reg = registry();
    Infra::CReadWriteMutexGuard guard(reg.lock, false);
    auto found = reg.channels.find(channelId);
    return found != reg.channels.end() ? found->second : P2PChannelPtr();
}

// Takes effect from the next random word; null goes back to absRandom.
void CP2pChannelMng::setIdRandomSource(int (*source)()) { g_idRandom.store(source); }

size_t CP2pChannelMng::size() {
    ChannelRegistry& reg = registry();
    Infra::CReadWriteMutexGuard guard(reg.lock, false);
    // Includes the ids reserved for uncached channels, so it can exceed the number of channels
    // find can return.
    return reg.channels.size();
}

}  // namespace Tou
}  // namespace Vornex
