// The channel manager: which kind a path gets, ids, the registry entries,
// and the link description a channel gives the proxy layer.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "ChannelTestSupport.h"
#include "TouLogLines.h"
#include "P2PSDK/LinkRecords.h"
#include "PTCP/P2pChannelMng.h"
#include "Infra3/Time.h"
#include "PTCP/NoltChannel.h"
#include "PTCP/PtcpChannel.h"
#include "PTCP/TcpChannel.h"

using namespace ChannelTest;
using namespace Vornex::Tou;

namespace {

// Builds a channel over an end's path info and socket with the sizes and version these tests don't
// vary. needCache decides whether CP2pChannelMng::find() can return the channel later. The id
// takes an entry in the registry either way, so a caller must destroy it: other tests compare
// CP2pChannelMng::size() with absolute counts.
P2PChannelPtr makeChannel(PathEnd& end, bool needCache, int linkType = linkThroughP2P, int transType = 0,
                          const char* deviceKey = "pid@serial", const char* pid = "pid") {
    P2PChannelPtr channel;
    CP2pChannelMng::create(channel, 0, 65536, 65536, ChannelReadable(), &end.info, end.socket, deviceKey, linkType,
                           0, transType, pid, "", 0, needCache, 0);
    return channel;
}

TEST(ChannelManagerTest, KindFollowsLinkTypeFirstThenTransport) {
    // The TCP relay link wins over either transport. For the other links transport 1 selects nolt,
    // and the last row shows that an unlisted transport such as 7 falls back to ptcp.
    struct Case {
        int linkType, transType;
        ChannelKind kind;
    } cases[] = {
        {linkThroughTcpRelay, 0, channelKindTcp}, {linkThroughTcpRelay, 1, channelKindTcp},
        {linkThroughP2P, 1, channelKindNolt},     {linkThroughRelay, 1, channelKindNolt},
        {linkThroughP2P, 0, channelKindPtcp},     {linkThroughLocal, 0, channelKindPtcp},
        {linkThroughRelay, 7, channelKindPtcp},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.kind, chooseChannelKind(c.linkType, c.transType)) << c.linkType << "/" << c.transType;
    }
}

// Two ends of a path of the row's kind: UDP sockets on 127.0.0.1 pointing at
// each other, or the two ends of one TCP connection (a relay left out).
void bindPathPair(bool tcp, PathEnd& a, PathEnd& b) {
    if (!tcp) {
        bindPair(a, b);
        return;
    }
    // Port 0 lets the kernel pick a free port; the connect below relies on bind() having written
    // that port back into local.
    Socket listener(0);
    Address local("127.0.0.1", 0);
    ASSERT_EQ(0, listener.bind(local));
    ASSERT_EQ(0, listener.listen());
    b.socket = SocketPtr(new Socket(0));
    // Connecting before accepting works on one thread because the kernel completes the handshake
    // in the listener's backlog.
    ASSERT_EQ(0, b.socket->connect(Address("127.0.0.1", local.getPort()), 5000));
    Address peer;
    int fd = listener.accept(peer, 5000);
    ASSERT_GE(fd, 0);
    a.socket = SocketPtr(new Socket(fd, true));
    // This socket wraps a descriptor from accept() and never went through connect(), so its
    // connected state is set by hand.
    a.socket->setConnected(true);
    a.info.fd = fd;
    b.info.fd = b.socket->getFd();
}

