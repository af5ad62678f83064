// simrelay: the platform's UDP relay server and agent, simulated. Prints the
// two addresses, then one line per request it reads.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SimProgram.h"
#include "SimRelay.h"

namespace {

const char kUsage[] =
    "usage: simrelay [--bind IP] [--relay-port N] [--agent-port N] [--agent-host IP]\n"
    "                [--user NAME] [--password TEXT] [--rule RULE]... [--seconds N]\n"
    "  rules by word agent (relay), start and bind (agent): status:CODE[:Name=value...] or\n"
    "  any other action for no answer (see SimScript.h)\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> options;
  const int exitCode = sim::readOptionPairs(argc, argv, kUsage, options);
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
    else if (o.first == "--agent-host") config.agentHost = value;
    else if (o.first == "--user") config.user = value;
    else if (o.first == "--password") config.password = value;
    else if (o.first == "--seconds") seconds = std::atoi(value);
    else if (o.first != "--rule" || !relay.addRule(value, error)) {
      std::fprintf(stderr, "%s%s\n", kUsage, error.c_str());
      return 2;
    }
  }
  if (!relay.start(config, error)) {
    std::fprintf(stderr, "failed: %s\n", error.c_str());
    return 1;
  }
  std::printf("relay %s:%d agent %s:%d\n", config.bindIp.c_str(), relay.relayPort(),
              config.bindIp.c_str(), relay.agentPort());
  std::fflush(stdout);
  size_t shown = 0;
  sim::runUntilStopped(seconds, [&] {
    relay.waitForRecords(shown + 1, 100);
    std::vector<sim::SimRelayRecord> records = relay.records();
    for (; shown < records.size(); ++shown)
      std::printf("request %s %s#%d dev %s\n", records[shown].peer.c_str(),
                  records[shown].word.empty() ? "(other)" : records[shown].word.c_str(),
                  records[shown].count, records[shown].dev.c_str());
    std::fflush(stdout);
  });
  relay.stop();
  return 0;
}
