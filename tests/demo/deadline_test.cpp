// How long a round of pellix_demo waits for its first byte
// (tools/demo/FirstByteDeadline.h), on a clock the test steps, over the two
// files a mapping writes (its library log and its own output), appended
// line by line as the mapping would:
// - a mapping that maps again and again keeps its library log growing; the
//   round still ends at 30 s of the clock, says once why it maps again, and
//   its failure says what it waited for;
// - a link try the device answered stops the round's clock while it is set
//   up (a busy machine slows it), and the round ends 30 s past the rest;
// - such a try whose library log stands still ends the round 30 s on.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "FirstByteDeadline.h"
#include "TempAppDir.h"

namespace {

struct Written {
    uint64_t atMs;
    bool library;  // to the library log, else to the program's output
    std::string line;
};

struct DeadlineCase {
    const char* name;
    std::vector<Written> script;
    uint64_t libraryEveryMs;  // a library line this often (0: none), as a working library writes
    uint64_t endsAtMs;
    std::string waitedFor;
    std::string saidOnce;  // what standard error says the round waits for ("": nothing)
};

const std::string kAgain = "pellixmap: the server could not be asked about device pid@dev1 (10); mapping again in ";
const std::string kAnswered = "[L4] Pellix_log: [10:00:02 trace P2PLinkThroughClient.cpp:293]0x1 peer sVersion:1.1.0, localPort:18080";

void append(const std::string& path, const std::string& line)
{
    std::ofstream(path, std::ios::app) << line << "\n";
}

TEST(FirstByteDeadline, TheRoundEndsAt30sOfItsClockWhateverTheLogDoes)
{
    const std::vector<DeadlineCase> cases = {
        {"the mapping maps again and again",
         {{3000, false, "channel 11 connecting"},
          {13000, false, "channel 1 failed or disconnected"},
          {13000, false, kAgain + "1 s"},
          {13000, false, "unmapped 18080, mapping again in 1 s"},
          {14000, false, "channel 11 connecting"},
          {24000, false, "channel 1 failed or disconnected"},
          {24000, false, kAgain + "2 s"},
          {24000, false, "unmapped 18080, mapping again in 2 s"},
          {26000, false, "channel 11 connecting"}},
         500,
         30000,
         "no byte through port 18080 within 30 s of the mapping's start; it was mapping again: the server could "
         "not be asked about device pid@dev1 (10)",
         "mapping again: the server could not be asked about device pid@dev1 (10)"},
        {"a link try the device answered is set up slowly",
         {{2000, false, "channel 11 connecting"},
          {2000, true, kAnswered},
          {47000, false, "channel 1 failed or disconnected"}},
         500,
         75000,
         "no byte through port 18080 within 30 s of the mapping's start (besides the 45 s its answered link tries "
         "took to set up)",
         ""},
        {"a link try the device answered stands still",
         {{2000, false, "channel 11 connecting"}, {2000, true, kAnswered}},
         0,
         32000,
         "no byte through port 18080: the link try the device answered stood still (no move in its library log) "
         "for 30 s",
         ""},
    };
    for (const DeadlineCase& c : cases) {
        SCOPED_TRACE(c.name);
        vxtest::TempAppDir dir;
        const std::string library = dir / "library.log", output = dir / "pellixmap.txt";
        uint64_t now = 0;
        linkdemo::FirstByteDeadline deadline(library, output, [&now] { return now; });
        std::vector<std::string> said;
        size_t next = 0;
        uint64_t endedAt = 0;
        // Steps of 100 ms on the test's clock, up to ten minutes of it.
        for (; now <= 600000; now += 100) {
            for (; next < c.script.size() && c.script[next].atMs <= now; ++next) {
                append(c.script[next].library ? library : output, c.script[next].line);
            }
            if (c.libraryEveryMs > 0 && now % c.libraryEveryMs == 0) {
                append(library, "[L4] Pellix_log: [10:00:00 trace SignalExchange.cpp:168]Send Request[7]");
            }
            const bool goOn = deadline.goOn();
            const std::string waiting = deadline.takeWaitingReason();
            if (!waiting.empty()) said.push_back(waiting);
            if (!goOn) {
                endedAt = now;
                break;
            }
        }
        EXPECT_EQ(endedAt, c.endsAtMs);
        EXPECT_EQ(deadline.waitedFor(18080), c.waitedFor);
        EXPECT_EQ(said, c.saidOnce.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.saidOnce});
    }
}

}  // namespace
