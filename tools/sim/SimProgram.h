// What the small simulated programs share: reading "--name value" pairs,
// running until SIGINT, SIGTERM or the given number of seconds, and printing
// the records as they come.
#pragma once

#include <cstddef>
#include <cstdio>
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

// One step of a program's log: waits about 100 ms for a record past `shown`
// (the count printed so far), prints each new one the source still keeps
// with `print`, says how many it dropped unprinted, and moves `shown` on.
// Only the new records are copied.
template <class Source, class Print>
void printNewRecords(const Source& source, size_t& shown, Print print) {
  source.waitForRecords(shown + 1, 100);
  size_t missed = 0;
  const auto records = source.recordsSince(shown, missed);
  if (missed > 0) std::printf("(%zu records dropped before they were printed)\n", missed);
  for (const auto& record : records) print(record);
  shown += missed + records.size();
  std::fflush(stdout);
}

}  // namespace sim
