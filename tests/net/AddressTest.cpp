/*
 * Checks the address class both as a value and as a view of the system's socket address: text and
 * port go in through the constructor, setIp and setPort, and are read back through the getters and
 * the raw structure. The IPv6 flag is process-wide and the log capture is one shared instance, so
 * a guard puts the flag back and the log is cleared before the calls whose messages are looked
 * for. The interface test builds its own network namespace and calls getLocalIP from inside it, so
 * its result does not depend on the host's interfaces.
 */
#include "Net/Address.h"

#include <gtest/gtest.h>

#include <cstring>

#include "LogCapture.h"
#include "NetnsHelper.h"

using Vornex::DAZEzaruz::Address;
using Vornex::DAZEzaruz::ipv4ToString;

namespace {

// Restores the process-wide IPv6 flag whatever a test does with it.
class Ipv6FlagGuard {
public:
    Ipv6FlagGuard() : m_saved(Address::isIpv6Enable()) {}
    // Runs even when a failed ASSERT returns early from the test body, so later tests in the
    // process still find the earlier flag.
    ~Ipv6FlagGuard() { Address::setIpv6Enable(m_saved ? 1 : 0); }

private:
    bool m_saved;
};

}  // namespace

TEST(Address, LiteralAndPortRoundTrip) {
    Address a("10.1.2.3", 5000);
    EXPECT_EQ(a.getFamily(), Address::kIPv4);
    // The size of sockaddr_in; the families other than IPv4 report 28, the size of sockaddr_in6.
    EXPECT_EQ(a.getLength(), 16);
    EXPECT_STREQ(a.getIp(), "10.1.2.3");
    EXPECT_EQ(a.getPort(), 5000);
    // The stored form is the system's: family, port in network order, bytes.
    const sockaddr_in *raw = reinterpret_cast<const sockaddr_in *>(a.getAddrPtr());
    EXPECT_EQ(raw->sin_family, AF_INET);
    EXPECT_EQ(raw->sin_port, htons(5000));
    EXPECT_EQ(raw->sin_addr.s_addr, htonl(0x0A010203));

    Address same("10.1.2.3", 5000);
    Address otherPort("10.1.2.3", 5001);
    Address otherIp("10.1.2.4", 5000);
    EXPECT_TRUE(a == same);
    EXPECT_FALSE(a == otherPort);
    EXPECT_FALSE(a == otherIp);

    Address copy(a);
    Address assigned;
    assigned = a;
    EXPECT_TRUE(copy == a);
    EXPECT_TRUE(assigned == a);
    EXPECT_STREQ(assigned.getIp(), "10.1.2.3");
}

TEST(Address, SetIpClearsPortAndKeepsValueOnFailure) {
    Address a("192.168.7.9", 4242);
    a.setIp("172.16.0.1");
    EXPECT_STREQ(a.getIp(), "172.16.0.1");
    EXPECT_EQ(a.getPort(), 0);
    // A successful setIp would reset this port to 0, so finding 80 afterwards proves that both
    // calls below left the whole address alone.
    a.setPort(80);

    // A null text and a refused IPv6 literal leave the address as it was.
    nettest::LogCapture &log = nettest::LogCapture::instance();
    log.clear();
    a.setIp(nullptr);
    a.setIp("fe80::1");
    EXPECT_STREQ(a.getIp(), "172.16.0.1");
    EXPECT_EQ(a.getPort(), 80);
    EXPECT_TRUE(log.has(1, "null ip addr\n"));
    EXPECT_TRUE(log.has(1, "setIp fail, ipv6 not enable\n"));
}

TEST(Address, TextClassification) {
    struct Case {
        const char *text;
        bool ipv4;
        bool ipv6;
    } cases[] = {
        {"10.1.2.3", true, false},    {"0.0.0.0", true, false},     {"255.255.255.255", true, false},
        {"256.1.1.1", false, false},  {"1.2.3", false, false},      {"1.2.3.4.5", false, false},
        {"10.1.2.3:80", false, false}, {"", false, false},          {"localhost", false, false},
        {"::1", false, true},         {"fe80::1:2", false, true},   {"[::1]", false, true},
        {"1::2::3", false, false},    {"::ffff:10.1.2.3", false, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Address::isIPv4(c.text), c.ipv4) << c.text;
        EXPECT_EQ(Address::isIPv6(c.text), c.ipv6) << c.text;
    }
    EXPECT_FALSE(Address::isIPv4(nullptr));
    EXPECT_FALSE(Address::isIPv6(nullptr));
}

