// pellixmap's words for the local connections the device refused, read from
// the library's own log lines (RefusedConnections.h): the lines below are
// as the library writes them. A refusal is the device's "DISC" before any
// answer on the shared channel, or a session refused before its sub channel
// connected; a "DISC" after the answer is a normal end and says nothing.
// Each refusal is said once, naming the local port and the peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RefusedConnections.h"

namespace {

const std::string kHead = "[L4]  PellixDll.cpp:31 Pellix_log: [22:43:43 trace libVevOride 18890 ";

std::string accepted(int fd, int peerPort)
{
    return kHead + "ProxyClientImpl.cpp:470]0x618000000080 ProxyClient accepted fd[" + std::to_string(fd) +
           "], remoteport[" + std::to_string(peerPort) + "],remoteIp[127.0.0.1], localport[18090]";
}
std::string created(unsigned session, int fd)
{
    return kHead + "ProxyChannelClientSessions.cpp:83]0x61f000021480 create session id:" + std::to_string(session) +
           ", fd:" + std::to_string(fd) + ", peer port:9999, priority:0";
}
std::string disc(unsigned session, int fd, int delayRecycle, int state)
{
    return "[L4]  PellixDll.cpp:31 Pellix_log: [22:43:43 warn libVevOride 18919 ProxySession.cpp:471][" +
           std::to_string(session) + "] recv dissconn tou message![" + std::to_string(fd) +
           "] delayRecycle:" + std::to_string(delayRecycle) + " nowState:" + std::to_string(state);
}
std::string subChannelRefused(unsigned session)
{
    return kHead + "ProxySession.cpp:484]session[" + std::to_string(session) +
           "] refused by the device before its sub channel connected, ends now";
}

const char kSaid[] = "port 18090: connection from 127.0.0.1:50378: open failed: device pid@dev1 could not "
                     "connect to its port 9999";

TEST(RefusedConnections, EachRefusalIsSaidOnceWithItsPortAndPeer)
{
    const struct {
        const char* what;
        std::vector<std::string> lines;
        std::vector<std::string> said;  // the words for each line, "" none
    } rows[] = {
        {"refused on the shared channel",
         {accepted(12, 50378), created(1028861967, 12), disc(1028861967, 12, 0, 0)},
         {"", "", kSaid}},
        {"ended normally after the answer", {accepted(12, 50378), created(7, 12), disc(7, 12, 0, 6)}, {"", "", ""}},
        {"refused before its sub channel connected",
         {accepted(12, 50378), created(8, 12), disc(8, 12, 1, 0), subChannelRefused(8)},
         {"", "", "", kSaid}},
        {"the same refusal logged twice is said once",
         {accepted(12, 50378), created(9, 12), disc(9, 12, 0, 0), disc(9, 12, 0, 0)},
         {"", "", kSaid, ""}},
        {"a descriptor used again names its new peer",
         {accepted(12, 40000), created(10, 12), disc(10, 12, 0, 6), accepted(12, 50378), created(11, 12),
          disc(11, 12, 0, 1)},
         {"", "", "", "", "", kSaid}},
        {"a session whose start was not seen", {disc(12, 12, 0, 0)}, {""}},
        {"a connection whose accept was not seen",
         {created(13, 14), disc(13, 14, 0, 0)},
         {"", "connection: open failed: device pid@dev1 could not connect to its port 9999"}},
        {"lines cut short say nothing",
         {kHead + "ProxyClient accepted fd[", kHead + "create session id:", "] recv dissconn tou message![",
          "[99999999999] recv dissconn tou message![1] delayRecycle:0 nowState:0"},
         {"", "", "", ""}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        pellixmap::RefusedConnections refusals("pid@dev1", 9999);
        ASSERT_EQ(row.lines.size(), row.said.size());
        for (size_t i = 0; i < row.lines.size(); ++i) EXPECT_EQ(row.said[i], refusals.take(row.lines[i])) << i;
    }
}

}  // namespace
