// What the small simulated programs share: reading "--name value" pairs and
// running until SIGINT, SIGTERM or the given number of seconds.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// The "--name value" pairs of the command line. -1 when they were read; else
// the exit code (0 after --help printed the usage, 2 after a lone option).
int readOptionPairs(int argc, char** argv, const char* usage,
                    std::vector<std::pair<std::string, std::string>>& pairs);

// Calls `step` (which should wait about 100 ms for news) until a stop signal
// or, when seconds > 0, that many seconds.
void runUntilStopped(int seconds, const std::function<void()>& step);

}  // namespace sim
