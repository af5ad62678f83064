// The classic, rendezvous and P2P-extension handshakes: pairs of library
// sockets on 127.0.0.1 connect by every kind and move data; the wire peer
// (its own encoder) plays the other side to check what the library answers,
// what it refuses and what it ignores; deadlines run on the injected clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NoltFakeClock.h"
#include "NoltHandshakeWire.h"
#include "NoltLibraryFixture.h"
#include "NoltLogCollector.h"
#include "RawUdpPeer.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_engine.h"
#include "core/nolt_iopool.h"
#include "core/nolt_profile.h"
#include "core/nolt_syn_cookie.h"

namespace {

using namespace noltpeer;
using nolttest::ConnRef;
using nolttest::eventually;
using nolttest::RaisedEvents;

// The build's profile is asked at run time; it decides which option results, log texts and default
// time-outs the tests below expect.
bool isPellix() { return nolt_profile()->is_pellix_build; }

using nolttest::setInt;
using nolttest::setLinkIds;

// Reads the MSS the transfer side works with, which negotiation can make differ from the option's
// value in c->mss. The reference keeps the connection while it is read; -1, which no case expects,
// means fd no longer names one.
int transferMss(int fd) {
    ConnRef c(fd);
    return c ? static_cast<int>(c->bufmgnt->sk.mss) : -1;
}

// The header version the connection settled on, 1 or 2 in these tests, or -1 when fd names no
// connection.
int versionOf(int fd) {
    ConnRef c(fd);
    return c ? c->hdr_version : -1;
}

// ---- the SYN cookie ----

sockaddr_in v4(const char *ip, uint16_t port) { return nolttest::loopbackAddr(port, ip); }

// With the secret cleared, the cookie depends only on the address, its length and the ISN, so it
// can be compared with fixed values. With the library started, only relations between cookies can
// be checked.
TEST(HandshakeCookie, VectorsWithAnEmptySecretAndAFreshSecretPerStart) {
    nolt_syn_cookie_clear_secret();
    // The two addresses differ in the port alone, so the first two vectors show that the port
    // enters the cookie; the first and third differ in the ISN alone.
    sockaddr_in a = v4("127.0.0.1", 40000), b = v4("127.0.0.1", 40001);
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(40000);
    six.sin6_addr = in6addr_loopback;
    auto cookie = [](const void *addr, int len, uint32_t isn) {
        return nolt_compute_syn_cookie(static_cast<const sockaddr *>(addr), len, isn);
    };
    struct Vector {
        const void *addr;
        int len;
        uint32_t isn, cookie;
    } vectors[] = {
        {&a, sizeof(a), 1073741823u, 0x0BBAE341u},
        {&b, sizeof(b), 1073741823u, 0x899C7D9Fu},
        {&a, sizeof(a), 2147483647u, 0x5818898Fu},
        {&six, sizeof(six), 1073741823u, 0x3A792A56u},
    };
    for (const Vector &v : vectors) EXPECT_EQ(cookie(v.addr, v.len, v.isn), v.cookie) << std::hex << v.cookie;

    // Starting the library must replace the cleared secret: the same input as the first vector
    // then no longer gives 0x0BBAE341.
    nolt_init_config_t config{};
    config.thread_count = 1;
    ASSERT_EQ(nolt_initialization(&config), 0);
    uint32_t first = cookie(&a, sizeof(a), 1073741823u);
    EXPECT_NE(first, 0x0BBAE341u);
    // Within one run the same input must give the same cookie, or a second request could not be
    // checked against the cookie handed out for the first.
    EXPECT_EQ(cookie(&a, sizeof(a), 1073741823u), first);
    EXPECT_NE(cookie(&b, sizeof(b), 1073741823u), first);
    EXPECT_EQ(nolt_deinitialization(), 0);
    // Stopping and starting again must bring a new secret, so a cookie from the earlier run is
    // worth nothing in this one.
    ASSERT_EQ(nolt_initialization(&config), 0);
    EXPECT_NE(cookie(&a, sizeof(a), 1073741823u), first);
    EXPECT_EQ(nolt_deinitialization(), 0);
}

// ---- options 3, 5, 9, 10, 11 and 16 ----

struct HandshakeOptions : nolttest::LibraryFixture {};

// The options are set on a fresh socket, read back from the connection, then tried again while a
// connect is under way.
TEST_F(HandshakeOptions, TakenBeforeConnectOnlyAndWithinTheirRanges) {
    start(1);
    nolttest::LogCollector logs;
    sockaddr_in local{};
    int fd = bound(&local);
    // Values of the wrong size: 2 bytes for option 5 and 4 bytes for option 9. Both are refused
    // with -1003, and the later look at the connection shows that they changed nothing.
    short tiny = 1;
    uint32_t one = 1;
    struct Case {
        int option, value, expect;
    } before[] = {
        {5, 91, -1}, {5, 92, 0}, {5, 2000, 0}, {3, 1, 0}, {3, 0, 0}, {10, 0, 0}, {11, 0, 0}, {16, 0, isPellix() ? -1002 : -1003},
        {16, 7, isPellix() ? -1002 : 0}, {6, 1, -1002},
    };
    // The rows run in order on one socket, so the last accepted value of each option stays. Option
    // 5 ends at 2000 after the refused 91, and option 3 goes to 1 and back to 0, which leaves the
    // connect below a classic one.
    for (const Case &c : before) EXPECT_EQ(setInt(fd, c.option, c.value), c.expect) << c.option << "=" << c.value;
    EXPECT_EQ(nolt_setsockopt(fd, 0, 5, &tiny, sizeof(tiny)), -1003);
    EXPECT_EQ(nolt_setsockopt(fd, 0, 9, &one, sizeof(one)), -1003);
    EXPECT_EQ(setLinkIds(fd, 7, 9), 0);
    {
        // Looks at the stored values, since a return of 0 alone would not show that 2000 was cut
        // or that option 11 cleared its mode bit. The braces give the reference back before the
        // connect.
        ConnRef c(fd);
        EXPECT_EQ(c->mss, 1452);  // 2000 is cut
        EXPECT_EQ(c->srcid, 7u);
        EXPECT_EQ(c->dstid, 9u);
        EXPECT_EQ(c->handshake_padding, 0);
        EXPECT_EQ(c->mode.load() & NOLT_MODE_MSS_NEGO, 0u);
        EXPECT_EQ(c->connect_timeout_s, isPellix() ? 0 : 7);
    }
    // The older revision's texts, and no line for an accepted MSS.
    EXPECT_TRUE(logs.has(NOLT_LOG_WARN, isPellix() ? " invalid param 91\n" : "nolt_set_mss invalid param 91"));
    // Comparing with the negated profile checks both builds at once: the line must be there in one
    // and must be absent in the other.
    EXPECT_EQ(logs.has(NOLT_LOG_INFO, "nolt_set_mss value=2000, effective=1452"), !isPellix());
    EXPECT_TRUE(logs.has(NOLT_LOG_WARN, "connection link srcid:7, dstid:9"));

    // This peer answers nothing, so the connection stays connecting while the late options are
    // tried.
    RawUdpPeer peer;
    sockaddr_in to = peer.address();
    ASSERT_EQ(nolt_connect(fd, reinterpret_cast<sockaddr *>(&to), 16), 0);
    struct Late {
        int option, expect;
    } after[] = {{5, -1}, {3, -(2001 + NOLT_STATUS_CONNECTING)}, {10, -1}, {11, -1}, {16, isPellix() ? -1002 : 0}};
    // 1300 is within option 5's range, so its refusal here comes from the moment, not from the
    // value.
    for (const Late &c : after) EXPECT_EQ(setInt(fd, c.option, 1300), c.expect) << c.option;
    EXPECT_EQ(setLinkIds(fd, 1, 2), -1);
    EXPECT_TRUE(logs.has(NOLT_LOG_WARN, isPellix() ? " connection set mss should be before connect or listen\n"
                                                   : "nolt_set_mss should be before connect or listen"));
    EXPECT_TRUE(logs.has(NOLT_LOG_WARN, "connection set link ID should be before connect or listen."));
    EXPECT_TRUE(logs.has(NOLT_LOG_WARN, "connection set mss negotiate should be before connect or listen."));
}

// ---- two library sockets, every kind ----

enum class Kind { Classic, Rendezvous, P2pMirrored, P2pEqual };

// One kind of handshake and the MSS each side must end with. With negotiation both take the
// smaller of 1316 and 1000, so 1000. Without it a classic pair runs at the client's 1316 on both
// sides, while the other kinds leave each side its own value.
struct PairCase {
    const char *name;
    Kind kind;
    bool nego;
    int clientMss, serverMss;  // what each side's transfer manager uses
};

struct HandshakePairs : nolttest::LibraryFixture {
    // Connects a client (MSS 1316) and a server side (MSS 1000) by `kind`;
    // the two connected noltfds.
    std::pair<int, int> connectPair(Kind kind, bool nego) {
        // Both sockets are bound before either connects, because the crossing kinds need each
        // other's address in advance.
        sockaddr_in ca{}, sa{};
        int client = bound(&ca), server = bound(&sa);
        // Must come before listen or connect, after which option 5 is refused. The client keeps
        // its default.
        EXPECT_EQ(setInt(server, 5, 1000), 0);
        // Negotiation is on unless option 11 turns it off, so the negotiating cases set nothing.
        if (!nego) {
            EXPECT_EQ(setInt(client, 11, 0), 0);
            EXPECT_EQ(setInt(server, 11, 0), 0);
        }
        if (kind == Kind::Classic) {
            EXPECT_EQ(nolt_listen(server, 16), 0);
            EXPECT_EQ(nolt_connect(client, reinterpret_cast<sockaddr *>(&sa), 16), 0);
            // The pair's second member is the accepted connection, not the listening socket: it is
            // the one that has a version and an MSS to compare and that carries the data.
            int accepted = acceptOne(server);
            EXPECT_GE(accepted, 0);
            return {client, accepted};
        }
        // Every kind but the classic one needs option 3 on both sides; the P2P kinds add link ids
        // to it.
        for (int fd : {client, server}) EXPECT_EQ(setInt(fd, 3, 1), 0);
        // Each side's srcid has to be the other's dstid: the client's (0xA1, 0xB2) meets the
        // server's (0xB2, 0xA1). Equal ids, 0x77 on both sides, meet that rule as well.
        if (kind == Kind::P2pMirrored) {
            EXPECT_EQ(setLinkIds(client, 0xA1, 0xB2), 0);
            EXPECT_EQ(setLinkIds(server, 0xB2, 0xA1), 0);
        } else if (kind == Kind::P2pEqual) {
            EXPECT_EQ(setLinkIds(client, 0x77, 0x77), 0);
            EXPECT_EQ(setLinkIds(server, 0x77, 0x77), 0);
        }
        // Both open at once: their openings cross.
        EXPECT_EQ(nolt_connect(client, reinterpret_cast<sockaddr *>(&sa), 16), 0);
        EXPECT_EQ(nolt_connect(server, reinterpret_cast<sockaddr *>(&ca), 16), 0);
        return {client, server};
    }
};

TEST_F(HandshakePairs, EveryKindConnectsBothSidesInVersionTwoAndMovesDataBothWays) {
    const PairCase cases[] = {
        {"classic", Kind::Classic, true, 1000, 1000},
        {"classic, no negotiation", Kind::Classic, false, 1316, 1316},
        {"rendezvous", Kind::Rendezvous, true, 1000, 1000},
        {"rendezvous, no negotiation", Kind::Rendezvous, false, 1316, 1000},
        {"P2P extension (A,B)/(B,A)", Kind::P2pMirrored, true, 1000, 1000},
        {"P2P extension, no negotiation", Kind::P2pMirrored, false, 1316, 1000},
        {"P2P extension, equal ids", Kind::P2pEqual, true, 1000, 1000},
    };
    start(2);
    for (const PairCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto [a, b] = connectPair(c.kind, c.nego);
        // The version and the MSS are settled by the handshake, so both sides must be connected
        // before they are read.
        ASSERT_TRUE(eventually([&] {
            return nolt_getsockstatus(a) == NOLT_STATUS_CONNECTED && nolt_getsockstatus(b) == NOLT_STATUS_CONNECTED;
        })) << nolt_getsockstatus(a) << " " << nolt_getsockstatus(b);
        EXPECT_EQ(versionOf(a), 2);
        EXPECT_EQ(versionOf(b), 2);
        EXPECT_EQ(transferMss(a), c.clientMss);
        EXPECT_EQ(transferMss(b), c.serverMss);
        // The event is waited for by itself, because the state can be seen as connected before OUT
        // has been raised.
        EXPECT_TRUE(eventually([&] { return (RaisedEvents::of(a) & NOLT_EPOLL_OUT) != 0; }));
        EXPECT_TRUE(eventually([&] { return (RaisedEvents::of(b) & NOLT_EPOLL_OUT) != 0; }));
        EXPECT_TRUE(nolttest::transferBothWays(a, b, 1u << 20));
        // Each case closes its pair, so the next one starts with new sockets and no events or data
        // carry over.
        nolt_close(a);
        nolt_close(b);
    }
}

// ---- the wire peer against a listener ----

struct ServerWire : nolttest::ListenerFixture {
    void listen(int backlog = 16) { ListenerFixture::listen(backlog); }
    // A valid first request (type 1). The tests spoil one field at a time, so a refusal can be put
    // down to that field.
    static HandshakeBody request(int32_t isn, int32_t noltfd) {
        HandshakeBody hs;
        hs.isn = isn;
        hs.noltfd = noltfd;
        hs.mss = 1316;
        hs.flowWindow = 8192;
        hs.reqType = 1;
        return hs;
    }
    // Sends a datagram and returns the answer (empty when none came in `ms`).
    // An answer that must come is waited for as long as a hang takes: the
    // listener's thread may wait long for a CPU; short waits only show that
    // none comes.
    static Bytes ask(RawUdpPeer &peer, const Bytes &datagram, const sockaddr_in &to,
                     int ms = testsupport::kNoProgressMs) {
        // Sends once and never resends, so an empty result means that this one datagram drew no
        // answer in time.
        peer.sendTo(datagram, to);
        Bytes got;
        if (!peer.receive(got, ms)) got.clear();
        return got;
    }
    // The cookie the listener gives this peer for this request.
    uint32_t cookieFor(RawUdpPeer &peer, const HandshakeBody &hs) {
        // Goes out in version 1, as a client's first request may, and takes the cookie from body
        // word 7 of the answer.
        Bytes answer = ask(peer, control(1, 0, Handshake, 0, 1, handshakeBody(hs)), listenAddr);
        Decoded d = decode(answer);
        EXPECT_TRUE(d.ok);
        return bodyWord(d, 7);
    }
    // Keeps the ISN and the id of the first request, since the cookie was computed over that ISN
    // and would not fit another. Only the type turns to -1 and the cookie is filled in; version 2
    // and the capability record go along.
    Bytes second(const HandshakeBody &first, uint32_t cookie) {
        HandshakeBody hs = first;
        hs.reqType = -1;
        hs.cookie = static_cast<int32_t>(cookie);
        return control(2, 0, Handshake, 0, 2, handshakeBody(hs), extension({capabilityRecord(0)}));
    }
};

TEST_F(ServerWire, CookieAnswersFollowTheCapabilityBitAndStayWithinThreeTimesTheRequest) {
    listen();
    RawUdpPeer peer;
    HandshakeBody hs = request(0x40000001, 0x10000005);
    Bytes v1 = control(1, 0, Handshake, 0, 0x1234, handshakeBody(hs));
    // Byte 7 ends the second 32-bit header word, where the capability bit sits. With it cleared
    // the answer must stay in version 1.
    v1[7] &= static_cast<uint8_t>(~kV2Capable);  // an older client
    Bytes padded = control(1, 0, Handshake, 0, 0x1234, handshakeBody(hs));
    // Padding lets the answer grow. A request of 64 bytes allows at most 3 * 64 = 192, exactly the
    // length expected for it, while one of 1316 may be answered with a full 1316.
    padded.resize(1316, 0);
    struct Case {
        const char *what;
        Bytes request;
        int version;
        size_t length;
    } cases[] = {
        {"bit 1 clear", v1, 1, 192},
        {"64 bytes", control(1, 0, Handshake, 0, 0x1234, handshakeBody(hs)), 2, 192},
        {"padded to the MSS", padded, 2, 1316},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes answer = ask(peer, c.request, listenAddr);
        // The length is asserted first, because an empty answer could not be decoded into the
        // fields checked below.
        ASSERT_EQ(answer.size(), c.length);
        EXPECT_LE(answer.size(), 3 * c.request.size());
        Decoded d = decode(answer);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.version, c.version);
        // The capability record is left out of a cookie answer even in version 2; the final answer
        // is the one that carries it.
        EXPECT_TRUE(d.records.empty());
        // The answer is addressed to the id the request named, and repeats its header word 3 and
        // its ISN, by which a client can tell that it belongs to its request.
        EXPECT_EQ(d.w[0], 0x10000005u);
        EXPECT_EQ(d.w[3], 0x1234u);
        EXPECT_EQ(bodyWord(d, 2), 0x40000001u);
        EXPECT_EQ(static_cast<int32_t>(bodyWord(d, 5)), 1);
        // In a cookie answer body word 6 is still the client's own id, as no connection exists
        // yet; the final answer puts the new connection's id there.
        EXPECT_EQ(bodyWord(d, 6), 0x10000005u);
    }
}

