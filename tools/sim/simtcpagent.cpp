// simtcpagent: the platform's TCP relay agent, simulated. Prints the address
// it listens on, then one line per bind it reads.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SimServer.h"
#include "SimTcpAgent.h"

namespace {

const char kUsage[] =
    "usage: simtcpagent [--bind IP] [--port N] [--dialect 0|2] [--user NAME] [--password TEXT]\n"
    "                   [--rule RULE]... [--seconds N]\n"
    "  rules by word client-bind / device-bind: status:CODE, drop, delay:MS, silent, split,\n"
    "  refuse (see SimScript.h)\n";

volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

}  // namespace

int main(int argc, char** argv) {
  sim::SimTcpAgentConfig config;
  std::vector<std::string> rules;
  int seconds = 0;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const char* value = argv[++i];
    if (option == "--bind") config.bindIp = value;
    else if (option == "--port") config.port = std::atoi(value);
    else if (option == "--dialect") config.dialect = std::atoi(value);
    else if (option == "--user") config.user = value;
    else if (option == "--password") config.password = value;
    else if (option == "--rule") rules.push_back(value);
    else if (option == "--seconds") seconds = std::atoi(value);
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  sim::SimTcpAgent agent;
  std::string error;
  for (const std::string& text : rules)
    if (!agent.addRule(text, error)) {
      std::fprintf(stderr, "bad rule %s: %s\n", text.c_str(), error.c_str());
      return 2;
    }
  if (!agent.start(config, error)) {
    std::fprintf(stderr, "failed: %s\n", error.c_str());
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("listening %s:%d\n", config.bindIp.c_str(), agent.port());
  std::fflush(stdout);
  size_t shown = 0;
  uint64_t end = seconds > 0 ? sim::SimServer::nowMs() + static_cast<uint64_t>(seconds) * 1000 : 0;
  while (!gStop && (end == 0 || sim::SimServer::nowMs() < end)) {
    agent.waitForRecords(shown + 1, 100);
    std::vector<sim::SimBindRecord> records = agent.records();
    for (; shown < records.size(); ++shown)
      std::printf("bind %s %s#%d cseq %lld\n", records[shown].peer.c_str(),
                  records[shown].word.empty() ? "(not a bind)" : records[shown].word.c_str(),
                  records[shown].count, records[shown].cseq);
    std::fflush(stdout);
  }
  agent.stop();
  return 0;
}