// Each (link type, transport) pair gets its kind, and two channels of that
// kind built by the manager connect to each other.
TEST(ChannelManagerTest, EachKindIsBuiltAndConnects) {
    struct Row {
        int linkType, transType;
        const char* kind;
    } rows[] = {
        {linkThroughP2P, transTypePtcp, "ptcp"},
        {linkThroughP2P, transTypeNolt, "nolt"},
        {linkThroughRelay, transTypeNolt, "nolt"},
        {linkThroughTcpRelay, transTypePtcp, "tcp"},
        {linkThroughTcpRelay, transTypeNolt, "tcp"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.linkType) + "/" + std::to_string(row.transType));
        const bool tcp = std::string(row.kind) == "tcp";
        PathEnd a, b;
        bindPathPair(tcp, a, b);
        P2PChannelPtr ends[2];
        PathEnd* paths[2] = {&a, &b};
        for (int i = 0; i < 2; ++i) {
            // Both ends get the same device key, pid and types; only the path differs.
            CP2pChannelMng::create(ends[i], 0, 65536, 65536, ChannelReadable(), &paths[i]->info, paths[i]->socket,
                                   "pid@serial", row.linkType, 1400, row.transType, "pid", "1.0.0", 0, true, 0);
            ASSERT_TRUE(ends[i]);
        }
        // The three checks together demand exactly one matching class. For the row with the TCP
        // relay and the nolt transport, only the CTcpChannel cast may be non-null.
        EXPECT_EQ(tcp, dynamic_cast<CTcpChannel*>(ends[0].get()) != nullptr);
        EXPECT_EQ(std::string(row.kind) == "ptcp", dynamic_cast<CPtcpChannel*>(ends[0].get()) != nullptr);
        EXPECT_EQ(std::string(row.kind) == "nolt", dynamic_cast<CNoltChannel*>(ends[0].get()) != nullptr);
        // The listening end is started first, so it is already waiting when the other end begins
        // to connect.
        EXPECT_TRUE(ends[0]->listen());
        EXPECT_TRUE(ends[1]->connect());
        EXPECT_TRUE(waitFor(
            [&] {
                // Both ends are ticked in each round, since the wait ends only once the two of
                // them report success.
                for (P2PChannelPtr& end : ends) end->heartbeat(Vornex::Infra::monotonicMilliseconds());
                return ends[0]->getState() == ptcpChannelStateConnSuccess &&
                       ends[1]->getState() == ptcpChannelStateConnSuccess;
            },
            10000));
        for (P2PChannelPtr& end : ends) {
            // Destroying the id does not free the channel while ends[] still holds it, so its
            // receive timer is stopped explicitly first.
            end->stopRecvTimer();
            EXPECT_TRUE(CP2pChannelMng::destroy(end->getChannelId()));
        }
    }
}

TEST(ChannelManagerTest, IdsAreNonZeroAndDistinctAndFindTheirChannel) {
    PathEnd end = bindLoopback();
    std::vector<P2PChannelPtr> channels;
    std::set<uint32_t> ids;
    for (int i = 0; i < 300; ++i) {
        // The vector keeps all the channels alive together, so each new id has to differ from
        // those still in use.
        channels.push_back(makeChannel(end, true));
        ASSERT_TRUE(channels.back());
        uint32_t id = channels.back()->getChannelId();
        EXPECT_NE(0u, id);
        ids.insert(id);
        EXPECT_EQ(channels.back(), CP2pChannelMng::find(id));
    }
    // The set drops duplicates, so equal sizes (300 and 300) mean no id was handed out twice.
    EXPECT_EQ(channels.size(), ids.size());
    for (uint32_t id : ids) EXPECT_TRUE(CP2pChannelMng::destroy(id));
    // The registry is shared by the whole process, so zero here also depends on earlier tests
    // having destroyed their ids.
    EXPECT_EQ(0u, CP2pChannelMng::size());
}

// An uncached channel only reserves its id; destroying the id releases
// nothing the caller still holds.
TEST(ChannelManagerTest, UncachedChannelReservesItsIdOnly) {
    PathEnd end = bindLoopback();
    P2PChannelPtr channel = makeChannel(end, false);
    ASSERT_TRUE(channel);
    uint32_t id = channel->getChannelId();
    // The reserved id counts towards the size although find() gives null for it.
    EXPECT_EQ(1u, CP2pChannelMng::size());
    EXPECT_FALSE(CP2pChannelMng::find(id));
    EXPECT_TRUE(CP2pChannelMng::destroy(id));
    // The first destroy freed the reservation, so a second one finds no entry and reports false.
    EXPECT_FALSE(CP2pChannelMng::destroy(id));
    EXPECT_EQ(id, channel->getChannelId());
    EXPECT_EQ(0u, CP2pChannelMng::size());
}

TEST(ChannelManagerTest, RemoveChannelDropsItsEntryAndLeavesOthers) {
    PathEnd end = bindLoopback();
    P2PChannelPtr kept = makeChannel(end, true);
    P2PChannelPtr removed = makeChannel(end, true);
    P2PChannelPtr uncached = makeChannel(end, false);
    EXPECT_EQ(3u, CP2pChannelMng::size());

    CP2pChannelMng::removeChannel(uncached);  // registered under no id: nothing changes
    EXPECT_EQ(3u, CP2pChannelMng::size());
    CP2pChannelMng::removeChannel(removed);
    EXPECT_EQ(2u, CP2pChannelMng::size());
    EXPECT_FALSE(CP2pChannelMng::find(removed->getChannelId()));
    EXPECT_EQ(kept, CP2pChannelMng::find(kept->getChannelId()));
    EXPECT_FALSE(CP2pChannelMng::destroy(12345u));
    CP2pChannelMng::destroy(kept->getChannelId());
    // removeChannel() left this reservation in place, so it has to be released by id.
    CP2pChannelMng::destroy(uncached->getChannelId());
}