TEST_F(ServerWire, SecondRequestsNeedTheirOwnCookieAndRepeatsGetTheSameAnswer) {
    listen();
    RawUdpPeer peer, otherPort;
    HandshakeBody hs = request(0x40000002, 0x10000006);
    uint32_t cookie = cookieFor(peer, hs);
    // Refused: a wrong cookie, the right cookie from another port.
    EXPECT_TRUE(ask(peer, second(hs, cookie + 1), listenAddr, 300).empty());
    EXPECT_TRUE(ask(otherPort, second(hs, cookie), listenAddr, 300).empty());
    EXPECT_EQ(nolt_accept(listener, nullptr, nullptr), -2013);
    // Accepted once, answered twice alike.
    Bytes first = ask(peer, second(hs, cookie), listenAddr);
    // A client whose final answer was lost sends its second request again. It must get the same
    // bytes, with the same connection id, and not open a second connection; the accept after the
    // first one finds the queue empty (-2013).
    Bytes repeat = ask(peer, second(hs, cookie), listenAddr);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, repeat);
    Decoded d = decode(first);
    EXPECT_EQ(d.version, 2);
    ASSERT_EQ(d.records.size(), 1u);
    EXPECT_EQ(d.records[0].type, 1);
    EXPECT_EQ(static_cast<int32_t>(bodyWord(d, 5)), -1);
    // 64 bytes of header and body plus 20 of extension.
    EXPECT_EQ(first.size(), 84u);  // unpadded
    int accepted = acceptOne(listener);
    // The id in the answer is the accepted socket's own number, so the client addresses its
    // packets to that connection and not to the listener.
    EXPECT_EQ(static_cast<uint32_t>(accepted), bodyWord(d, 6));
    EXPECT_EQ(nolt_accept(listener, nullptr, nullptr), -2013);
    EXPECT_EQ(versionOf(accepted), 2);
}

