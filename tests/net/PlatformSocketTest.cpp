// The Winsock-style layer under the sockets: address text, error numbers and
// the count-based descriptor set.
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/winsock.h"

namespace {

// The caller's family decides how the text is read: "::1" fails as AF_INET and passes as AF_INET6.
// The port may be left out, giving 0, but after a colon it must be all digits and at most 65535.
// Brackets go with IPv6 only.
TEST(PlatformWinsock, StringToAddress) {
    struct Case {
        const char *text;
        int family;
        bool ok;
        uint16_t port;
    } cases[] = {
        {"10.1.2.3:0", AF_INET, true, 0},       {"10.1.2.3", AF_INET, true, 0},
        {"10.1.2.3:65535", AF_INET, true, 65535}, {"10.1.2.3:65536", AF_INET, false, 0},
        {"10.1.2.3:", AF_INET, false, 0},        {"10.1.2.3:8a", AF_INET, false, 0},
        {"10.1.2", AF_INET, false, 0},           {"::1", AF_INET, false, 0},
        {"[::1]:0", AF_INET6, true, 0},          {"[fe80::2]:443", AF_INET6, true, 443},
        {"::1", AF_INET6, true, 0},              {"[::1", AF_INET6, false, 0},
        {"[10.1.2.3]:0", AF_INET6, false, 0},    {"", AF_INET, false, 0},
    };
    for (const Case &c : cases) {
        sockaddr_storage out{};
        int len = sizeof(out);
        int rc = vxplat::WSAStringToAddressA(c.text, c.family, reinterpret_cast<sockaddr *>(&out), &len);
        EXPECT_EQ(rc == 0, c.ok) << c.text;
        if (rc != 0) {
            EXPECT_EQ(vxplat::WSAGetLastError(), vxplat::WSAEINVAL) << c.text;
            continue;
        }
        EXPECT_EQ(out.ss_family, c.family) << c.text;
        // Both structures hold the port in network byte order, hence the ntohs before the
        // comparison.
        uint16_t port = c.family == AF_INET ? reinterpret_cast<sockaddr_in *>(&out)->sin_port
                                            : reinterpret_cast<sockaddr_in6 *>(&out)->sin6_port;
        EXPECT_EQ(ntohs(port), c.port) << c.text;
    }
    // Too little room for the answer.
    sockaddr_in small{};
    // The length passed in tells the room available. A sockaddr_in is smaller than the
    // sockaddr_in6 needed here, so valid text fails too, with WSAEFAULT instead of WSAEINVAL.
    int len = sizeof(small);
    EXPECT_EQ(vxplat::WSAStringToAddressA("::1", AF_INET6, reinterpret_cast<sockaddr *>(&small), &len), -1);
    EXPECT_EQ(vxplat::WSAGetLastError(), vxplat::WSAEFAULT);
}

// Several errno values share one number: EPIPE becomes 10054 like ECONNRESET, and EBADF becomes
// 10038 like ENOTSOCK. EOVERFLOW comes back unchanged.
TEST(PlatformWinsock, ErrnoBecomesWinsockNumber) {
    struct Case {
        int errnoValue;
        int wsa;
    } cases[] = {
        {EWOULDBLOCK, 10035}, {EAGAIN, 10035},       {EINTR, 10004},        {EINPROGRESS, 10036},
        {ECONNRESET, 10054},  {EPIPE, 10054},        {ECONNREFUSED, 10061}, {EADDRINUSE, 10048},
        {EMSGSIZE, 10040},    {ENOTSOCK, 10038},     {EBADF, 10038},        {ETIMEDOUT, 10060},
        {EHOSTUNREACH, 10065}, {ENETUNREACH, 10051}, {EOVERFLOW, EOVERFLOW},
    };
    for (const Case &c : cases) EXPECT_EQ(vxplat::wsaErrorFromErrno(c.errnoValue), c.wsa) << c.errnoValue;

    char text[128];
    EXPECT_GT(vxplat::formatWsaError(vxplat::WSAECONNREFUSED, text, sizeof(text)), 0);
    EXPECT_STREQ(text, std::strerror(ECONNREFUSED));
    // Four bytes take three characters and the terminator; the result counts the characters
    // written, not the length of the full text.
    char tiny[4];
    EXPECT_EQ(vxplat::formatWsaError(vxplat::WSAECONNREFUSED, tiny, sizeof(tiny)), 3);
    EXPECT_EQ(std::strlen(tiny), 3u);
}

TEST(PlatformWinsock, FailedCallSetsThreadsLastError) {
    // Cleared first, so that the number read below can only come from the failing recv.
    vxplat::WSASetLastError(0);
    char buf[4];
    EXPECT_EQ(vxplat::recv(987654, buf, sizeof(buf), 0), vxplat::SOCKET_ERROR);
    EXPECT_EQ(vxplat::WSAGetLastError(), vxplat::WSAENOTSOCK);
}

TEST(PlatformFdSet, CountBasedSetKeepsOrderAndCapacity) {
    static vxplat::WsaFdSet set;
    vxplat::wsaFdZero(&set);
    // The second 3 adds no entry but still returns true. 5000 fits because handles are stored by
    // value, not as bit positions.
    for (int fd : {7, 3, 5000, 3}) EXPECT_TRUE(vxplat::wsaFdSet(fd, &set));
    ASSERT_EQ(set.fd_count, 3u);  // 3 once
    vxplat::wsaFdClr(7, &set);
    ASSERT_EQ(set.fd_count, 2u);
    EXPECT_EQ(set.fd_array[0], 3);  // later handles moved down
    EXPECT_EQ(set.fd_array[1], 5000);
    EXPECT_TRUE(vxplat::wsaFdIsSet(5000, &set));
    EXPECT_FALSE(vxplat::wsaFdIsSet(7, &set));

    vxplat::wsaFdZero(&set);
    // Fills the set with the handles from 10 upwards, so 10 is present and 99999 is not. When
    // full, the set refuses the new handle yet returns true for the one it holds: the result tells
    // whether the handle is in the set, not whether it was added.
    for (unsigned i = 0; i < vxplat::kFdSetSize; ++i) ASSERT_TRUE(vxplat::wsaFdSet(static_cast<int>(10 + i), &set));
    EXPECT_FALSE(vxplat::wsaFdSet(99999, &set));
    EXPECT_TRUE(vxplat::wsaFdSet(10, &set));  // already present
    EXPECT_EQ(set.fd_count, vxplat::kFdSetSize);
}

TEST(PlatformSelect, ClosedHandleIsAnErrorNotReady) {
    vxplat::WsaFdSet set;
    vxplat::wsaFdZero(&set);
    vxplat::wsaFdSet(987654, &set);
    timeval zero{0, 0};
    // The first argument is 0, yet the handle in the set is still examined, unlike with the POSIX
    // nfds. The zero timeout keeps the call from waiting, and a result of 0 would hide the closed
    // handle as a mere timeout.
    EXPECT_EQ(vxplat::select(0, &set, nullptr, nullptr, &zero), vxplat::SOCKET_ERROR);
    EXPECT_EQ(vxplat::WSAGetLastError(), vxplat::WSAENOTSOCK);
}

}  // namespace
