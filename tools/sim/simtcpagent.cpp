// simtcpagent: the platform's TCP relay agent, simulated. Prints the address
// it listens on, then one line per bind it reads.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SimProgram.h"
#include "SimTcpAgent.h"

namespace {

// Runs one simulated agent from command-line settings and prints its bind records as they appear.
// Rules are handed to the agent as they are read and the rest is collected in config, so start()
// comes after the whole option loop. Once started, the agent is watched by a callback until the
// run ends, and then stopped.
const char kUsage[] =
    "usage: simtcpagent [--bind IP] [--port N] [--dialect 0|2] [--user NAME] [--password TEXT]\n"
    "                   [--rule RULE]... [--seconds N]\n"
    "  rules by word client-bind / device-bind: status:CODE, drop, delay:MS, silent, split,\n"
    "  refuse (see SimScript.h)\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> options;
  const int exitCode = sim::readOptionPairs(argc, argv, kUsage, options);
  // Zero or more ends the program with that code; only a negative one lets it go on.
  if (exitCode >= 0) return exitCode;
  sim::SimTcpAgentConfig config;
  sim::SimTcpAgent agent;
  std::string error;
  int seconds = 0;
  for (const auto& o : options) {
    const char* value = o.second.c_str();
    if (o.first == "--bind") config.bindIp = value;
    else if (o.first == "--port") config.port = std::atoi(value);
    else if (o.first == "--dialect") config.dialect = std::atoi(value);
    else if (o.first == "--user") config.user = value;
    else if (o.first == "--password") config.password = value;
    else if (o.first == "--seconds") seconds = std::atoi(value);
    else if (o.first != "--rule" || !agent.addRule(value, error)) {
      // Both an unknown option and a rule that the agent refuses end here, before anything
      // listens.
      std::fprintf(stderr, "%s%s\n", kUsage, error.c_str());
      return 2;
    }
  }
  if (!agent.start(config, error)) {
    std::fprintf(stderr, "failed: %s\n", error.c_str());
    return 1;
  }
  // Asks the agent for its port, as the configured one need not be the number actually bound.
  std::printf("listening %s:%d\n", config.bindIp.c_str(), agent.port());
  std::fflush(stdout);
  size_t shown = 0;
  sim::runUntilStopped(seconds, [&] {
    sim::printNewRecords(agent, shown, [](const sim::SimBindRecord& r) {
      std::printf("bind %s %s#%d cseq %lld\n", r.peer.c_str(), r.word.empty() ? "(not a bind)" : r.word.c_str(),
                  r.count, r.cseq);
    });
  });
  agent.stop();
  return 0;
}