TEST_F(ServerWire, BodiesWithAnImpossibleMssOrNoWindowAreRefused) {
    listen();
    RawUdpPeer peer;
    // 91 lies just below 92, the lowest MSS option 5 takes; 60000 lies above any usable one. The
    // window is valid in the MSS rows and the MSS in the window row.
    struct Case {
        const char *what;
        int32_t mss, window;
    } cases[] = {{"MSS 0", 0, 8192}, {"MSS 60000", 60000, 8192}, {"MSS 91", 91, 8192}, {"window 0", 1316, 0}};
    for (const Case &c : cases) {
        HandshakeBody hs = request(0x40000003, 0x10000007);
        hs.mss = c.mss;
        hs.flowWindow = c.window;
        // The refusal comes at the first request already: not even a cookie is given out.
        EXPECT_TRUE(ask(peer, control(1, 0, Handshake, 0, 1, handshakeBody(hs)), listenAddr, 300).empty()) << c.what;
    }
}

TEST_F(ServerWire, AFullAcceptQueueLeavesNewHandshakesUnansweredButRepeatsAnswered) {
    listen(1);
    RawUdpPeer a, b;
    HandshakeBody ha = request(0x40000004, 0x10000008), hb = request(0x40000005, 0x10000009);
    // Both cookies are fetched while the queue is empty, so only the full queue can be the reason
    // why b goes unanswered later.
    uint32_t ca = cookieFor(a, ha), cb = cookieFor(b, hb);
    Bytes answerA = ask(a, second(ha, ca), listenAddr);
    ASSERT_FALSE(answerA.empty());
    // With a backlog of 1 the connection of a fills the queue. Silence leaves b free to try again
    // with the same cookie, as it does below.
    EXPECT_TRUE(ask(b, second(hb, cb), listenAddr, 300).empty());
    // A repeat opens nothing new, so the full queue must not stop it from being answered.
    EXPECT_EQ(ask(a, second(ha, ca), listenAddr), answerA);
    // Accepting frees the one place, and the very request refused before now succeeds.
    ASSERT_GE(acceptOne(listener), 0);
    EXPECT_FALSE(ask(b, second(hb, cb), listenAddr).empty());
}

