// `./dev.sh demo --rounds N` (pellix_demo) counts every round: P2P over three
// rounds, the second without its server (PELLIX_DEMO_ABSENT_SERVER_ROUND=2,
// so no byte comes through the mapped port). The table's p2p row shows each
// round, round 2 as failed; standard error names every failed round and the
// demo exits 1. Rounds 1 and 3 pass or fail on their own (their outcome is
// only checked to agree between the table and standard error), so a good
// round after the failed one cannot hide it, nor can one before it.
// Root only: the demo builds its layout in network namespaces.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "DemoRun.h"
#include "E2eLab.h"

namespace {

// The cells of a table row ("a | b | c"), each trimmed.
std::vector<std::string> cells(const std::string& row) {
    std::vector<std::string> found;
    size_t start = 0;
    for (;;) {
        const size_t bar = row.find(" | ", start);
        std::string cell = row.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        cell.erase(cell.find_last_not_of(' ') + 1);
        found.push_back(cell);
        if (bar == std::string::npos) return found;
        start = bar + 3;
    }
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> found;
    for (std::string word; in >> word;) found.push_back(word);
    return found;
}

TEST(DemoRounds, AFailedRoundFailsTheDemo) {
    const std::string reason = e2e::E2eLab::skipReason(PELLIXMAP_PATH, "pellixmap is not built");
    if (!reason.empty()) GTEST_SKIP() << reason;
    const demotest::DemoRun run = demotest::runDemo(PELLIX_DEMO_PATH, {"--kinds", "p2p", "--rounds", "3", "--bytes", "1048576"},
                                                    {{"PELLIX_DEMO_ABSENT_SERVER_ROUND", "2"}});
    EXPECT_EQ(run.exitCode, 1) << run.output << run.errors;
    const std::vector<std::string> header = demotest::linesStartingWith(run.output, "kind ");
    const std::vector<std::string> rows = demotest::linesStartingWith(run.output, "p2p ");
    ASSERT_EQ(header.size(), 1u) << run.output;
    ASSERT_EQ(rows.size(), 1u) << run.output;
    const std::vector<std::string> titles = cells(header[0]);
    const std::vector<std::string> row = cells(rows[0]);
    ASSERT_EQ(row.size(), titles.size()) << rows[0];
    ASSERT_EQ(titles[4], "SHA-256");
    const std::vector<std::string> sha = words(row[4]);
    const std::vector<std::string> firstByte = words(row[5]);
    ASSERT_EQ(sha.size(), 3u) << rows[0];
    ASSERT_EQ(firstByte.size(), 3u) << rows[0];
    EXPECT_EQ(sha[1], "none") << rows[0];
    EXPECT_EQ(firstByte[1], "none") << rows[0];
    for (int round = 1; round <= 3; ++round) {
        const bool named = run.errors.find("p2p round " + std::to_string(round) + ": ") != std::string::npos;
        EXPECT_EQ(named, sha[round - 1] != "matches") << "round " << round << "\n" << rows[0] << "\n" << run.errors;
    }
}

}  // namespace
