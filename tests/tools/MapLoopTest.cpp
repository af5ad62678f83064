// pellixmap's mapping loop (tools/pellixmap/MapLoop.h) against a library
// that plays a script: the loop calls nothing but the library's exports, so
// this file defines them. Each query of the channel state takes the next
// state of the row (the last one repeats for good), and what the loop did
// is recorded in order. However the state fails after "connected" (1 or 19,
// also when it stays so for ever), the loop unmaps at that very poll and
// maps the same local port again after the back-off; it never waits for the
// state to leave the failure.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "MapLoop.h"
#include "PellixDll.h"

namespace {

constexpr int kLocalPort = 18080;

struct ScriptedLibrary {
    std::vector<int> states;  // the channel states, one per query
    size_t next = 0;
    int deviceStatus = Pellix_OK;
    std::vector<std::string> calls;  // "map", "state N", "unmap", "device"
    int maps = 0;
    int queries = 0;
    int queryBudget = 0;  // the loop is stopped after this many queries
    int stopAtMap = 2;    // the loop is stopped at this map
    bool cycle = false;   // the states start over after the last
    bool eachTunnelServes = false;  // every mapping's tunnel serves a connection
    unsigned long served = 0;       // the sessions the library made so far
    volatile std::sig_atomic_t* stop = nullptr;
};

ScriptedLibrary* g_library = nullptr;

}  // namespace

extern "C" {

int Pellix_Connect(int, void*, const char*, int, int* localPort, const char*, const char*, const char*, const char*)
{
    g_library->calls.push_back("map");
    if (*localPort == 0) *localPort = kLocalPort;
    // The second map is the one this test waits for: the loop mapped again.
    if (++g_library->maps == g_library->stopAtMap) *g_library->stop = 1;
    return Pellix_OK;
}

int Pellix_Disconnect(int, void*, const char*, const char*, int nLocalPort)
{
    g_library->calls.push_back(nLocalPort == kLocalPort ? "unmap" : "unmap another port");
    return Pellix_OK;
}

int Pellix_QueryChannelStatus(int, void*, int)
{
    ScriptedLibrary& library = *g_library;
    const size_t at = library.cycle ? library.next++ % library.states.size()
                                    : std::min(library.next++, library.states.size() - 1);
    const int state = library.states[at];
    library.calls.push_back("state " + std::to_string(state));
    // The tunnel connected, served and ended before the next poll.
    if (library.eachTunnelServes && state != Pellix_CHANNEL_CONNECTING) ++library.served;
    if (++library.queries >= library.queryBudget) *library.stop = 1;
    return state;
}

int Pellix_DeviceStatus(int, void*, const char*)
{
    g_library->calls.push_back("device");
    return g_library->deviceStatus;
}

}  // extern "C"

namespace {

unsigned long sessionsServed() { return g_library->served; }

// Runs the loop on the scripted library until it stops: what it printed
// on standard output (lines) and standard error (said).
void runLoop(ScriptedLibrary& library, volatile std::sig_atomic_t& stop, unsigned long (*served)(),
             std::string& lines, std::string& said)
{
    library.stop = &stop;
    g_library = &library;
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    pellixmap::MapRequest request;
    request.deviceId = "pid@dev1";
    request.remotePort = 8000;
    request.localPort = kLocalPort;
    testing::internal::CaptureStderr();
    pellixmap::runMapLoop(out, nullptr, request, &stop, served);
    said = testing::internal::GetCapturedStderr();
    std::fclose(out);
    lines.assign(text, size);
    std::free(text);
    g_library = nullptr;
}

std::string joined(const std::vector<std::string>& calls)
{
    std::string text;
    for (const std::string& call : calls) text += call + "; ";
    return text;
}

TEST(MapLoop, EveryFailureAfterConnectedUnmapsAtOnceAndMapsAgain)
{
    const struct {
        const char* what;
        std::vector<int> states;  // after the first map; the last repeats
        int deviceStatus;
        const char* reason;  // on standard error
    } rows[] = {
        {"the tunnel ended and the state stays 1 for good", {Pellix_CHANNEL_CONNECTING, Pellix_OK, 1}, Pellix_OK,
         "channel 1 failed or disconnected (the server says device pid@dev1 is online)"},
        {"the tunnel ended, the state 19", {Pellix_OK, Pellix_CHANNEL_UNKNOWN}, Pellix_OK,
         "channel 19 unknown"},
        {"the device went offline, the state stays 1", {Pellix_OK, Pellix_OK, 1}, Pellix_ERROR_OFFLINE,
         "the server says device pid@dev1 is offline or unknown (9)"},
        {"1 before the channel ever connected", {Pellix_CHANNEL_CONNECTING, 1}, Pellix_OK, "channel 1 failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        volatile std::sig_atomic_t stop = 0;
        ScriptedLibrary library;
        library.states = row.states;
        library.deviceStatus = row.deviceStatus;
        // The failure shows at query states.size(); a loop that waited for
        // it to leave would still be polling after this many more.
        library.queryBudget = static_cast<int>(row.states.size()) + 5;
        std::string lines, said;
        runLoop(library, stop, nullptr, lines, said);

        const std::string calls = joined(library.calls);
        EXPECT_EQ(2, library.maps) << calls << "\n" << lines;
        // The failure's poll is followed by the unmapping, and nothing but
        // the question why comes before the next map.
        const std::string failure = "state " + std::to_string(row.states.back()) + "; ";
        EXPECT_NE(calls.find(failure + "unmap; device; map; "), std::string::npos) << calls;
        EXPECT_EQ(calls.find(failure + "state"), std::string::npos) << calls;
        EXPECT_NE(lines.find("unmapped 18080, mapping again in 1 s\n"), std::string::npos) << lines;
        EXPECT_NE(said.find(row.reason), std::string::npos) << said;
    }
}

// A tunnel that connects, serves and ends between two polls never shows
// "connected" to a poll; the library's own record (the sessions it made,
// only ever on a connected tunnel) says it connected, so the wait starts
// over at 1 s after each. A tunnel that served nothing still doubles it.
TEST(MapLoop, BackOffStartsOverAfterATunnelThatServedBetweenPolls)
{
    const struct {
        const char* what;
        bool eachTunnelServes;
        const char* waits;  // the "mapping again in" lines, in order
    } rows[] = {
        {"each tunnel served a connection", true, "1 1 "},
        {"no tunnel served", false, "1 2 "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        volatile std::sig_atomic_t stop = 0;
        ScriptedLibrary library;
        // Each mapping: connecting at the first poll, ended at the next.
        library.states = {Pellix_CHANNEL_CONNECTING, 1};
        library.cycle = true;
        library.eachTunnelServes = row.eachTunnelServes;
        library.stopAtMap = 3;
        library.queryBudget = 100;
        std::string lines, said;
        runLoop(library, stop, &sessionsServed, lines, said);
        std::string waits;
        const std::string again = "unmapped 18080, mapping again in ";
        for (size_t at = lines.find(again); at != std::string::npos; at = lines.find(again, at + 1))
            waits += lines.substr(at + again.size(), lines.find(' ', at + again.size()) - at - again.size()) + " ";
        EXPECT_EQ(row.waits, waits) << lines;
        EXPECT_EQ(std::string::npos, lines.find("channel 0 connected")) << "no poll saw it connected";
    }
}

}  // namespace
