// The demos' command lines as a user types them: --help prints the usage on
// standard output and exits 0; a bad argument is named with the reason in
// one line on standard error, the usage follows, and the exit is 2 before
// anything runs (no root needed). pellix_demo takes "--option=value" as
// "--option value", and "--" ends its options as getopt's does; ./dev.sh
// names a command it does not know.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DemoOptions.h"
#include "DemoRun.h"

namespace {

struct ArgumentCase {
    const char* program;
    std::vector<std::string> args;
    // Compared as a whole, so the wording is fixed. A known option in the joined form is reported
    // with a space (--rounds=0 as "--rounds 0"), while an unknown one keeps its spelling
    // (--bogus=1).
    std::string reason;  // standard error's first line
};

// Index 0 is the first line, 1 the second. For "reason\n" and index 1 the second read finds
// nothing and leaves an empty line, so a check for the usage there fails as it should.
std::string firstLine(const std::string& text, size_t index = 0) {
    std::istringstream lines(text);
    std::string line;
    // The reading is done in the condition, index + 1 times at most, so the body stays empty.
    for (size_t i = 0; i <= index && std::getline(lines, line); ++i) {
    }
    return line;
}

// The numbers sit right at the limits: 0 and 21 around the range 1 to 20, and 1073741825 one above
// 1 GiB. 99999999999999999999 does not fit in 64 bits and must still be called too large, not
// malformed. Where several words could be at fault, the first bad one is named, as in --bogus
// --rounds 2.
TEST(DemoArguments, ABadArgumentIsNamedWithItsReason) {
    const char* pellix = PELLIX_DEMO_PATH;
    const char* halvex = HALVEX_DEMO_PATH;
    const std::vector<ArgumentCase> cases = {
        {pellix, {"--rounds", "0"}, "pellix_demo: --rounds 0: wants a whole number from 1 to 20"},
        {pellix, {"--rounds", "21"}, "pellix_demo: --rounds 21: wants a whole number from 1 to 20"},
        {pellix, {"--rounds", "3x"}, "pellix_demo: --rounds 3x: wants a whole number from 1 to 20"},
        {pellix, {"--bogus"}, "pellix_demo: --bogus: unknown option"},
        {pellix, {"--bogus", "--rounds", "2"}, "pellix_demo: --bogus: unknown option"},
        {pellix, {"basics"}, "pellix_demo: basics: unexpected argument"},
        {pellix, {"--kinds", "nope"},
         "pellix_demo: --kinds nope: unknown kind \"nope\" (the kinds: p2p, udprelay, local, tcprelay)"},
        {pellix, {"--kinds", "p2p,nope"},
         "pellix_demo: --kinds p2p,nope: unknown kind \"nope\" (the kinds: p2p, udprelay, local, tcprelay)"},
        {pellix, {"--bytes", "-5"}, "pellix_demo: --bytes -5: wants a whole number of bytes above 0"},
        {pellix, {"--bytes", "0"}, "pellix_demo: --bytes 0: wants a whole number of bytes above 0"},
        {pellix, {"--bytes", "99999999999999999999"},
         "pellix_demo: --bytes 99999999999999999999: too large: at most 1073741824 bytes (1 GiB)"},
        {pellix, {"--bytes", "1073741825"}, "pellix_demo: --bytes 1073741825: too large: at most 1073741824 bytes (1 GiB)"},
        {pellix, {"--kinds", ",p2p"},
         "pellix_demo: --kinds ,p2p: kind 1 of the list is empty (the kinds: p2p, udprelay, local, tcprelay)"},
        {pellix, {"--kinds", "p2p,"},
         "pellix_demo: --kinds p2p,: kind 2 of the list is empty (the kinds: p2p, udprelay, local, tcprelay)"},
        {pellix, {"--kinds", "p2p,,local"},
         "pellix_demo: --kinds p2p,,local: kind 2 of the list is empty (the kinds: p2p, udprelay, local, tcprelay)"},
        // The joined form: the values before the bad one were taken.
        {pellix, {"--kinds=p2p", "--bytes=1000", "--rounds=0"}, "pellix_demo: --rounds 0: wants a whole number from 1 to 20"},
        {pellix, {"--kinds=nope"},
         "pellix_demo: --kinds nope: unknown kind \"nope\" (the kinds: p2p, udprelay, local, tcprelay)"},
        {pellix, {"--socat=1"}, "pellix_demo: --socat: takes no value"},
        {pellix, {"--bogus=1"}, "pellix_demo: --bogus=1: unknown option"},
        {pellix, {"--trans-type", "2"}, "pellix_demo: --trans-type 2: wants 0 (PTCP) or 1 (nolt)"},
        {pellix, {"--socat", "--rounds"}, "pellix_demo: --rounds: needs a value"},
        // "--" ends the options, as getopt takes it: what follows is an
        // operand, and the demo takes none; an option's value may be "--".
        {pellix, {"--", "x"}, "pellix_demo: x: unexpected argument"},
        {pellix, {"--socat", "--", "--rounds", "2"}, "pellix_demo: --rounds: unexpected argument"},
        {pellix, {"--", "--help"}, "pellix_demo: --help: unexpected argument"},
        {pellix, {"--", "-h"}, "pellix_demo: -h: unexpected argument"},
        {pellix, {"--rounds", "--"}, "pellix_demo: --rounds --: wants a whole number from 1 to 20"},
        {halvex, {"--bogus"}, "halvex_demo: --bogus: unknown option"},
        {halvex, {"-v", "extra"}, "halvex_demo: extra: unexpected argument"},
        {halvex, {"--log"}, "halvex_demo: --log: needs a value"},
        {DEV_SH_PATH, {"foo"}, std::string(DEV_SH_PATH) + ": foo: unknown command"},
    };
    for (const ArgumentCase& c : cases) {
        // The command line as typed, so that a failure shows which row it belongs to.
        std::string line = c.program;
        for (const std::string& arg : c.args) line += " " + arg;
        SCOPED_TRACE(line);
        const demotest::DemoRun run = demotest::runDemo(c.program, c.args);
        // A run killed by a signal would give a negative number here, so a crash cannot pass as a
        // rejected argument.
        EXPECT_EQ(run.exitCode, 2);
        // The usage belongs on standard error in this case; --help is what puts it on standard
        // output.
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(firstLine(run.errors), c.reason) << run.errors;
        // rfind with position 0 can match only at the very start, which makes this a starts-with
        // test on the second line.
        EXPECT_EQ(firstLine(run.errors, 1).rfind("usage: ", 0), 0u) << run.errors;
    }
}

// Calls the parser directly in the test process, so the accepted values can be read from Options
// without running the demo.
TEST(DemoArguments, AJoinedValueIsTakenAsTheSeparateOne) {
    // The same four settings written apart, joined and mixed. The mixed row ends with "--" and
    // nothing after it, which must not count as an operand or an error.
    const std::vector<std::vector<const char*>> spellings = {
        {"pellix_demo", "--kinds", "p2p,local", "--bytes", "1000", "--trans-type", "1", "--rounds", "3"},
        {"pellix_demo", "--kinds=p2p,local", "--bytes=1000", "--trans-type=1", "--rounds=3"},
        {"pellix_demo", "--kinds", "p2p,local", "--bytes=1000", "--trans-type", "1", "--rounds=3", "--"},
    };
    for (const std::vector<const char*>& argv : spellings) {
        // The first option word and the last word together tell the rows apart: the first ends in
        // 3, the second in --rounds=3, the third in "--".
        SCOPED_TRACE(std::string(argv[1]) + " ... " + argv.back());
        // A fresh object for each spelling, so values left from the row before cannot satisfy the
        // checks.
        linkdemo::Options o;
        // An empty string means the line was accepted; otherwise the reason is returned and shown
        // by the failed check. The count includes the program name at index 0, and no null pointer
        // follows the last word as it does in main's argv, so the parser has to go by the count.
        EXPECT_EQ(linkdemo::parseOptions(static_cast<int>(argv.size()), argv.data(), o), "");
        // The order matters too: the vector must hold the kinds as the list names them.
        EXPECT_EQ(o.kinds, (std::vector<e2e::Kind>{e2e::Kind::p2p, e2e::Kind::local}));
        EXPECT_EQ(o.bytes, 1000u);
        EXPECT_EQ(o.transType, 1);
        EXPECT_EQ(o.rounds, 3);
    }
}

TEST(DemoArguments, HelpIsTheUsageOnStandardOutput) {
    for (const char* program : {PELLIX_DEMO_PATH, HALVEX_DEMO_PATH}) {
        for (const char* help : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(program) + " " + help);
            const demotest::DemoRun run = demotest::runDemo(program, {help});
            EXPECT_EQ(run.exitCode, 0) << run.errors;
            // Standard error must stay empty, so the usage can be piped without a stray line.
            EXPECT_EQ(run.errors, "");
            EXPECT_EQ(run.output.rfind("usage: ", 0), 0u) << run.output;
            // The usage must also document the exit codes, beginning with 0.
            EXPECT_NE(run.output.find("Exit: 0 "), std::string::npos) << run.output;
        }
    }
}

}  // namespace
