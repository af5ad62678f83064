// The PTCP transport on its own: what it accepts as a handle, that it never
// closes the handle it was given, the order of bind and start, and its
// option table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "ChannelTestSupport.h"
#include "TouLogLines.h"
#include "PTCP/PhonyTcpTransport.h"

using namespace ChannelTest;
using namespace Vornex::Tou;

namespace {

// Two halves: descriptors that are not sockets must be refused with -1, then a real socket goes
// through bind, start and close and must outlive the transport.
TEST(PhonyTcpTransportTest, BindAcceptsOnlySocketsAndNeverClosesTheHandle) {
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    CPhonyTcpTransport* onPipe = new CPhonyTcpTransport(nullptr, 0);
    EXPECT_EQ(-1, onPipe->bind(pipeFds[0]));
    EXPECT_EQ(-1, onPipe->bind(-1));
    // Both binds failed, so this close() runs on a transport that holds no handle. The pipe ends
    // remain the test's own to close.
    onPipe->close();
    close(pipeFds[0]);
    close(pipeFds[1]);

    PathEnd a, b;
    bindPair(a, b);
    CPhonyTcpTransport* transport = new CPhonyTcpTransport(nullptr, 0);
    ASSERT_EQ(0, transport->bind(a.socket->getFd()));
    ASSERT_EQ(0, transport->doConnect("127.0.0.1", b.port));
    transport->close();
    // F_GETFD only reads the descriptor's flags and returns -1 once the descriptor is closed, so
    // it shows whether transport->close() left the socket open.
    EXPECT_NE(-1, fcntl(a.socket->getFd(), F_GETFD));
    // The handle is usable again, no longer tied to the old peer.
    Address to("127.0.0.1", static_cast<unsigned short>(b.port));
    EXPECT_EQ(3, a.socket->sendTo("abc", 3, to));
}

// The socket holds the channel's buffers several times over, so that a
// reader that keeps up never loses datagrams in the socket (past the system
// default where the process may).
TEST(PhonyTcpTransportTest, StartSizesTheSocketBuffersFromTheChannelBuffers) {
    // Send and receive sizes differ in each case, so sizing one direction from the other's option
    // shows up: in the first, the receive side must reach 2 MiB, while four times the send buffer
    // is only 1 MiB.
    struct Case {
        int sendBuffer;
        int recvBuffer;
    } cases[] = {{256 * 1024, 512 * 1024}, {4 << 20, 2 << 20}};
    for (const Case& c : cases) {
        PathEnd a, b;
        bindPair(a, b);
        CPhonyTcpTransport* transport = new CPhonyTcpTransport(nullptr, 0);
        // The options go in before bind and start, because starting is the step that sizes the
        // socket from them; until then the reported socket size is 0.
        ASSERT_EQ(0, transport->setsockopt(CPhonyTcpTransport::optSendBuffer, &c.sendBuffer));
        ASSERT_EQ(0, transport->setsockopt(CPhonyTcpTransport::optRecvBuffer, &c.recvBuffer));
        EXPECT_EQ(0, transport->socketRecvBuffer());
        ASSERT_EQ(0, transport->bind(a.socket->getFd()));
        ASSERT_EQ(0, transport->doConnect("127.0.0.1", b.port));
        EXPECT_GT(transport->socketRecvBuffer(), 0);
        EXPECT_GT(transport->socketSendBuffer(), 0);
        // An ordinary process is held to the system's limit on socket buffers, so it is checked
        // only for a non-zero size. Root can go past that limit and must get the full factor: 4
        // MiB of send buffer needs at least 16 MiB in the socket.
        if (geteuid() == 0) {
            EXPECT_GE(transport->socketRecvBuffer(), 4 * c.recvBuffer) << c.recvBuffer;
            EXPECT_GE(transport->socketSendBuffer(), 4 * c.sendBuffer) << c.sendBuffer;
        }
        transport->close();
    }
}

TEST(PhonyTcpTransportTest, StartNeedsABoundSocketAndAPeer) {
    PathEnd a, b;
    bindPair(a, b);
    CPhonyTcpTransport* transport = new CPhonyTcpTransport(nullptr, 0);
    {
        // Each block has its own log capture, so the zero count expected below is not upset by the
        // line that connect() logged here.
        TouLogLines log;
        EXPECT_EQ(-1, transport->connect("127.0.0.1", b.port));
        EXPECT_EQ(1u, log.count("must be bind before listen or connect"));
        EXPECT_EQ(1u, log.count("do connect failed"));
    }
    {
        TouLogLines log;
        // doConnect() logs just the reason, whereas connect() adds its own failure line to it; the
        // two counts tell the entry points apart.
        EXPECT_EQ(-1, transport->doConnect("127.0.0.1", b.port));
        EXPECT_EQ(1u, log.count("must be bind before listen or connect"));
        EXPECT_EQ(0u, log.count("do connect failed"));
    }
    ASSERT_EQ(0, transport->bind(a.socket->getFd()));
    // With a socket bound, the peer alone can cause the refusal: no address, port 0, or a port
    // above 65535. Cut to 16 bits, 70000 would pass as port 4464, so the range has to be checked
    // on the full int.
    EXPECT_EQ(-1, transport->connect(nullptr, b.port));
    EXPECT_EQ(-1, transport->connect("127.0.0.1", 0));
    EXPECT_EQ(-1, transport->doConnect("127.0.0.1", 70000));
    transport->close();
}

TEST(PhonyTcpTransportTest, OptionTable) {
    PathEnd end = bindLoopback();
    CPhonyTcpTransport* transport = new CPhonyTcpTransport(nullptr, 0);
    ASSERT_EQ(0, transport->bind(end.socket->getFd()));
    // The refused rows are the two options that can only be read, and the numbers 9 and -1, which
    // stand for no option.
    struct SetCase {
        int option, value, result;
    } sets[] = {
        {CPhonyTcpTransport::optSendBuffer, 200000, 0},  {CPhonyTcpTransport::optSocketSendBuffer, 65536, 0},
        {CPhonyTcpTransport::optRecvBuffer, 200000, 0},  {CPhonyTcpTransport::optSocketRecvBuffer, 65536, 0},
        {CPhonyTcpTransport::optNoDelay, 1, 0},          {CPhonyTcpTransport::optAckDelay, 10, 0},
        {CPhonyTcpTransport::optSendFree, 1, -1},        {CPhonyTcpTransport::optRecvBuffered, 1, -1},
        {CPhonyTcpTransport::optPacketMode, 1, 0},       {9, 1, -1},
        {-1, 1, -1},
    };
    // These calls also prepare the read table below, which expects the values 200000, 1 and 10
    // stored here.
    for (const SetCase& c : sets) EXPECT_EQ(c.result, transport->setsockopt(c.option, &c.value)) << c.option;
    EXPECT_EQ(-1, transport->setsockopt(CPhonyTcpTransport::optAckDelay, nullptr));

    // The 64-bit type keeps the -1 marker distinct from every uint32_t an option can return.
    // Nothing has been sent or received, so the free send space equals the whole 200000-byte
    // buffer and the buffered count is 0.
    struct GetCase {
        int option, result;
        int64_t expected;  // -1: any value
    } gets[] = {
        {CPhonyTcpTransport::optSendBuffer, 0, 200000}, {CPhonyTcpTransport::optSocketSendBuffer, -1, -1},
        {CPhonyTcpTransport::optRecvBuffer, 0, 200000}, {CPhonyTcpTransport::optSocketRecvBuffer, -1, -1},
        {CPhonyTcpTransport::optNoDelay, 0, 1},         {CPhonyTcpTransport::optAckDelay, 0, 10},
        {CPhonyTcpTransport::optSendFree, 0, 200000},   {CPhonyTcpTransport::optRecvBuffered, 0, 0},
        {CPhonyTcpTransport::optPacketMode, -1, -1},
    };
    for (const GetCase& c : gets) {
        uint32_t value = 0;
        EXPECT_EQ(c.result, transport->getsockopt(c.option, &value)) << c.option;
        if (c.expected >= 0) {
            EXPECT_EQ(c.expected, value) << c.option;
        }
    }
    EXPECT_EQ(-1, transport->getsockopt(CPhonyTcpTransport::optAckDelay, nullptr));
    transport->close();
}

}  // namespace