TEST_F(ServerWire, TheAnsweredHandshakeMapHoldsAtMost4096RecordsAndMakesRoomFromExpiredOnes) {
    // In place before the records are made, so that all of them are stamped with 1 s on this
    // clock.
    nolttest::FakeClock clock(1000000);
    listen();
    ConnRef l(listener);
    nolt_engine_t *engine = l->engine;
    // The map belongs to the engine's receive thread; the listener gets no traffic here.
    for (uint32_t i = 0; i < 4096; ++i) nolt_engine_record_conn(engine, 0x10000000 + i, 0x20000000 + i, i, 1);
    EXPECT_FALSE(nolt_engine_hsmap_room(engine, 4096));
    // At an age of 59 s the records still count and there is no room; 2 s later, at 61 s, they
    // have expired. The limit therefore lies between the two.
    clock.advance(59000000);
    EXPECT_FALSE(nolt_engine_hsmap_room(engine, 4096));
    clock.advance(2000000);
    EXPECT_TRUE(nolt_engine_hsmap_room(engine, 4096));
    nolt_hs_record_t record;
    // Asking for room is what removed the expired records: the first one, made with i = 0, is no
    // longer found.
    EXPECT_EQ(nolt_engine_hsmap_find(engine, 0x10000000, 0, &record), 0);
}