TEST(ChannelManagerTest, LinkDescriptionCarriesSerialPathAndPid) {
    struct Case {
        // The serial is what follows the '@'; a key without one is taken whole, even when a pid is
        // given as in the last row. Port 0x12345 does not fit 16 bits and is expected back as
        // 0x2345, which is 9029.
        const char* deviceKey;
        const char* pid;
        const char* remoteIp;
        int remotePort;
        const char* serial;
        const char* ipSeen;  // what the description holds afterwards
    } cases[] = {
        {"pid@ABC123", "pid", "10.1.2.3", 0x12345, "ABC123", "10.1.2.3"},
        {"ABC123", "", "10.1.2.3", 40000, "ABC123", "10.1.2.3"},
        {"ABC123", "pid", "", 40000, "ABC123", "left as it was"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deviceKey);
        PathEnd end = bindLoopback();
        strcpy(end.info.remote.ip, c.remoteIp);
        end.info.remote.port = c.remotePort;
        P2PChannelPtr channel = makeChannel(end, false, linkThroughP2P, 0, c.deviceKey, c.pid);
        ChannelLinkDesc desc;
        memset(&desc, 0, sizeof desc);
        // A marker written after the memset shows whether the field was touched: an empty remote
        // address must leave it alone, not clear it.
        strcpy(desc.remoteIp, "left as it was");
        channel->getLinkDesc(desc);
        EXPECT_STREQ(c.serial, desc.deviceSerial);
        EXPECT_STREQ(c.pid, desc.pid);
        EXPECT_STREQ(c.ipSeen, desc.remoteIp);
        EXPECT_EQ(static_cast<uint16_t>(c.remotePort & 0xffff), desc.remotePort);
        CP2pChannelMng::destroy(channel->getChannelId());
    }
}

TEST(ChannelManagerTest, LongTextsAreCutToTheirFields) {
    PathEnd end = bindLoopback();
    std::string key(300, 's');
    std::string pid(100, 'p');
    P2PChannelPtr channel = makeChannel(end, false, linkThroughP2P, 0, key.c_str(), "");
    P2PChannelPtr withPid = makeChannel(end, false, linkThroughP2P, 0, (pid + "@x").c_str(), pid.c_str());
    // A remote address field filled to its end without a terminator.
    memset(end.info.remote.ip, 'i', sizeof end.info.remote.ip);
    P2PChannelPtr unterminated = makeChannel(end, false, linkThroughP2P, 0, "ABC123", "");
    // Left uninitialised on purpose of the comparisons below: they read up to a terminator, which
    // getLinkDesc() itself has to write after the cut, at 127 characters for the serial and 63 for
    // the pid and address.
    ChannelLinkDesc desc;
    channel->getLinkDesc(desc);
    EXPECT_EQ(std::string(127, 's'), desc.deviceSerial);
    withPid->getLinkDesc(desc);
    EXPECT_EQ(std::string(63, 'p'), desc.pid);
    unterminated->getLinkDesc(desc);
    EXPECT_EQ(std::string(63, 'i'), desc.remoteIp);
    CP2pChannelMng::destroy(channel->getChannelId());
    CP2pChannelMng::destroy(withPid->getChannelId());
    CP2pChannelMng::destroy(unterminated->getChannelId());
}

}  // namespace

namespace {

// The random draws of the id generator, scripted. A first pair XORing to
// 0xff fills the top byte whatever the previous id was, so these draws give
// 0xff000001 twice (the second is drawn anew) and then 0xff000002.
int scriptedDraw() {
    static const int script[] = {0xff, 0, 0, 0, 0, 0,   // 0xff000001
                                 0xff, 0, 0, 0, 0, 0,   // 0xff000001 again
                                 0xff, 0, 0, 0, 1, 0};  // 0xff000002
    // The position lasts for the life of the process, so the 18 scripted draws play through once
    // and later calls get 7.
    static size_t next = 0;
    return next < sizeof script / sizeof script[0] ? script[next++] : 7;
}

TEST(ChannelManagerTest, RepeatedIdIsDrawnAgainAndLoggedOnce) {
    TouLogLines log;
    CP2pChannelMng::setIdRandomSource(&scriptedDraw);
    PathEnd end = bindLoopback();
    std::vector<uint32_t> ids;
    // The channel itself is dropped at once, as the registry holds no reference to an uncached
    // one. Its id stays reserved, which is what makes the second channel's first attempt collide.
    for (int i = 0; i < 2; ++i) ids.push_back(makeChannel(end, false)->getChannelId());
    // The scripted source is removed before the checks, so later tests don't draw from it.
    CP2pChannelMng::setIdRandomSource(nullptr);
    EXPECT_EQ((std::vector<uint32_t>{0xff000001u, 0xff000002u}), ids);
    // Three ids were drawn for two channels, so exactly one repeat is logged.
    EXPECT_EQ(1u, log.count("repeat key["));
    for (uint32_t id : ids) CP2pChannelMng::destroy(id);
}

}  // namespace
