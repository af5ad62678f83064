// One end of a channel check over 127.0.0.1: the UDP path (or the TCP
// connection to a relay), the channel built through the channel manager, and
// a two-way transfer of seeded byte streams checked byte by byte, with the
// channel's figures afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "ByteStream.h"
#include "ICEAgent/ICETypes.h"
#include "PTCP/P2pChannelMng.h"

namespace PtcpCheck {

// What the layer above does with a channel's readable callback: it takes
// every waiting packet at once, on the transport's thread, so that the
// transport does not report the same data again and again. Its delegate goes
// to the channel's create; attach the channel once it exists.
class PacketInbox {
public:
    Vornex::Tou::ChannelReadable delegate() {
        return Vornex::Tou::ChannelReadable::fromMember<&PacketInbox::onReadable>(this);
    }
    void attach(Vornex::Tou::CP2PChannel* channel) { m_channel.store(channel); }
    // The oldest packet taken; false when none waits.
    bool take(Vornex::Memory::CPacket& out);
    // Holds the callback off while the caller reads the channel's figures,
    // which then count exactly tookBytes() received.
    std::unique_lock<std::mutex> pause() { return std::unique_lock<std::mutex>(m_lock); }
    // Bytes taken off the channel so far, the peer's keep-alives included
    // (read under pause()).
    uint64_t tookBytes() const { return m_took; }

private:
    void onReadable(uint64_t nowMs, uint32_t channelId);

    std::atomic<Vornex::Tou::CP2PChannel*> m_channel{nullptr};
    std::mutex m_lock;
    std::deque<Vornex::Memory::CPacket> m_packets;
    uint64_t m_took = 0;
};

struct LoopbackEnd {
    Vornex::Tou::SocketPtr socket;
    Vornex::DAZEzaruz::ConnInfo path{};
    int port = 0;
};

// A UDP socket bound on localIp (127.0.0.1 unless given) to a free port;
// false when none could be bound.
bool bindLoopbackEnd(LoopbackEnd& end, const char* localIp = "127.0.0.1");
void setPeerPort(LoopbackEnd& end, int peerPort, const char* peerIp = "127.0.0.1");

constexpr int kDefaultChannelBufferBytes = 512 * 1024;

// A PTCP channel over the end's path, registered with the channel manager.
// With an inbox, the channel's readable callback fills it.
Vornex::Tou::P2PChannelPtr createPtcpChannel(LoopbackEnd& end, int bufferBytes = kDefaultChannelBufferBytes,
                                             PacketInbox* inbox = nullptr);
// A nolt channel over the end's path: the main channel for session 0, else
// a sub channel of that session.
Vornex::Tou::P2PChannelPtr createNoltChannel(LoopbackEnd& end, int bufferBytes, int sessionId,
                                             const std::string& sVersion, PacketInbox* inbox = nullptr);
// The payload size nolt channels are built with (their MSS is 28 more).
constexpr int kNoltChannelSize = 1400;

// A TCP connection to 127.0.0.1:port; an empty pointer when refused.
Vornex::Tou::SocketPtr connectTcp(int port);
// A TCP-relay channel over a connected TCP socket.
Vornex::Tou::P2PChannelPtr createTcpChannel(Vornex::Tou::SocketPtr socket, int bufferBytes = kDefaultChannelBufferBytes,
                                            PacketInbox* inbox = nullptr);

// Stops the channel's callbacks and removes it from the manager.
void releaseChannel(Vornex::Tou::P2PChannelPtr& channel);

// Drives heartbeat until the channel is connected or has failed.
bool waitConnected(Vornex::Tou::CP2PChannel& channel);

struct TransferResult {
    uint64_t sent = 0;
    uint64_t sentHash = kFnvStart;
    uint64_t received = 0;
    uint64_t receivedHash = kFnvStart;
    uint64_t mismatches = 0;  // received bytes that differ from the peer's stream
    uint64_t elapsedMs = 0;
    uint64_t longestGapMs = 0;  // between two deliveries, from the first to the last
    bool complete = false;
};

// The keep-alive a finished end sends while it waits for the pair's next
// command (a tunnel keep-alive: version 1, type 3, no payload), and how the
// peer's exchange, which may still run, tells it from its stream.
Vornex::Memory::CPacket makeKeepAlive();
bool isKeepAlive(const Vornex::Memory::CPacket& packet);

// Sends `total` bytes of the outSeed stream in packets of `packetSize` while
// taking and checking `total` bytes of the inSeed stream (inTotal bytes when
// given, for a transfer that is not the same both ways); gives up when
// nothing moved either way for limitMs (a slow run is not a failure, a
// standstill is). Both ends may call it at once on their own channel. With
// tunnelFrames every packet is a tunnel data frame (a 12-byte header of
// type 0 before the stream's bytes) whose payload size is drawn from 1 to
// 65535; the header of every frame taken is checked, its payload counted.
// With an inbox the packets are taken from it instead of from the channel.
// `moved`, when given, counts the bytes queued and taken as they go.
// It returns once its own stream is queued: a TCP-relay channel may still
// hold some of it (flushSendQueue).
TransferResult exchange(Vornex::Tou::CP2PChannel& channel, uint32_t outSeed, uint32_t inSeed, uint64_t total,
                        size_t packetSize, uint64_t limitMs, int64_t inTotal = -1, bool tunnelFrames = false,
                        PacketInbox* inbox = nullptr, std::atomic<uint64_t>* moved = nullptr);

// A TCP-relay channel writes what its socket could not take on heartbeat:
// drives heartbeat until its send queue of bufferBytes is empty, or nothing
// left it for stallMs. True when it emptied.
bool flushSendQueue(Vornex::Tou::CP2PChannel& channel, int bufferBytes, uint64_t stallMs);

// One line of the channel's rate figures, another of its report figures.
// With the inbox that takes the channel's packets, the first line also gives
// the bytes it took when the figures were read ("took=").
void printFigures(FILE* out, const char* label, Vornex::Tou::CP2PChannel& channel, PacketInbox* inbox = nullptr);
void printResult(FILE* out, const char* label, const TransferResult& result);
// Goodput of a result in Mbit/s: the bytes taken over the transfer's time.
double goodputMbit(const TransferResult& result);

}  // namespace PtcpCheck