// ---- the wire peer as the server of a library client ----

struct ClientWire : nolttest::LibraryFixture {
    RawUdpPeer server{"127.0.0.1"};
    // Differs from the server by its IP address, so its packets test that the client checks where
    // an answer comes from.
    RawUdpPeer forger{"127.0.0.2"};
    sockaddr_in clientAddr{};
    // Also learns the client's address from the datagram, so it has to succeed once before
    // anything can be sent to clientAddr. When nothing comes in time the result is not ok and raw
    // is empty, which the callers' loops rely on.
    Decoded next(Bytes *raw = nullptr, int ms = testsupport::kNoProgressMs) {
        Bytes got;
        sockaddr_in from{};
        Decoded d;
        if (server.receive(got, ms, &from)) {
            clientAddr = from;
            d = decode(got);
        }
        if (raw != nullptr) *raw = got;
        return d;
    }
    // The arguments run version, destination id, ISN, request type, cookie, id in the body and
    // header word 3, then a flag that these tests set for final answers in version 2 only.
    static constexpr auto answer = nolttest::handshakeAnswer;
};

TEST_F(ClientWire, PadsTheFirstRequestIgnoresForgedAnswersAndCompletes) {
    start(1);
    int fd = nolt_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = server.address();
    ASSERT_EQ(nolt_connect(fd, reinterpret_cast<sockaddr *>(&to), 16), 0);
    Bytes raw;
    Decoded first = next(&raw);
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(raw.size(), 1316u);
    // The client does not know an id of the other side yet, so the first request is addressed to
    // 0.
    EXPECT_EQ(first.w[0], 0u);
    EXPECT_EQ(static_cast<int32_t>(bodyWord(first, 5)), 1);
    const int32_t isn = static_cast<int32_t>(bodyWord(first, 2));
    const uint32_t id = bodyWord(first, 6);
    EXPECT_GE(isn, 0x3FFFFFFF);
    // The client's id is its socket number; every answer below has to be addressed to it.
    EXPECT_EQ(id, static_cast<uint32_t>(fd));
    // A resend: the same request, padded again.
    Decoded resend = next(&raw);
    EXPECT_EQ(raw.size(), 1316u);
    // The ISN must survive a resend, since a cookie given for the earlier request would not fit a
    // new one.
    EXPECT_EQ(bodyWord(resend, 2), bodyWord(first, 2));
    // Forged cookie answers: from another address, with another ISN.
    forger.sendTo(answer(2, id, isn, 1, 0xC00C1E, id, first.w[3], false), clientAddr);
    server.sendTo(answer(2, id, isn + 1, 1, 0xC00C1E, id, first.w[3], false), clientAddr);
    Decoded still = next(&raw);
    // Had a forged answer been taken, the client would have moved on to its second request, type
    // -1.
    EXPECT_EQ(static_cast<int32_t>(bodyWord(still, 5)), 1);
    EXPECT_EQ(raw.size(), 1316u);
    // The real one: the second request, version 2 with the capability, unpadded.
    server.sendTo(answer(2, id, isn, 1, 0xC00C1E, id, still.w[3], false), clientAddr);
    Decoded secondReq;
    // First requests sent before the answer arrived may still wait in the server's socket, so
    // datagrams are skipped until one of type -1 turns up.
    ASSERT_TRUE(eventually([&] {
        secondReq = next(&raw, 100);
        return secondReq.ok && static_cast<int32_t>(bodyWord(secondReq, 5)) == -1;
    }));
    // Once it has a cookie to show, the client no longer pads: 64 bytes plus the 20 of the
    // extension.
    EXPECT_EQ(raw.size(), 84u);
    EXPECT_EQ(secondReq.version, 2);
    ASSERT_EQ(secondReq.records.size(), 1u);
    EXPECT_EQ(secondReq.records[0].type, 1);
    EXPECT_EQ(bodyWord(secondReq, 7), 0xC00C1Eu);
    // Forged final answers are ignored; the real one completes.
    forger.sendTo(answer(2, id, isn, -1, 0xC00C1E, 0x10000077, 0, true), clientAddr);
    server.sendTo(answer(2, id, isn - 1, -1, 0xC00C1E, 0x10000077, 0, true), clientAddr);
    // Forged answers leave nothing here to wait for, so the client gets 100 ms in which a wrong
    // completion would show in the state.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_CONNECTING);
    server.sendTo(answer(2, id, isn, -1, 0xC00C1E, 0x10000077, 0, true), clientAddr);
    ASSERT_TRUE(eventually([&] { return nolt_getsockstatus(fd) == NOLT_STATUS_CONNECTED; }));
    ConnRef c(fd);
    // The peer's id comes from the body of the accepted answer, and from then on differs from the
    // client's own.
    EXPECT_EQ(c->peer_id, 0x10000077u);
    EXPECT_EQ(c->hdr_version, 2);
    // Equality, not a bit test: the ignored answers must not have raised ERR beside OUT.
    EXPECT_TRUE(eventually([&] { return RaisedEvents::of(fd) == NOLT_EPOLL_OUT; })) << RaisedEvents::of(fd);
}

