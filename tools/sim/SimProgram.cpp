/*
 * Collects a program's option pairs and repeats its step until a stop flag or a deadline ends the
 * loop. The signal handler only sets the flag, which is tested between steps, so a step under way
 * finishes first.
 */
#include "SimProgram.h"

#include <csignal>
#include <cstdint>
#include <cstdio>

#include "SimServer.h"

namespace sim {

namespace {
volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }
}  // namespace

int readOptionPairs(int argc, char** argv, const char* usage,
                    std::vector<std::pair<std::string, std::string>>& pairs) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fputs(usage, stderr);
      return 2;
    }
    pairs.emplace_back(option, argv[++i]);
  }
  return -1;
}

void runUntilStopped(int seconds, const std::function<void()>& step) {
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  // 0 means no deadline. The seconds are widened before the multiplication, which could overflow
  // an int.
  const uint64_t end =
      seconds > 0 ? SimServer::nowMs() + static_cast<uint64_t>(seconds) * 1000 : 0;
  while (!gStop && (end == 0 || SimServer::nowMs() < end)) step();
}

}  // namespace sim
