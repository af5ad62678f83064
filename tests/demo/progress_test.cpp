// A long fetch's progress on a terminal (tools/demo/FetchProgress.h), on a
// clock the test steps and a file standing in for the terminal, no root
// needed. One table, each row held to the same properties: nothing shows
// before kQuietMs or without a terminal; after that a line a second, each
// written over the last ("\r"), with the bytes so far and the rate of the
// last second (from the first byte, 0 before it); and whatever was shown is
// wiped when the fetch ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "FetchProgress.h"

namespace {

using linkdemo::FetchProgress;

struct ProgressCase {
    const char* name;
    bool terminal;
    uint64_t firstByteMs;      // the first byte's time
    uint64_t endMs;            // the fetch's end
    uint64_t bytesPerStep;     // bytes per 100 ms step after the first byte
    std::vector<std::string> lines;  // what was shown, in order
};

std::string terminalText(FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    return text;
}

TEST(FetchProgress, ALongFetchShowsItsBytesAndRateOnATerminal)
{
    const std::string label = "[p2p] round 1, through the tunnel";
    // 1 MiB a second: 8.4 Mbit/s.
    const std::vector<ProgressCase> cases = {
        {"a short fetch", true, 0, 2900, 104858, {}},
        {"a long fetch", true, 0, 5500, 104858,
         {label + ": 3.0 of 20.0 MiB, 8.4 Mbit/s", label + ": 4.0 of 20.0 MiB, 8.4 Mbit/s",
          label + ": 5.0 of 20.0 MiB, 8.4 Mbit/s"}},
        {"a long wait for the first byte", true, 2500, 5500, 104858,
         {label + ": 0.5 of 20.0 MiB, 8.4 Mbit/s", label + ": 1.5 of 20.0 MiB, 8.4 Mbit/s",
          label + ": 2.5 of 20.0 MiB, 8.4 Mbit/s"}},
        {"no byte at all", true, 600000, 4500, 104858,
         {label + ": 0.0 of 20.0 MiB, 0.0 Mbit/s", label + ": 0.0 of 20.0 MiB, 0.0 Mbit/s"}},
        {"a fetch that stands still after its first byte", true, 0, 4500, 0,
         {label + ": 0.0 of 20.0 MiB, 0.0 Mbit/s", label + ": 0.0 of 20.0 MiB, 0.0 Mbit/s"}},
        {"no terminal", false, 0, 5500, 104858, {}},
    };
    for (const ProgressCase& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        uint64_t now = 0;
        {
            FetchProgress progress(c.terminal ? file : nullptr, label, 20u << 20, [&now] { return now; });
            uint64_t bytes = 0;
            for (; now <= c.endMs; now += 100) {
                // The first byte's step brings that byte alone.
                if (now >= c.firstByteMs) bytes += now == c.firstByteMs ? 1 : c.bytesPerStep;
                progress.update(bytes);
            }
        }
        const std::string text = terminalText(file);
        std::fclose(file);
        std::string expected;
        for (const std::string& line : c.lines) expected += "\r" + line + "\033[K";
        if (!c.lines.empty()) expected += "\r\033[K";
        EXPECT_EQ(text, expected);
    }
}

}  // namespace