TEST_F(ClientWire, AnOlderServerKeepsTheConnectionInVersionOne) {
    start(1);
    int fd = nolt_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = server.address();
    ASSERT_EQ(nolt_connect(fd, reinterpret_cast<sockaddr *>(&to), 16), 0);
    Decoded first = next();
    ASSERT_TRUE(first.ok);
    const int32_t isn = static_cast<int32_t>(bodyWord(first, 2));
    const uint32_t id = bodyWord(first, 6);
    // The client offered version 2, but an answer in version 1 settles the connection on 1.
    server.sendTo(answer(1, id, isn, 1, 0x5EED, id, first.w[3], false), clientAddr);
    Bytes raw;
    Decoded secondReq;
    ASSERT_TRUE(eventually([&] {
        secondReq = next(&raw, 100);
        return secondReq.ok && static_cast<int32_t>(bodyWord(secondReq, 5)) == -1;
    }));
    EXPECT_EQ(secondReq.version, 1);
    // Without version 2 there is no capability extension, so the 20 bytes are missing from the 84.
    EXPECT_EQ(raw.size(), 64u);
    server.sendTo(answer(1, id, isn, -1, 0x5EED, 0x10000078, 0, false), clientAddr);
    ASSERT_TRUE(eventually([&] { return nolt_getsockstatus(fd) == NOLT_STATUS_CONNECTED; }));
    EXPECT_EQ(versionOf(fd), 1);
}

