// TCP-relay channels over a loopback TCP pair, the test playing the relay on
// its end: the relay's byte stream cut into tunnel frames, broken streams,
// the send FIFO against a socket that takes little, and the statistics.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "ChannelTestSupport.h"
#include "P2PSDK/LinkRecords.h"
#include "P2PSDK/ReportStat.h"
#include "PTCP/PhonyTcpReactor.h"
#include "Net/LinkClock.h"
#include "PTCP/TcpChannel.h"
#include "TouLogLines.h"

using namespace ChannelTest;
using namespace Vornex::Tou;

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr int kWaitMs = testsupport::kNoProgressMs;  // what a condition may take: a hang bound
constexpr int kBufferBytes = 256 * 1024;

// A frame laid out by hand: byte 0 = version 1 and the type, byte 1 zero,
// bytes 2-3 the length field (big-endian), 4-7 the session id, 8-11 zero,
// then `total - 12` body bytes.
Bytes frame(uint8_t type, uint16_t lengthField, size_t total, uint8_t version = 1) {
    Bytes b(total);
    b[0] = static_cast<uint8_t>(version << 4 | type);
    b[1] = 0;
    b[2] = static_cast<uint8_t>(lengthField >> 8);
    b[3] = static_cast<uint8_t>(lengthField);
    b[4] = 0x01, b[5] = 0x02, b[6] = 0x03, b[7] = 0x04;
    b[8] = b[9] = b[10] = b[11] = 0;
    for (size_t i = 12; i < total; ++i) b[i] = static_cast<uint8_t>(i * 7 + type);
    return b;
}

