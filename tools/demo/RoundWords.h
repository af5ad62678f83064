// pellix_demo's words for a round of a kind: the channel codes the mapping
// program printed, as the table's cell shows them, and what to check when
// no byte came through the mapped port.
//
// Locks: none; plain functions.
#pragma once

#include <string>
#include <vector>

namespace linkdemo {

// pellixmap's "channel C meaning" lines in the order printed, each change
// once ("11 connecting -> 0 connected"); a run of the same changes repeated
// is said once with its count ("(11 connecting -> 1 failed or disconnected)
// x3 -> 11 connecting"). "-" when the program printed none.
std::string channelCodes(const std::vector<std::string>& programLines);

// The same for a round whose fetch went through the mapped port: the
// channel was connected then, so when the program's lines do not say
// "0 connected" yet (it shows the state at its once-a-second poll, and a
// Ctrl-C right after the fetch ends it before the next one), the connection
// is added as the fetch saw it ("11 connecting -> 0 connected (seen by the
// fetch)"), never a round shown as still connecting.
std::string channelCodesOfFetchedRound(const std::vector<std::string>& programLines);

// What a round with no byte had to go on.
struct NoByteFacts {
    std::vector<std::string> programLines;  // the mapping program's own lines
    std::string mappingAgainReason;         // its reason for mapping again, its words ("": none)
    std::string server;                     // the server address the mapping was given ("IP:PORT")
    std::string absentServerSetting;        // "PELLIX_DEMO_ABSENT_SERVER_ROUND=N" when it made the server absent
};

// What to check, in words ("check that ..."), from the last channel code,
// the code in the program's reason (the number in its last parentheses)
// and what the round was given.
std::string whatToCheck(const NoByteFacts& facts);

}  // namespace linkdemo
