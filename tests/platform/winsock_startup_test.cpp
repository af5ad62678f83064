// The Winsock start-up pair: starts are counted, a cleanup undoes one start,
// and a cleanup with none left fails as Winsock's does.
#include <gtest/gtest.h>

#include "platform/winsock.h"

TEST(WinsockStartup, StartsAndCleanupsAreCounted) {
    struct Case {
        unsigned short version;
        int result;
    };
    const Case versions[] = {{0x0202, 0}, {0x0203, 0}, {0x0003, 0}, {0x0102, vxplat::WSAVERNOTSUPPORTED},
                             {0x0002, vxplat::WSAVERNOTSUPPORTED}, {0x0101, vxplat::WSAVERNOTSUPPORTED}};
    int started = 0;
    for (const Case& c : versions) {
        EXPECT_EQ(c.result, vxplat::WSAStartup(c.version)) << std::hex << c.version;
        started += c.result == 0;
    }
    for (int i = 0; i < started; ++i) EXPECT_EQ(0, vxplat::WSACleanup());
    EXPECT_EQ(vxplat::SOCKET_ERROR, vxplat::WSACleanup());
    EXPECT_EQ(vxplat::WSANOTINITIALISED, vxplat::WSAGetLastError());
}