TEST_F(ClientWire, RendezvousPacketsCountOnlyFromThePeerAndP2PIdsMustMirror) {
    start(1);
    nolttest::LogCollector logs;
    sockaddr_in local{};
    // Bound explicitly, so that the packets below can be sent to a known local address.
    int fd = bound(&local);
    ASSERT_EQ(setInt(fd, 3, 1), 0);
    ASSERT_EQ(setLinkIds(fd, 0x11, 0x22), 0);
    sockaddr_in to = server.address();
    ASSERT_EQ(nolt_connect(fd, reinterpret_cast<sockaddr *>(&to), 16), 0);
    Decoded opening = next();
    ASSERT_TRUE(opening.ok);
    // The link ids turn the rendezvous opening into the P2P kind, which carries srcid in body word
    // 12 and dstid in word 13.
    EXPECT_EQ(opening.type, HandshakeP2p);
    EXPECT_EQ(bodyWord(opening, 12), 0x11u);
    EXPECT_EQ(bodyWord(opening, 13), 0x22u);
    // The ids are given from the sender's side: the client has (0x11, 0x22), so a proper peer
    // sends (0x22, 0x11).
    auto final = [](uint32_t srcid, uint32_t dstid) { return nolttest::p2pHandshake(-2, 0, 0x10000079, srcid, dstid); };
    forger.sendTo(final(0x22, 0x11), local);
    server.sendTo(final(0x11, 0x22), local);  // our own ids: routed to no connection
    server.sendTo(final(0x33, 0x11), local);  // routed to us, but its srcid is not our dstid
    // The last two are refused with their log lines; once both are there,
    // the forger's packet (sent first) has been handled as well.
    EXPECT_TRUE(eventually([&] {
        return logs.has(NOLT_LOG_WARN, "nolt_conn_on_handshake_p2p_ext pkt addr[127.0.0.2:");
    }));
    EXPECT_TRUE(eventually([&] {
        // The log writes the ids in decimal: 0x11 is 17 and 0x22 is 34.
        return logs.has(NOLT_LOG_ERROR, "nolt_conn_on_handshake_p2p_ext local session[cid:17, did:34]");
    }));
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_CONNECTING);
    // The same ids the forger used, now from the right address: the address alone made the
    // difference.
    server.sendTo(final(0x22, 0x11), local);
    ASSERT_TRUE(eventually([&] { return nolt_getsockstatus(fd) == NOLT_STATUS_CONNECTED; }));
    EXPECT_EQ(versionOf(fd), 2);
}

