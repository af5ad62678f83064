// pellixmap's words for the local connections the device refused, read from
// the library's own log lines (RefusedConnections.h): the lines below are
// as the library writes them. A refusal is the device's "DISC" before any
// answer on the shared channel, or a session refused before its sub channel
// connected; a "DISC" after the answer is a normal end and says nothing.
// Each refusal is said once, naming the local port and the peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LineAssembler.h"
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

// Session ids of every width: the library draws them at random, and most
// have 10 digits. Both ways the device refuses: the "DISC" before its
// answer on the shared channel (PTCP), and the refusal before the
// session's sub channel connected (nolt).
TEST(RefusedConnections, EveryWidthOfSessionIdIsNamedOverEitherChannel)
{
    for (int digits = 1; digits <= 10; ++digits) {
        const unsigned session = digits == 10 ? 4282912208u : static_cast<unsigned>(std::stoul(std::string(digits, '7')));
        SCOPED_TRACE(std::to_string(session));
        pellixmap::RefusedConnections shared("pid@dev1", 9999);
        EXPECT_EQ("", shared.take(accepted(12, 50378)));
        EXPECT_EQ("", shared.take(created(session, 12)));
        EXPECT_EQ(kSaid, shared.take(disc(session, 12, 0, 0))) << "shared channel";
        pellixmap::RefusedConnections sub("pid@dev1", 9999);
        EXPECT_EQ("", sub.take(accepted(12, 50378)));
        EXPECT_EQ("", sub.take(created(session, 12)));
        EXPECT_EQ("", sub.take(disc(session, 12, 1, 0)));
        EXPECT_EQ(kSaid, sub.take(subChannelRefused(session))) << "sub channel";
    }
}

// Only the library's own lines in its own words count: a text it logs from
// elsewhere (a server's or device's words inside another message, a line
// made up after a line end), a "DISC" for another descriptor than the
// session's, or the words with anything after them say nothing.
TEST(RefusedConnections, OnlyTheLibrarysOwnLinesCount)
{
    const std::string remote = kHead + "SignalExchange.cpp:99]the server says: ";
    const struct {
        const char* what;
        std::string line;
    } rows[] = {
        {"a DISC inside another message", remote + "[7] recv dissconn tou message![12] delayRecycle:0 nowState:0"},
        {"a DISC inside a message of the session's file",
         kHead + "ProxySession.cpp:471]peer said [7] recv dissconn tou message![12] delayRecycle:0 nowState:0"},
        {"a sub channel refusal inside another message",
         remote + "session[7] refused by the device before its sub channel connected, ends now"},
        {"a DISC for another descriptor", disc(7, 13, 0, 0)},
        {"a DISC with more after it", disc(7, 12, 0, 0) + " and more"},
        {"a DISC without zrl's header",
         "[22:43:43 warn libVevOride 18919 ProxySession.cpp:471][7] recv dissconn tou message![12] delayRecycle:0 "
         "nowState:0"},
        {"a session id too wide", disc(7, 12, 0, 0).replace(disc(7, 12, 0, 0).find("[7]"), 3, "[47244640263]")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        pellixmap::RefusedConnections refusals("pid@dev1", 9999);
        refusals.take(accepted(12, 50378));
        refusals.take(created(7, 12));
        EXPECT_EQ("", refusals.take(row.line)) << row.line;
        // The session is still known: the real refusal is said.
        EXPECT_EQ(kSaid, refusals.take(disc(7, 12, 0, 0)));
    }
}

// Lines naming ever new descriptors and sessions keep at most kKept of
// each, the oldest forgotten first.
TEST(RefusedConnections, TablesAreBounded)
{
    pellixmap::RefusedConnections refusals("pid@dev1", 9999);
    for (int i = 0; i < 20000; ++i) {
        refusals.take(accepted(100000 + i, 50378));
        if (i % 2 == 0) refusals.take(created(static_cast<unsigned>(i), 100000 + i));
    }
    EXPECT_LE(refusals.descriptorsKept(), pellixmap::RefusedConnections::kKept);
    EXPECT_LE(refusals.sessionsKept(), pellixmap::RefusedConnections::kKept);
    // The newest are kept.
    EXPECT_EQ("", refusals.take(created(4000000000u, 119999)));
    EXPECT_EQ(kSaid, refusals.take(disc(4000000000u, 119999, 0, 0)));
}

// The pipe's bytes into lines, however the reads cut them: each line whole,
// and a line longer than kLongestLine dropped whole (its tail is no line).
TEST(LineAssembler, LinesAreWholeAndALongLineIsDroppedWhole)
{
    std::vector<std::string> lines;
    pellixmap::LineAssembler assembler([&](const std::string& line) { lines.push_back(line); });
    const std::string tooLong(pellixmap::LineAssembler::kLongestLine + 1, 'x');
    const std::string fake = disc(7, 12, 0, 0);
    const std::string text = "first\nsec" + std::string("ond\n") + tooLong + fake + "\nlast\n" + "unended";
    for (size_t at = 0; at < text.size(); at += 1000) assembler.feed(text.data() + at, std::min<size_t>(1000, text.size() - at));
    EXPECT_EQ((std::vector<std::string>{"first", "second", "last"}), lines);
    EXPECT_EQ(1u, assembler.dropped());
    // A line is handed once it ends; the longest kept is handed whole.
    assembler.feed("\n", 1);
    const std::string longest(pellixmap::LineAssembler::kLongestLine, 'y');
    assembler.feed((longest + "\n").data(), longest.size() + 1);
    EXPECT_EQ((std::vector<std::string>{"first", "second", "last", "unended", longest}), lines);
    EXPECT_EQ(1u, assembler.dropped());
}

}  // namespace