// The relay stream's cut lengths: type 0 is 12 + length, 5 is 20 + length,
// a Syn 28 with length 16 and an Ack 24 with length 12 (the handshake
// block), the others fixed whatever the length field says.
size_t relayLength(uint8_t type, uint16_t lengthField) {
    switch (type) {
        case 0: return 12u + lengthField;
        case 5: return 20u + lengthField;
        case 1: return lengthField == 16 ? 28 : 20;
        case 2: return lengthField == 12 ? 24 : 16;
        case 6: return 20;
        case 8: case 9: case 10: return 16;
        default: return 12;  // 3, 4, 7, 11
    }
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A connected loopback TCP pair: the channel's socket and the relay's end
// (blocking, written and read by the test).
struct RelayPair {
    SocketPtr channelSocket;
    int relayFd = -1;

    // Small socket buffers on both sides when `throttled`, with segments that
    // fit them (loopback's 64 KiB segments against a 4 KiB window leave the
    // stream to the persist timer, whose back-off stalled it on a loaded
    // machine).
    bool open(bool throttled = false) {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        const int segment = 1400;
        if (throttled) setsockopt(listener, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            close(listener);
            return false;
        }
        int client = socket(AF_INET, SOCK_STREAM, 0);
        if (throttled) {
            int small = 4096;
            setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            setsockopt(client, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        }
        bool ok = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        relayFd = ok ? accept(listener, nullptr, nullptr) : -1;
        close(listener);
        if (relayFd < 0) {
            close(client);
            return false;
        }
        if (throttled) {
            int small = 4096;
            setsockopt(relayFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        channelSocket = SocketPtr(new Socket(client, true));  // makes it non-blocking
        channelSocket->setConnected(true);
        return true;
    }
    ~RelayPair() { reset(); }
    void reset() {
        if (relayFd >= 0) close(relayFd);
        relayFd = -1;
        channelSocket.reset();
    }

    void write(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(relayFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // Reads what the socket holds now, without waiting.
    size_t readAvailable(Bytes& into) {
        size_t total = 0;
        uint8_t chunk[65536];
        for (;;) {
            ssize_t n = ::recv(relayFd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0) return total;
            into.insert(into.end(), chunk, chunk + n);
            total += static_cast<size_t>(n);
        }
    }
};

// The layer above: on every readable callback it takes every waiting frame.
struct FrameCollector {
    CP2PChannel* channel = nullptr;
    std::mutex lock;
    std::vector<Bytes> frames;
    std::atomic<int> calls{0};
    std::atomic<int> failedRecvs{0};  // recv answered 0
    // A layer that cannot take more (a slow local reader): it only peeks.
    std::atomic<bool> holding{false};
    // One reader at a time, as the tunnel reads a channel under its read
    // guard: a test thread that takes too must not peek the frame the
    // reactor's callback is taking (both would keep it).
    std::mutex reading;

    void onReadable(uint64_t, uint32_t) {
        calls.fetch_add(1);
        if (holding) {
            std::lock_guard<std::mutex> guard(reading);
            CPacket packet;
            channel->recv(packet);
            return;
        }
        takeWaiting();
    }
    void takeWaiting() {
        std::lock_guard<std::mutex> guard(reading);
        CPacket packet;
        int rc;
        while ((rc = channel->recv(packet)) > 0) {
            {
                std::lock_guard<std::mutex> guard(lock);
                frames.emplace_back(packet.getBuffer(), packet.getBuffer() + packet.size());
            }
            channel->popRecv();
        }
        if (rc == 0) failedRecvs.fetch_add(1);
    }
    size_t frameCount() {
        std::lock_guard<std::mutex> guard(lock);
        return frames.size();
    }
    ChannelReadable delegate() { return ChannelReadable::fromMember<&FrameCollector::onReadable>(this); }
};

// A frame of `size` bytes numbered `index` in bytes 4-7.
Bytes numberedFrame(uint32_t index, size_t size) {
    Bytes f = frame(0, static_cast<uint16_t>(size - 12), size);
    f[4] = static_cast<uint8_t>(index >> 24), f[5] = static_cast<uint8_t>(index >> 16);
    f[6] = static_cast<uint8_t>(index >> 8), f[7] = static_cast<uint8_t>(index);
    return f;
}

// The collector took `count` numbered frames of `size` bytes, each whole and
// in its place. Not called while the reactor is asked: its thread takes the
// collector's lock under its own (the callback's reading).
void expectNumberedFrames(FrameCollector& collector, uint32_t count, size_t size) {
    std::lock_guard<std::mutex> guard(collector.lock);
    ASSERT_EQ(count, collector.frames.size());
    for (uint32_t i = 0; i < count; ++i) {
        const Bytes& f = collector.frames[i];
        ASSERT_EQ(size, f.size());
        ASSERT_EQ(i, static_cast<uint32_t>(f[4]) << 24 | static_cast<uint32_t>(f[5]) << 16 |
                         static_cast<uint32_t>(f[6]) << 8 | f[7]) << "frame " << i;
    }
}

class TcpChannelTest : public ::testing::Test {
protected:
    void start(int recvBuf = kBufferBytes, int sendBuf = kBufferBytes, bool throttled = false) {
        ASSERT_TRUE(relay.open(throttled));
        attach(recvBuf, sendBuf);
    }
    // The channel on the relay pair opened already. The reactor may hear a
    // peer that closed before the connect, end the channel and forget its
    // handle before connect() returns: neither is looked at then.
    void attach(int recvBuf = kBufferBytes, int sendBuf = kBufferBytes, bool peerClosed = false) {
        channel.reset(new CTcpChannel(sendBuf, recvBuf, collector.delegate(), nullptr, relay.channelSocket,
                                      "pid@serial", linkThroughTcpRelay, "pid"));
        if (liveTimeOnLinkClock) channel->keepConnectTimeOnLinkClock();
        collector.channel = channel.get();
        handlersBefore = CPhonyTcpReactor::instance()->handlerCount();
        ASSERT_TRUE(channel->connect());
        if (peerClosed) return;
        EXPECT_EQ(ptcpChannelStateConnSuccess, channel->getState());
        EXPECT_EQ(handlersBefore + 1, CPhonyTcpReactor::instance()->handlerCount());
    }
    void TearDown() override {
        if (channel) channel->stopRecvTimer();
        channel.reset();
    }

    // Sends `total` bytes of a seeded stream in packets of `size` while the
    // channel takes them; returns the bytes queued.
    uint64_t queueStream(uint32_t seed, uint64_t total, size_t size, uint64_t offset = 0) {
        uint64_t queued = 0;
        while (queued < total) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(size, total - queued));
            CPacket packet = makePacket(seed, offset + queued, n);
            int rc = channel->send(packet);
            if (rc != static_cast<int>(n)) break;
            queued += n;
        }
        return queued;
    }

    // The relay reads, nobody sends or beats, until `total` bytes of the
    // seeded stream have come, each one checked: what the FIFO held leaves
    // as the socket finds room.
    void expectDelivered(Bytes& got, uint32_t seed, uint64_t total) {
        testsupport::ProgressWatch watch;
        while (got.size() < total && !watch.stalled(got.size())) {
            relay.readAvailable(got);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(total, got.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(streamByte(seed, i), got[i]) << "byte " << i;
    }

    RelayPair relay;
    FrameCollector collector;
    std::unique_ptr<CTcpChannel> channel;
    int handlersBefore = 0;
    bool liveTimeOnLinkClock = false;  // the channel's life counted on the link clock
};

struct StreamCase {
    const char* name;
    std::vector<Bytes> writes;  // separate writes of the relay, 30 ms apart
    std::vector<Bytes> frames;  // what the channel must deliver, in order
    bool fails;                 // the stream ends the channel (state 4)
    int recvBuf;
};

std::vector<StreamCase> streamCases() {
    std::vector<StreamCase> cases;
    // Each type once, its length field 9: only types 0 and 5 follow it.
    for (uint8_t type = 0; type <= 11; ++type) {
        Bytes f = frame(type, 9, relayLength(type, 9));
        cases.push_back({"each type of the length table", {f}, {f}, false, kBufferBytes});
    }
    Bytes empty0 = frame(0, 0, 12), empty5 = frame(5, 0, 20);
    cases.push_back({"type 0 and type 5 with length 0", {concat({empty0, empty5})}, {empty0, empty5}, false,
                     kBufferBytes});
    Bytes a = frame(0, 100, 112), b = frame(3, 0, 12), c = frame(1, 8, 20);
    cases.push_back({"several frames in one write", {concat({a, b, c})}, {a, b, c}, false, kBufferBytes});
    // A device's "CONN" for a session with its own nolt sub channel carries
    // the handshake block (mss 1400, connId 0x10000005): 24 bytes, cut whole.
    Bytes conn = {0x12, 0, 0, 12, 0, 0, 0, 7, 0, 0, 0, 0, 'C', 'O', 'N', 'N', 0, 0, 0x05, 0x78, 0x10, 0, 0, 0x05};
    Bytes data7 = {0x10, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 0, 'a', 'b', 'c'};
    cases.push_back({"a CONN with its handshake block, then data", {concat({conn, data7})}, {conn, data7}, false,
                     kBufferBytes});
    Bytes syn28 = frame(1, 16, 28), ack16 = frame(2, 0, 16), syn20 = frame(1, 12, 20);
    cases.push_back({"Syn and Ack by their length fields", {concat({syn28, ack16, syn20})}, {syn28, ack16, syn20},
                     false, kBufferBytes});
    Bytes split = frame(0, 288, 300);
    cases.push_back({"one frame over three writes",
                     {Bytes(split.begin(), split.begin() + 5), Bytes(split.begin() + 5, split.begin() + 150),
                      Bytes(split.begin() + 150, split.end())},
                     {split},
                     false,
                     kBufferBytes});
    Bytes large = frame(0, 40000 - 12, 40000);
    cases.push_back({"a 40000-byte frame", {large}, {large}, false, kBufferBytes});
    Bytes good = frame(2, 0, 16);
    cases.push_back({"a bad version after a good frame", {concat({good, frame(0, 4, 16, 2)})}, {good}, true,
                     kBufferBytes});
    cases.push_back({"type 12 after a good frame", {concat({good, frame(12, 0, 12)})}, {good}, true, kBufferBytes});
    cases.push_back({"a frame larger than the receive cache", {frame(0, 5000, 5012)}, {}, true, 4096});
    return cases;
}

TEST_F(TcpChannelTest, StreamsAreCutIntoTheirFramesOrFailTheChannel) {
    for (const StreamCase& c : streamCases()) {
        SCOPED_TRACE(c.name);
        TearDown();
        relay.reset();
        collector.frames.clear();
        collector.calls = 0;
        collector.failedRecvs = 0;
        start(c.recvBuf);
        for (size_t i = 0; i < c.writes.size(); ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                EXPECT_EQ(0u, collector.frameCount()) << "a frame left before its last byte came";
            }
            relay.write(c.writes[i]);
        }
        if (c.fails) {
            ASSERT_TRUE(waitFor([&] { return channel->getState() == ptcpChannelStateDisconnect; }, kWaitMs));
            // The state turns as the stream fails; the reader hears the end
            // only after the frames cut before it, on the reactor's thread.
            EXPECT_TRUE(waitFor([&] { return collector.failedRecvs.load() >= 1; }, kWaitMs));
            // The reactor drops the socket at its next event; after that
            // nothing of the stream reaches the channel.
            relay.write(frame(3, 0, 12));
            ASSERT_TRUE(waitFor([&] { return CPhonyTcpReactor::instance()->handlerCount() == handlersBefore; },
                                kWaitMs));
            int calls = collector.calls.load();
            relay.write(frame(3, 0, 12));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(calls, collector.calls.load());
            collector.takeWaiting();  // frames cut before the failure are still served
        } else {
            ASSERT_TRUE(waitFor([&] { return collector.frameCount() >= c.frames.size(); }, kWaitMs));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(ptcpChannelStateConnSuccess, channel->getState());
        }
        std::lock_guard<std::mutex> guard(collector.lock);
        EXPECT_EQ(c.frames, collector.frames);
    }
}

// While the layer above takes nothing, the cut frames fill the receive cache
// and the raw buffer; the bytes still waiting in the socket must not wake
// the reactor again and again. Once the layer takes frames again, heartbeat
// brings the rest, whole and in order.
TEST_F(TcpChannelTest, AFullReceiveSideIsNotSpunOn) {
    TouLogLines log;
    collector.holding = true;
    start(16 * 1024);
    const size_t size = 1000;
    uint32_t frames = 0;  // written whole, numbered in bytes 4-7
    for (; frames < 20000; ++frames) {
        const Bytes f = numberedFrame(frames, size);
        // Until the sockets take no more; a frame sent in part is never whole.
        ssize_t n = ::send(relay.relayFd, f.data(), f.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < static_cast<ssize_t>(f.size())) break;
    }
    ASSERT_GT(frames, 100u);
    // The reactor thread fills the receive side at its own pace: from the
    // line it logs once it took the socket off, no wake-up is due.
    ASSERT_TRUE(waitFor([&] { return log.count("recv side full, socket off the reactor") >= 1; }, kWaitMs))
        << log.text();
    const int calls = collector.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(calls, collector.calls.load()) << "woken again and again while nothing could be taken";
    EXPECT_EQ(handlersBefore, CPhonyTcpReactor::instance()->handlerCount());

    collector.holding = false;
    ASSERT_TRUE(waitFor(
        [&] {
            collector.takeWaiting();
            channel->heartbeat(0);
            return collector.frameCount() >= frames;
        },
        kWaitMs));
    expectNumberedFrames(collector, frames, size);
    if (HasFatalFailure()) return;
    EXPECT_EQ(handlersBefore + 1, CPhonyTcpReactor::instance()->handlerCount());
    // One episode of a cache short of room, from the hold until the reader
    // emptied it: one line, however many frames waited.
    EXPECT_EQ(1u, log.count("recv buff not enough"));
}

// Kept off the reactor while its receive side is full, the channel is read
// by its reader alone: what that reader takes from the socket is heard from
// the peer, and the silence rule must not end a stream that is moving.
TEST_F(TcpChannelTest, BytesTheReaderTakesOffTheReactorAreNotSilence) {
    SteppedLinkClock clock(1000000);
    collector.holding = true;
    start(16 * 1024);
    const size_t size = 1000;
    uint32_t frames = 0;
    for (; frames < 20000; ++frames) {
        ssize_t n = ::send(relay.relayFd, frame(0, static_cast<uint16_t>(size - 12), size).data(), size,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < static_cast<ssize_t>(size)) break;
    }
    ASSERT_GT(frames, 100u);
    ASSERT_TRUE(waitFor([&] { return CPhonyTcpReactor::instance()->handlerCount() == handlersBefore; }, kWaitMs))
        << "the full receive side never left the reactor";
    // Long past the silence limit on the link clock, the reader takes what
    // waits; the socket is still off the reactor.
    const uint64_t later = clock.read() + channelSilenceTimeoutMs.load() + 1000;
    SteppedLinkClock::now() = later;
    collector.holding = false;
    collector.takeWaiting();
    ASSERT_GT(collector.frameCount(), 0u);
    EXPECT_EQ(handlersBefore, CPhonyTcpReactor::instance()->handlerCount());
    EXPECT_EQ(later, channel->getLastRecvTime());
    channel->longTimeTaskDeal(later + 1);
    EXPECT_EQ(ptcpChannelStateConnSuccess, channel->getState());
}

TEST_F(TcpChannelTest, PeerCloseDisconnects) {
    start();
    Bytes f = frame(0, 20, 32);
    relay.write(f);
    ASSERT_TRUE(waitFor([&] { return collector.frameCount() == 1; }, kWaitMs));
    close(relay.relayFd);
    relay.relayFd = -1;
    ASSERT_TRUE(waitFor([&] { return channel->getState() == ptcpChannelStateDisconnect; }, kWaitMs));
    EXPECT_TRUE(waitFor([&] { return CPhonyTcpReactor::instance()->handlerCount() == handlersBefore; }, kWaitMs));
    ChannelPerf perf;
    channel->getPerformance(perf);
    EXPECT_EQ(2u, perf.transport);
}

// The relay closes its end right after a data frame and the device's Fin,
// and the channel's first read takes both frames and the close: it hands
// out each frame, the Fin last, before it answers 0 (the end of the stream).
// Had the close come first, the layer above would end the tunnel without
// the Fin's reason and never see the data.
TEST_F(TcpChannelTest, FramesCutBeforeThePeersCloseComeOutBeforeTheEnd) {
    ASSERT_TRUE(relay.open());
    const Bytes data = frame(0, 100, 112), fin = frame(4, 0, 12);
    relay.write(concat({data, fin}));
    ASSERT_EQ(0, shutdown(relay.relayFd, SHUT_WR));
    // Both frames and the close wait in the channel's socket before its
    // first read.
    pollfd closed{relay.channelSocket->getFd(), POLLRDHUP, 0};
    ASSERT_EQ(1, poll(&closed, 1, kWaitMs));
    attach(kBufferBytes, kBufferBytes, true);
    ASSERT_TRUE(waitFor([&] { return collector.failedRecvs.load() >= 1; }, kWaitMs));
    EXPECT_EQ(ptcpChannelStateDisconnect, channel->getState());
    EXPECT_TRUE(waitFor([&] { return CPhonyTcpReactor::instance()->handlerCount() == handlersBefore; }, kWaitMs));
    std::lock_guard<std::mutex> guard(collector.lock);
    EXPECT_EQ((std::vector<Bytes>{data, fin}), collector.frames);
}

// The layer above takes nothing for a while (a slow local reader): the
// frames fill the receive cache and the raw buffer, the rest waits in the
// socket behind them, and the relay has closed (its agent killed). Every
// frame the relay sent reached the channel before its close: once the layer
// takes again, each comes out, whole and in order, then the end; none of
// those the raw buffer held when the close was read is dropped.
TEST_F(TcpChannelTest, FramesHeldBehindAFullCacheAtThePeersCloseComeOutBeforeTheEnd) {
    constexpr uint32_t kFrames = 40;
    const size_t size = 1000;
    ASSERT_TRUE(relay.open());
    Bytes stream;
    for (uint32_t i = 0; i < kFrames; ++i) {
        const Bytes f = numberedFrame(i, size);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    relay.write(stream);
    ASSERT_EQ(0, shutdown(relay.relayFd, SHUT_WR));
    collector.holding = true;
    attach(4 * static_cast<int>(size), kBufferBytes, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    collector.holding = false;
    ASSERT_TRUE(waitFor(
        [&] {
            collector.takeWaiting();
            channel->heartbeat(0);
            return collector.failedRecvs.load() >= 1;
        },
        kWaitMs))
        << collector.frameCount() << " frames came, no end";
    expectNumberedFrames(collector, kFrames, size);
}

// A relay that stops reading leaves bytes in the send FIFO; once it reads
// again they leave by themselves (the socket's room), in order.
TEST_F(TcpChannelTest, QueuedBytesLeaveWhenTheSocketHasRoom) {
    const uint64_t total = 600 * 1024;
    start(kBufferBytes, 1 << 20, true);
    ASSERT_EQ(total, queueStream(11, total, 8000));
    ASSERT_LT(channel->getWritableSize(), (1 << 20) - 64 * 1024) << "the socket took everything at once";
    Bytes got;
    expectDelivered(got, 11, total);
    EXPECT_EQ(1 << 20, channel->getWritableSize());
}

// Counts the writable callbacks and the room the channel had at each.
struct RoomWatch {
    CP2PChannel* channel = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> leastRoom{1 << 30};
    void hit() {
        ++calls;
        const int room = channel->getWritableSize();
        if (room < leastRoom.load()) leastRoom = room;
    }
};

// A sender that met a full FIFO (a refused send, or a look at little room)
// is told once, when the queue has fallen below a quarter of the FIFO; a
// FIFO that never filled tells nobody.
TEST_F(TcpChannelTest, SenderThatMetAFullFifoIsToldOnceBelowAQuarter) {
    const int fifo = 256 * 1024;
    start(kBufferBytes, fifo, true);
    RoomWatch told;
    told.channel = channel.get();
    channel->setWritable(ChannelWritable::fromMember<&RoomWatch::hit>(&told));
    const uint64_t queued = queueStream(13, 4u << 20, 8000);
    ASSERT_LT(queued, 4u << 20) << "the FIFO never filled";
    ASSERT_LT(channel->getWritableSize(), fifo / 4);
    Bytes got;
    expectDelivered(got, 13, queued);
    ASSERT_TRUE(waitFor([&] { return told.calls.load() > 0; }, kWaitMs));
    EXPECT_EQ(1, told.calls.load());
    EXPECT_GT(told.leastRoom.load(), fifo - fifo / 4);
    // Room was plenty all along: nobody is told.
    told.calls = 0;
    ASSERT_EQ(1000u, queueStream(14, 1000, 1000));
    EXPECT_GT(channel->getWritableSize(), fifo / 4);
    Bytes small;
    expectDelivered(small, 14, 1000);
    EXPECT_EQ(0, told.calls.load());
}

TEST_F(TcpChannelTest, RefusedSendStillFlushes) {
    const int fifo = 64 * 1024;
    start(kBufferBytes, fifo, true);
    uint64_t queued = queueStream(12, 1 << 20, 8000);
    ASSERT_LT(queued, 1u << 20);
    int freeBefore = channel->getWritableSize();
    Bytes got;
    // Drain the socket until the channel's side holds nothing unsent.
    ASSERT_TRUE(waitFor(
        [&] {
            relay.readAvailable(got);
            int unsent = -1;
            ioctl(relay.channelSocket->getFd(), SIOCOUTQ, &unsent);
            return unsent == 0;
        },
        kWaitMs));
    // The reactor writes the queue once the socket has room, so by now it
    // may have: then the send is taken whole. Otherwise the send is refused
    // and writes the queue itself.
    CPacket big = makePacket(12, queued, fifo);
    const int took = channel->send(big);
    if (took == 0) {
        EXPECT_GT(channel->getWritableSize(), freeBefore);
    } else {
        EXPECT_EQ(fifo, took);
    }
    expectDelivered(got, 12, queued + static_cast<uint64_t>(took));
}

TEST_F(TcpChannelTest, WritevOutsideConnectedSendsNothing) {
    ASSERT_TRUE(relay.open());
    channel.reset(new CTcpChannel(kBufferBytes, kBufferBytes, ChannelReadable(), nullptr, relay.channelSocket,
                                  "pid@serial", linkThroughTcpRelay, "pid"));
    CPacket packets[2] = {makePacket(1, 0, 100), makePacket(1, 100, 100)};
    int sent = -1;
    EXPECT_EQ(0, channel->writev(packets, 2, &sent));
    EXPECT_EQ(0, sent);
    channel->setState(ptcpChannelStateDisconnect);
    EXPECT_EQ(0, channel->writev(packets, 2, &sent));
    EXPECT_EQ(0, sent);
    Bytes got;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0u, relay.readAvailable(got));
}

// Both directions counted: the frames cut in and the bytes written out.
TEST_F(TcpChannelTest, FiguresCountBothDirections) {
    SteppedLinkClock clock(1000000);
    liveTimeOnLinkClock = true;  // however long a loaded machine takes to get here
    start();
    CPacket packets[3] = {makePacket(2, 0, 3000), makePacket(2, 3000, 3000), makePacket(2, 6000, 3000)};
    int sent = 0;
    EXPECT_EQ(9000, channel->writev(packets, 3, &sent));
    EXPECT_EQ(3, sent);
    Bytes f = frame(0, 4096 - 12, 4096);
    for (int i = 0; i < 3; ++i) relay.write(f);
    ASSERT_TRUE(waitFor([&] { return collector.frameCount() == 3; }, kWaitMs));
    ChannelPerf perf;
    perf.rtt = 77;  // not the TCP channel's: kept
    channel->getPerformance(perf);
    EXPECT_EQ(12u, perf.recvKBytes);
    EXPECT_EQ(8u, perf.sendKBytes);  // 9000 >> 10
    EXPECT_EQ(0, perf.avgRecvRate);  // first second
    EXPECT_EQ(2u, perf.transport);
    EXPECT_EQ(77, perf.rtt);
    // The averages over the channel's life, on the clock it keeps.
    SteppedLinkClock::now() += 2000;
    channel->getPerformance(perf);
    EXPECT_EQ(2u, perf.liveSeconds);
    EXPECT_EQ(12 * 8 / 2, perf.avgRecvRate);
    EXPECT_EQ(8 * 8 / 2, perf.avgSendRate);
    // The collector counts a frame before it pops it from the channel.
    CReportStat report;
    EXPECT_TRUE(waitFor(
        [&] {
            channel->getChannelStat(report);
            return report.leftCvdBuf == static_cast<uint32_t>(kBufferBytes);
        },
        kWaitMs));
    EXPECT_EQ(2u, report.transType);
    EXPECT_EQ(static_cast<uint32_t>(kBufferBytes), report.leftSndBuf);
    EXPECT_EQ(static_cast<uint32_t>(kBufferBytes), report.leftCvdBuf);
    ChannelTrace trace;
    channel->getTraceInfo(trace);
    EXPECT_EQ(kBufferBytes, trace.sendBufSize);
    EXPECT_EQ(kBufferBytes, trace.freeSendBytes);
}

TEST_F(TcpChannelTest, SilenceDisconnectsAfterTheLimit) {
    start();
    uint64_t last = channel->getLastRecvTime();
    channel->longTimeTaskDeal(last + channelSilenceTimeoutMs.load());
    EXPECT_EQ(ptcpChannelStateConnSuccess, channel->getState());
    channel->longTimeTaskDeal(last + channelSilenceTimeoutMs.load() + 1);
    EXPECT_EQ(ptcpChannelStateDisconnect, channel->getState());
}

}  // namespace
