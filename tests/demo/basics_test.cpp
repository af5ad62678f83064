// `./dev.sh demo basics` (halvex_demo) as a user runs it, with and without
// -v: each channel pair's results on standard output (both ends' RESULT
// lines with bytes and hashes, each end's received stream the other's sent
// one, whole; their PERF and STAT figures), both noltxfer lines, and exit 0.
// The libraries' lines go to standard error with -v only, never between the
// results.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "DemoRun.h"

namespace {

using demotest::linesStartingWith;

constexpr uint64_t kPairBytes = 4 << 20;           // what each end of a pair sends
constexpr uint64_t kConnectionBytes = 16 << 20;    // what the noltxfer sender moves
const char* const kDriverLine = " pass 1 after ";  // a worker thread's log line

// The text under the heading "== title ==", up to the next heading.
std::string section(const std::string& output, const std::string& title) {
    const std::string heading = "== " + title + " ==\n";
    const size_t start = output.find(heading);
    if (start == std::string::npos) return "";
    const size_t body = start + heading.size();
    const size_t next = output.find("\n== ", body);
    return output.substr(body, next == std::string::npos ? std::string::npos : next + 1 - body);
}

// The value of "key=" in a line of key=value words, or "".
std::string field(const std::string& line, const std::string& key) {
    const std::string word = " " + key + "=";
    const size_t at = line.find(word);
    if (at == std::string::npos) return "";
    const size_t value = at + word.size();
    return line.substr(value, line.find(' ', value) - value);
}

struct VerbosityCase {
    const char* name;
    std::vector<std::string> args;
    bool libraryLinesOnStandardError;
};

TEST(DemoBasics, EveryPairShowsWhatArrived) {
    const std::vector<VerbosityCase> cases = {{"without -v", {}, false}, {"with -v", {"-v"}, true}};
    for (const VerbosityCase& c : cases) {
        SCOPED_TRACE(c.name);
        const demotest::DemoRun run = demotest::runDemo(HALVEX_DEMO_PATH, c.args);
        EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
        for (const char* pair :
             {"PTCP channels over loopback", "nolt channels over loopback", "TCP-relay channels over loopback"}) {
            SCOPED_TRACE(pair);
            const std::string text = section(run.output, pair);
            const std::vector<std::string> listen = linesStartingWith(text, "RESULT listen ");
            const std::vector<std::string> connect = linesStartingWith(text, "RESULT connect ");
            ASSERT_EQ(listen.size(), 1u) << run.output;
            ASSERT_EQ(connect.size(), 1u) << run.output;
            for (const auto& ends : {std::make_pair(listen[0], connect[0]), std::make_pair(connect[0], listen[0])}) {
                const std::string& receiver = ends.first;
                const std::string& sender = ends.second;
                EXPECT_EQ(field(sender, "sent"), std::to_string(kPairBytes)) << sender;
                EXPECT_EQ(field(receiver, "received"), std::to_string(kPairBytes)) << receiver;
                EXPECT_EQ(field(receiver, "receivedHash"), field(sender, "sentHash")) << receiver << "\n" << sender;
                EXPECT_EQ(field(receiver, "mismatches"), "0") << receiver;
                EXPECT_EQ(field(receiver, "complete"), "1") << receiver;
            }
            for (const char* figures : {"PERF listen ", "PERF connect ", "STAT listen ", "STAT connect "}) {
                EXPECT_EQ(linesStartingWith(text, figures).size(), 1u) << figures << "in:\n" << text;
            }
        }
        const std::string connections = section(run.output, "nolt connections over loopback");
        for (const char* role : {"role=send ", "role=recv "}) {
            const std::vector<std::string> lines = linesStartingWith(connections, role + std::string("bytes="));
            ASSERT_EQ(lines.size(), 1u) << role << "in:\n" << run.output;
            EXPECT_EQ(field(lines[0], "bytes"), std::to_string(kConnectionBytes)) << lines[0];
            EXPECT_EQ(field(lines[0], "check"), "ok") << lines[0];
        }
        EXPECT_EQ(run.output.find(kDriverLine), std::string::npos) << run.output;
        if (c.libraryLinesOnStandardError) {
            EXPECT_NE(run.errors.find(kDriverLine), std::string::npos) << run.errors;
        } else {
            EXPECT_EQ(run.errors, "");
        }
    }
}

}  // namespace
