// simrelay: the platform's UDP relay server and its agents, simulated. Prints
// the relay's address and the agents' ports, then one line per request it
// reads.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SimProgram.h"
#include "SimRelay.h"

namespace {

// Turns command-line options into a relay configuration, runs the relay until it is told to stop,
// and reports requests as they come in. Each rule goes straight into the relay while the options
// are read, so all of them are in place before start(); the other settings gather in config first.
// The exit code is 2 for an option refused here, 1 when the relay cannot start and 0 after a
// normal run.
const char kUsage[] =
    "usage: simrelay [--bind IP] [--relay-port N] [--agent-port N] [--agents N] [--agent-host IP]\n"
    "                [--user NAME] [--password TEXT] [--rule RULE]... [--seconds N]\n"
    "  each agent request gets an agent of its own, on the next free port of --agents ports\n"
    "  from --agent-port on (without it: any free port); at most --agents (256) open at once\n"
    "  rules by word agent (relay), start and bind (agent): status:CODE[:Name=value...] or\n"
    "  any other action for no answer (see SimScript.h)\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> options;
  const int exitCode = sim::readOptionPairs(argc, argv, kUsage, options);
  // A negative code means the options were read and the program goes on; zero or more is the code
  // to exit with at once.
  if (exitCode >= 0) return exitCode;
  sim::SimRelayConfig config;
  sim::SimRelay relay;
  std::string error;
  int seconds = 0;
  for (const auto& o : options) {
    const char* value = o.second.c_str();
    if (o.first == "--bind") config.bindIp = value;
    else if (o.first == "--relay-port") config.relayPort = std::atoi(value);
    else if (o.first == "--agent-port") config.agentPort = std::atoi(value);
    else if (o.first == "--agents") config.maxAgents = std::atoi(value);
    else if (o.first == "--agent-host") config.agentHost = value;
    else if (o.first == "--user") config.user = value;
    else if (o.first == "--password") config.password = value;
    else if (o.first == "--seconds") seconds = std::atoi(value);
    else if (o.first != "--rule" || !relay.addRule(value, error)) {
      // An unknown option gets here without calling addRule, because || stops at its first true
      // test; a refused rule leaves its reason in error.
      std::fprintf(stderr, "%s%s\n", kUsage, error.c_str());
      return 2;
    }
  }
  if (!relay.start(config, error)) {
    std::fprintf(stderr, "failed: %s\n", error.c_str());
    return 1;
  }
  // The printed range includes both ends: --agent-port 7000 with --agents 4 gives 7000-7003.
  if (config.agentPort != 0)
    std::printf("relay %s:%d agent ports %d-%d\n", config.bindIp.c_str(), relay.relayPort(), config.agentPort,
                config.agentPort + config.maxAgents - 1);
  else
    std::printf("relay %s:%d agent ports any\n", config.bindIp.c_str(), relay.relayPort());
  std::fflush(stdout);
  // Declared outside the callback so that the position in the records survives from one call to
  // the next.
  size_t shown = 0;
  sim::runUntilStopped(seconds, [&] {
    sim::printNewRecords(relay, shown, [](const sim::SimRelayRecord& r) {
      const std::string at = r.agentPort ? " at agent " + std::to_string(r.agentPort) : std::string();
      std::printf("request %s %s#%d dev %s%s\n", r.peer.c_str(), r.word.empty() ? "(other)" : r.word.c_str(),
                  r.count, r.dev.c_str(), at.c_str());
    });
  });
  relay.stop();
  return 0;
}