TEST(Address, WrapedIpPtonWritesOnlyTheAddressBytes) {
    // Two bytes longer than an IPv4 address: the trailing 0xAA pair must survive, which shows that
    // exactly four bytes are written.
    unsigned char v4[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    ASSERT_TRUE(Address::wrapedIpPton(AF_INET, "192.168.0.1", v4));
    const unsigned char expected4[6] = {192, 168, 0, 1, 0xAA, 0xAA};
    EXPECT_EQ(std::memcmp(v4, expected4, sizeof(v4)), 0);

    unsigned char v6[16] = {};
    ASSERT_TRUE(Address::wrapedIpPton(AF_INET6, "::1", v6));
    EXPECT_EQ(v6[15], 1);
    // Reuses the buffer holding ::1, so the first byte going from 0 to 0x20 and the last from 1 to
    // 7 show that this call wrote it.
    ASSERT_TRUE(Address::wrapedIpPton(AF_INET6, "[2001:db8::7]", v6));
    EXPECT_EQ(v6[0], 0x20);
    EXPECT_EQ(v6[15], 7);

    nettest::LogCapture::instance().clear();
    EXPECT_FALSE(Address::wrapedIpPton(AF_UNIX, "1.2.3.4", v4));
    EXPECT_TRUE(nettest::LogCapture::instance().has(2, "wrapedIpPton failed, invalid param\n"));
    EXPECT_FALSE(Address::wrapedIpPton(AF_INET, nullptr, v4));
    EXPECT_FALSE(Address::wrapedIpPton(AF_INET, "1.2.3.4", nullptr));
    EXPECT_FALSE(Address::wrapedIpPton(AF_INET, "1.2.3.4:99999", v4));
}

TEST(Address, NonIPv4FamiliesGiveNoTextNoPort) {
    for (int code : {Address::kIPv6, Address::kUnspecified, Address::kUnknown}) {
        // Starts with a real address and port so that the null text and zero port below come from
        // the reset, not from an empty start. Even the later setPort(99) reads back as 0.
        Address a("10.0.0.1", 1234);
        a.reset(code);
        EXPECT_EQ(a.getFamily(), code);
        EXPECT_EQ(a.getLength(), 28);
        a.setPort(99);
        EXPECT_EQ(a.getIp(), nullptr) << code;
        EXPECT_EQ(a.getPort(), 0) << code;
    }
}

TEST(Address, Ipv6FlagDecidesTheStartingFamilyOnly) {
    // Must be constructed before the first setIpv6Enable, or it would save the test's own value.
    Ipv6FlagGuard guard;
    Address::setIpv6Enable(1);
    ASSERT_TRUE(Address::isIpv6Enable());
    Address fresh;
    EXPECT_EQ(fresh.getFamily(), Address::kIPv6);
    EXPECT_EQ(fresh.getLength(), 28);

    // IPv4 text still gives an IPv4 address; an IPv6 literal is refused whole
    // and the address stays as the no-argument constructor leaves it.
    Address v4("127.0.0.1", 7);
    EXPECT_EQ(v4.getFamily(), Address::kIPv4);
    EXPECT_EQ(v4.getPort(), 7);
    Address v6("2001:db8::1", 7);
    EXPECT_EQ(v6.getFamily(), Address::kIPv6);
    EXPECT_TRUE(v6 == fresh);

    Address::setIpv6Enable(0);
    EXPECT_FALSE(Address::isIpv6Enable());
    EXPECT_EQ(Address().getFamily(), Address::kIPv4);
}

TEST(Address, IsIpv6NetForLiterals) {
    EXPECT_TRUE(Address::isIpv6Net("::1"));
    EXPECT_FALSE(Address::isIpv6Net("127.0.0.1"));
    EXPECT_FALSE(Address::isIpv6Net(nullptr));
}

TEST(Address, LocalhostResolvesToItsIPv4Address) {
    // The name is not a literal, so this goes through the resolver and needs a host that maps
    // localhost to 127.0.0.1.
    Address a("localhost", 6000);
    EXPECT_EQ(a.getFamily(), Address::kIPv4);
    EXPECT_STREQ(a.getIp(), "127.0.0.1");
    EXPECT_EQ(a.getPort(), 6000);
}

TEST(Address, Ipv4ToString) {
    const unsigned char bytes[4] = {192, 168, 0, 1};
    char buf[16];
    EXPECT_EQ(ipv4ToString(23, bytes, buf, sizeof(buf)), nullptr);
    EXPECT_EQ(ipv4ToString(AF_INET6, bytes, buf, sizeof(buf)), nullptr);
    // Success returns the caller's own buffer. This is fatal on failure because the buffer is
    // uninitialised until a call fills it.
    ASSERT_EQ(ipv4ToString(AF_INET, bytes, buf, sizeof(buf)), buf);
    EXPECT_STREQ(buf, "192.168.0.1");
    const unsigned char top[4] = {255, 255, 255, 255};
    EXPECT_STREQ(ipv4ToString(AF_INET, top, buf, sizeof(buf)), "255.255.255.255");
}

// The host's own addresses come from its interfaces, loopback left out, so
// that a peer is never offered 127.x. Runs in a namespace of its own.
TEST(Address, GetLocalIPListsInterfaceAddressesButNotLoopback) {
    if (!nettest::Netns::available()) GTEST_SKIP() << "needs root and ip netns";
    nettest::Netns ns;
    ASSERT_TRUE(ns.ok());

    std::list<std::string> onlyLoopback;
    bool okLoopback = false;
    ASSERT_TRUE(ns.runInside([&] { okLoopback = Address::getLocalIP(onlyLoopback); }));
    // Finding no address is still a success: the call returns true with an empty list.
    EXPECT_TRUE(okLoopback);
    EXPECT_TRUE(onlyLoopback.empty());

    // Both ends of a veth pair live inside the namespace; only one has addresses.
    ASSERT_TRUE(ns.exec("ip link add vxa type veth peer name vxb"));
    ASSERT_TRUE(ns.exec("ip addr add 10.77.1.5/24 dev vxa"));
    ASSERT_TRUE(ns.exec("ip addr add 10.77.2.6/24 dev vxa"));
    ASSERT_TRUE(ns.exec("ip link set vxa up"));
    ASSERT_TRUE(ns.exec("ip link set vxb up"));
    // The existing entry shows that results are appended, not substituted. The comparison below
    // also fixes their order and shows that vxb, which is up but has no IPv4 address, adds
    // nothing.
    std::list<std::string> found{"kept"};
    bool ok = false;
    ASSERT_TRUE(ns.runInside([&] { ok = Address::getLocalIP(found); }));
    EXPECT_TRUE(ok);
    EXPECT_EQ(found, (std::list<std::string>{"kept", "10.77.1.5", "10.77.2.6"}));
}
