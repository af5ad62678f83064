// pellix_demo's words for a round (tools/demo/RoundWords.h), no root needed:
// - the table's "channel codes" cell shows every code the mapping program
//   printed, each change once, a repeated run of changes once with its
//   count (a round that failed shows its codes, never "-"); a round whose
//   fetch came through is shown connected, the program's poll or not;
// - a round with no byte says in words what to check, whatever it had to go
//   on: a final refusal's channel code, the code in the program's reason for
//   mapping again (its bare "(10)" explained), a channel that connected, or
//   none of these; a server made absent on purpose is named with its setting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RoundWords.h"

namespace {

using linkdemo::NoByteFacts;

const std::string kAgain10 = "the server could not be asked about device pid@dev1 (10)";

TEST(RoundWords, TheCellShowsTheCodesTheProgramPrinted)
{
    struct Row {
        const char* name;
        std::vector<std::string> lines;
        std::string cell;
    };
    const std::vector<Row> rows = {
        {"none", {"pellixmap: the server could not be asked (10); mapping again in 1 s"}, "-"},
        {"connected", {"channel 11 connecting", "channel 11 connecting", "mapped 18080 127.0.0.1", "channel 0 connected"},
         "11 connecting -> 0 connected"},
        {"failed once", {"channel 11 connecting", "channel 1 failed or disconnected", "unmapped 18080, mapping again in 1 s"},
         "11 connecting -> 1 failed or disconnected"},
        {"failed over and over",
         {"channel 11 connecting", "channel 1 failed or disconnected", "channel 11 connecting",
          "channel 1 failed or disconnected", "channel 11 connecting", "channel 1 failed or disconnected",
          "channel 11 connecting"},
         "(11 connecting -> 1 failed or disconnected) x3 -> 11 connecting"},
        {"connected and dropped twice",
         {"channel 11 connecting", "channel 0 connected", "channel 1 failed or disconnected", "channel 11 connecting",
          "channel 0 connected", "channel 1 failed or disconnected"},
         "(11 connecting -> 0 connected -> 1 failed or disconnected) x2"},
        {"refused after a failure",
         {"channel 11 connecting", "channel 1 failed or disconnected", "channel 11 connecting",
          "channel 14 device password authentication failed"},
         "11 connecting -> 1 failed or disconnected -> 11 connecting -> 14 device password authentication failed"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(linkdemo::channelCodes(row.lines), row.cell) << row.name;
    }
}

// A round whose fetch came through was connected, whether or not the
// program's once-a-second poll said so before it ended: a Ctrl-C right after
// a finished fetch showed "11 connecting" for such a round.
TEST(RoundWords, AFetchedRoundIsNeverShownStillConnecting)
{
    struct Row {
        const char* name;
        std::vector<std::string> lines;
        std::string cell;
    };
    const std::vector<Row> rows = {
        {"said connected", {"channel 11 connecting", "mapped 18080 127.0.0.1", "channel 0 connected"},
         "11 connecting -> 0 connected"},
        {"poll not yet come", {"channel 11 connecting", "mapped 18080 127.0.0.1"},
         "11 connecting -> 0 connected (seen by the fetch)"},
        {"no state said", {"mapped 18080 127.0.0.1"}, "0 connected (seen by the fetch)"},
        {"connected, then ended",
         {"channel 11 connecting", "channel 0 connected", "channel 1 failed or disconnected"},
         "11 connecting -> 0 connected -> 1 failed or disconnected"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(linkdemo::channelCodesOfFetchedRound(row.lines), row.cell) << row.name;
    }
}

TEST(RoundWords, ARoundWithNoByteSaysWhatToCheck)
{
    struct Row {
        const char* name;
        NoByteFacts facts;
        std::string check;
    };
    const std::string failedTwice[] = {"channel 11 connecting", "channel 1 failed or disconnected"};
    const std::vector<Row> rows = {
        {"the server made absent",
         {{failedTwice[0], failedTwice[1], failedTwice[0]}, kAgain10, "203.0.113.2:9",
          "PELLIX_DEMO_ABSENT_SERVER_ROUND=2"},
         "the device query got no answer (10): check that the P2P server runs and answers at 203.0.113.2:9 "
         "(PELLIX_DEMO_ABSENT_SERVER_ROUND=2 gave this round 203.0.113.2:9, where nothing listens)"},
        {"the device offline",
         {{failedTwice[0], failedTwice[1]}, "the server says device pid@dev1 is offline (9)", "203.0.113.2:6000", ""},
         "the server says the device is offline (9): check that the device runs and registered with the server at "
         "203.0.113.2:6000 (the device's log)"},
        {"the login refused",
         {{}, "the server refused the query about device pid@dev1 (unauthorized, 7): check --user", "203.0.113.2:6000", ""},
         "the server refused the login (7): check --user and PELLIX_SERVER_PASSWORD against its account"},
        {"a final refusal wins over the reason",
         {{failedTwice[0], "channel 15 device password salt invalid"}, kAgain10, "203.0.113.2:6000", ""},
         "pellixmap's channel code 15 (device password salt invalid): check that PELLIX_LOCALADDR_IV is the "
         "device's (it could not decipher the request)"},
        {"connected, no answer",
         {{failedTwice[0], "channel 0 connected"}, "", "203.0.113.2:6000", ""},
         "the channel connected but no answer came through it: check the device's log and its HTTP server "
         "(127.0.0.1:8000 in the device's namespace)"},
        {"no link, no reason",
         {{failedTwice[0], failedTwice[1], failedTwice[0]}, "a reason in words of its own", "203.0.113.2:6000", ""},
         "no link came up: check the library log for each link kind's failure and the device's log"},
        {"nothing printed", {{}, "", "203.0.113.2:6000", ""}, "pellixmap printed no channel state: check its output"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(linkdemo::whatToCheck(row.facts), row.check) << row.name;
    }
}

}  // namespace
