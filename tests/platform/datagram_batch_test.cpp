// Batches of datagrams on a connected UDP socket pair over 127.0.0.1: what
// one call sends arrives whole and in order, a datagram larger than its slot
// is flagged cut, an empty socket answers "would block"; and socket buffers
// can be sized past the system default.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <unistd.h>

#include <string>

#include "platform/winsock.h"

namespace {

struct UdpPair {
    UdpPair() {
        for (int& fd : fds) {
            fd = vxplat::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(0, vxplat::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any));
        }
        for (int i : {0, 1}) {
            sockaddr_in other{};
            int len = sizeof other;
            EXPECT_EQ(0, vxplat::getsockname(fds[1 - i], reinterpret_cast<sockaddr*>(&other), &len));
            EXPECT_EQ(0, vxplat::connect(fds[i], reinterpret_cast<sockaddr*>(&other), len));
        }
    }
    ~UdpPair() {
        for (int fd : fds) vxplat::closesocket(fd);
    }
    int fds[2];
};

TEST(DatagramBatchTest, WhatOneCallSendsArrivesWholeInOrderAndACutOneIsFlagged) {
    UdpPair pair;
    std::string head[3] = {"ab", "cd", "ef"};
    std::string body[3] = {"1", std::string(100, 'x'), "333"};
    vxplat::WSABUF pieces[3][2];
    vxplat::OutDatagram out[3];
    for (int i = 0; i < 3; ++i) {
        pieces[i][0] = vxplat::WSABUF{head[i].size(), &head[i][0]};
        pieces[i][1] = vxplat::WSABUF{body[i].size(), &body[i][0]};
        out[i] = vxplat::OutDatagram{pieces[i], 2};
    }
    ASSERT_EQ(3, vxplat::sendDatagrams(pair.fds[0], out, 3));

    char room[4][64];
    vxplat::DatagramSlot slots[4];
    for (int i = 0; i < 4; ++i) slots[i] = vxplat::DatagramSlot{room[i], sizeof room[i], -1, false};
    ASSERT_EQ(3, vxplat::recvDatagrams(pair.fds[1], slots, 4));
    struct Expected {
        std::string bytes;
        bool cut;
    } expected[] = {{"ab1", false}, {"cd" + std::string(62, 'x'), true}, {"ef333", false}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(expected[i].cut, slots[i].cut) << i;
        size_t kept = std::min<size_t>(static_cast<size_t>(slots[i].len), sizeof room[i]);
        EXPECT_EQ(expected[i].bytes, std::string(room[i], kept)) << i;
    }
    EXPECT_EQ(vxplat::SOCKET_ERROR, vxplat::recvDatagrams(pair.fds[1], slots, 4));
    EXPECT_EQ(vxplat::WSAEWOULDBLOCK, vxplat::WSAGetLastError());
    EXPECT_EQ(vxplat::SOCKET_ERROR, vxplat::recvDatagrams(pair.fds[1], slots, vxplat::kMaxDatagramBatch + 1));
}

TEST(DatagramBatchTest, SocketBuffersTakeTheAskedSizeOrTheSystemsLimit) {
    UdpPair pair;
    const int asked = 4 << 20;  // above the usual default limit
    for (bool receive : {false, true}) {
        int got = vxplat::setSocketBuffer(pair.fds[0], receive, asked);
        ASSERT_GT(got, 0) << receive;
        // The system reports twice what it was given; a process that may
        // not pass the limit gets the limit.
        if (geteuid() == 0) {
            EXPECT_GE(got, asked) << receive;
        }
    }
}

}  // namespace
