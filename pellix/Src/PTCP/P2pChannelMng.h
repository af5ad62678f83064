// CP2pChannelMng: the process-wide factory and registry of P2P channels. It
// decides which kind to build for a path, gives each channel a random 32-bit
// id that no other registered channel has, and keeps the channels by id.
#pragma once

#include <cstdint>
#include <string>

#include "Memory/SharedPtr.h"
#include "PTCP/P2PChannel.h"

namespace Vornex {
namespace Tou {

typedef Memory::SharedPtr<CP2PChannel> P2PChannelPtr;

// The kind create builds: TCP for a TCP relay path whatever the transport,
// else nolt for transport 1, else PTCP.
enum ChannelKind { channelKindTcp, channelKindNolt, channelKindPtcp };
ChannelKind chooseChannelKind(int linkType, int transType);

class CP2pChannelMng {
public:
    // Builds one channel and registers it under a fresh id (read back with
    // getChannelId); the channel comes back in `channel`. With needCache
    // false the id is reserved by an empty entry and the caller's pointer
    // alone keeps the channel. ptcpValue goes to the PTCP transport; size,
    // sVersion, sessionId and priority belong to nolt channels. False, with
    // `channel` empty, when the kind cannot be built.
    static bool create(P2PChannelPtr& channel, int ptcpValue, int sendBufSize, int recvBufSize,
                       const ChannelReadable& readable, const DAZEzaruz::ConnInfo* path, SocketPtr socket,
                       const char* deviceKey, int linkType, int size, int transType, const char* pid,
                       std::string sVersion, int sessionId, bool needCache, int priority);
    // Removes the entry of the id; false (and a warning) when there is none.
    static bool destroy(uint32_t channelId);
    // Removes every entry that holds this channel.
    static void removeChannel(P2PChannelPtr channel);
    // The registered channel of an id; empty for none or a reserved id.
    static P2PChannelPtr find(uint32_t channelId);
    // Entries in the registry, reserved ids included.
    static size_t size();
    // The 15-bit random source of the id generator; null restores the
    // library's own. For tests that need known ids.
    static void setIdRandomSource(int (*source)());
};

}  // namespace Tou
}  // namespace Vornex