// ---- deadlines on the injected clock ----

struct HandshakeDeadlines : nolttest::LibraryFixture {};

TEST_F(HandshakeDeadlines, ClassicOptionAndRendezvousDeadlinesAndALateAnswer) {
    nolttest::FakeClock clock(1000000);
    start(1);
    RawUdpPeer peer;
    sockaddr_in to = peer.address();
    // Deadlines are in microseconds of the injected clock, counted from the connect.
    struct Case {
        const char *what;
        bool rendezvous;
        int timeoutOption;
        uint64_t deadline;
    } cases[] = {
        {"classic", false, 0, isPellix() ? 5000000u : 30000000u},
        {"rendezvous", true, 0, 180000000u},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Option 16 takes seconds: 7 replaces the 30 s default of this build.
    if (!isPellix()) all.push_back({"option 16", false, 7, 7000000u});
    for (const Case &c : all) {
        SCOPED_TRACE(c.what);
        int fd = nolt_socket(AF_INET, SOCK_DGRAM, 0);
        if (c.rendezvous) {
            ASSERT_EQ(setInt(fd, 3, 1), 0);
        }
        if (c.timeoutOption > 0) {
            ASSERT_EQ(setInt(fd, 16, c.timeoutOption), 0);
        }
        ASSERT_EQ(nolt_connect(fd, reinterpret_cast<sockaddr *>(&to), 16), 0);
        // Stops 0.1 s short of the deadline, then goes 0.1 s past it: for 30 s the looks are at
        // 29.9 s and 30.1 s. The short real sleep gives a timer that fires too early the chance to
        // show.
        clock.advance(c.deadline - 100000);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_CONNECTING);
        clock.advance(200000);
        EXPECT_TRUE(eventually([&] { return nolt_getsockstatus(fd) == NOLT_STATUS_HS_TIMEOUT; }));
        EXPECT_TRUE(eventually([&] { return RaisedEvents::of(fd) == NOLT_EPOLL_ERR; })) << RaisedEvents::of(fd);
        nolt_close(fd);
    }
    // A cookie answer after the deadline: closed (7) and ERR. The timer is
    // held off so that the answer, not the timer, finds the deadline passed.
    Bytes got;
    // Empties the peer's socket of the requests the earlier cases left there; otherwise the ISN
    // read below could belong to a closed connection.
    while (peer.receive(got, 20)) {
    }
    int fd = nolt_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(nolt_connect(fd, reinterpret_cast<sockaddr *>(&to), 16), 0);
    sockaddr_in from{};
    ASSERT_TRUE(peer.receive(got, 1000, &from));
    Decoded first = decode(got);
    {
        ConnRef c(fd);
        nolt_timer_del(c->engine->receiver->wheel, &c->timer);
    }
    // One second past the classic deadline of either build, 5 s or 30 s.
    clock.advance(isPellix() ? 6000000 : 31000000);
    HandshakeBody hs;
    // ISN, id and header word 3 all match the request, so lateness is the only thing that can
    // decide. The cookie may be any number, as a client only sends it back.
    hs.isn = static_cast<int32_t>(bodyWord(first, 2));
    hs.reqType = 1;
    hs.noltfd = fd;
    hs.cookie = 5;
    peer.sendTo(control(2, static_cast<uint32_t>(fd), Handshake, 0, first.w[3], handshakeBody(hs)), from);
    // The late answer leads to closed, not to the HS_TIMEOUT state that the timer sets in the
    // cases above; the user is told by ERR in both.
    EXPECT_TRUE(eventually([&] { return nolt_getsockstatus(fd) == NOLT_STATUS_CLOSED; }));
    EXPECT_TRUE(eventually([&] { return RaisedEvents::of(fd) == NOLT_EPOLL_ERR; })) << RaisedEvents::of(fd);
}

}  // namespace
