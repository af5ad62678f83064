// Batches of datagrams on a connected UDP socket pair over 127.0.0.1: what
// one call sends arrives whole and in order, a datagram larger than its slot
// is flagged cut, an empty socket answers "would block"; and socket buffers
// can be sized past the system default.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/datagram_batch.h"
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

// What a batch takes leaves in the order written and arrives as the same
// datagrams, with segmentation offload and receive coalescing and without
// (the switch), to the connected peer and to addressed ones.
namespace batch {

// Sizes that make runs of equal datagrams, a shorter one closing a run, a
// lone acknowledgement-sized one, and more than one system call's worth.
std::vector<int> sizesToSend() {
    std::vector<int> sizes;
    for (int i = 0; i < 70; ++i) sizes.push_back(1424);
    sizes.push_back(24);
    for (int i = 0; i < 5; ++i) sizes.push_back(1000);
    sizes.push_back(300);
    sizes.push_back(1000);
    for (int i = 0; i < 3; ++i) sizes.push_back(7);
    return sizes;
}

std::string datagramBytes(int index, int size) {
    std::string bytes(static_cast<size_t>(size), '\0');
    for (int i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(index * 31 + i);
    return bytes;
}

// Every datagram waiting on fd (a slot of 65535 bytes holds a coalesced run).
std::vector<std::string> receiveAll(int fd, int* coalesced) {
    std::vector<std::string> got;
    static char room[8][65535];
    vxplat::DatagramSlot slots[8];
    for (int i = 0; i < 8; ++i) slots[i] = vxplat::DatagramSlot{room[i], sizeof room[i], 0, false};
    int n;
    while ((n = vxplat::recvDatagrams(fd, slots, 8)) > 0) {
        for (int i = 0; i < n; ++i) {
            if (slots[i].segment > 0 && slots[i].len > slots[i].segment) ++*coalesced;
            vxplat::forEachDatagram(slots[i], [&](const char* data, int len) { got.emplace_back(data, static_cast<size_t>(len)); });
        }
    }
    return got;
}

struct OffloadSwitch {
    explicit OffloadSwitch(bool on) : was(vxplat::udpOffloadAllowed()) { vxplat::setUdpOffloadAllowed(on); }
    ~OffloadSwitch() { vxplat::setUdpOffloadAllowed(was); }
    bool was;
};

TEST(DatagramBatchTest, BatchLeavesInOrderAsTheSameDatagramsWithAndWithoutOffload) {
    std::vector<int> sizes = sizesToSend();
    for (bool offload : {true, false}) {
        for (bool coalesce : {true, false}) {
            OffloadSwitch toggle(offload);
            UdpPair pair;
            vxplat::setSocketBuffer(pair.fds[1], true, 4 << 20);
            bool coalescing = vxplat::setUdpReceiveCoalescing(pair.fds[1], coalesce);
            if (!offload || !coalesce) {
                EXPECT_FALSE(coalescing);
            }
            vxplat::DatagramBatch batch;
            std::vector<std::string> sent;
            for (size_t i = 0; i < sizes.size(); ++i) {
                sent.push_back(datagramBytes(static_cast<int>(i), sizes[i]));
                vxplat::WSABUF piece{sent.back().size(), &sent.back()[0]};
                batch.add(&piece, 1);
            }
            ASSERT_EQ(static_cast<int>(sizes.size()), batch.flush(pair.fds[0]));
            EXPECT_TRUE(batch.empty());
            int coalesced = 0;
            std::vector<std::string> got = receiveAll(pair.fds[1], &coalesced);
            EXPECT_EQ(sent, got) << "offload " << offload << " coalesce " << coalesce;
            if (!offload) {
                EXPECT_EQ(0u, batch.offloadedRuns());
                EXPECT_EQ(0, coalesced);
            }
            if (offload) {
                EXPECT_LE(batch.sendCalls(), 3u);  // a refused offload is sent again without
                printf("[ offload  ] %llu runs offloaded in %llu calls, %d coalesced reads\n",
                       static_cast<unsigned long long>(batch.offloadedRuns()),
                       static_cast<unsigned long long>(batch.sendCalls()), coalesced);
            }
        }
    }
}

// An unconnected socket bound to 127.0.0.1 and its address.
struct BoundSocket {
    BoundSocket() {
        fd = vxplat::socket(AF_INET, SOCK_DGRAM, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int len = sizeof address;
        EXPECT_EQ(0, vxplat::bind(fd, reinterpret_cast<sockaddr*>(&address), len));
        EXPECT_EQ(0, vxplat::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len));
    }
    ~BoundSocket() { vxplat::closesocket(fd); }
    int fd;
    sockaddr_in address{};
};

TEST(DatagramBatchTest, AddressedDatagramsReachTheirOwnPeersInOrder) {
    OffloadSwitch toggle(true);
    BoundSocket sender, peers[2];
    vxplat::DatagramBatch batch;
    std::vector<std::string> expected[2];
    for (int i = 0; i < 40; ++i) {
        int peer = (i / 7) % 2;  // runs of seven to each peer in turn
        std::string bytes = datagramBytes(i, i % 7 == 6 ? 500 : 1200);
        expected[peer].push_back(bytes);
        vxplat::WSABUF piece{bytes.size(), &bytes[0]};
        batch.add(&piece, 1, reinterpret_cast<sockaddr*>(&peers[peer].address), sizeof peers[peer].address);
    }
    ASSERT_EQ(40, batch.flush(sender.fd));
    for (int peer : {0, 1}) {
        int coalesced = 0;
        EXPECT_EQ(expected[peer], receiveAll(peers[peer].fd, &coalesced)) << peer;
    }
}

}  // namespace batch
