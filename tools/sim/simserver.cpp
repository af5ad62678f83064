// simserver: the simulated P2P server as a program, for people and for tests
// that run in network namespaces. Prints "listening IP:PORT" and then one
// line per request until interrupted (or for --seconds).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "SimFile.h"
#include "SimProgram.h"
#include "SimServer.h"

namespace {

// Reads the options into a configuration and a list of rule texts, starts the server, then loops
// printing requests until a signal or the time limit ends it. Rules are parsed only once the whole
// command line has been read, and added before start(), so they already apply to the first
// request. Wrong options, an unreadable file or a bad rule exit with 2, a failed start with 1.
volatile std::sig_atomic_t gStop = 0;
// The handler does no more than set a flag of the one integer type that standard C++ lets a
// handler write; the loop in main sees it at its next test and the shutdown runs there.
void onSignal(int) { gStop = 1; }

const char kUsage[] =
    "usage: simserver [options]\n"
    "  --bind IP            address to listen on (default 127.0.0.1)\n"
    "  --port N             UDP port (default 0: any free port)\n"
    "  --dialect 0|2        signalling dialect (2 is enciphered with PELLIX_SIGNAL_KEY_MODE2)\n"
    "  --user NAME          WSSE login user (default admin)\n"
    "  --password TEXT      WSSE login password (default admin)\n"
    "  --us TEXT            US field of server information, the device-query server\n"
    "                       (default :PORT, this server's own port on the address the\n"
    "                       client logged in to)\n"
    "  --ps TEXT            PS field of server information (default 127.0.0.1)\n"
    "  --device ID          a device that is online (repeatable)\n"
    "  --devinfo FILE       JSON file sent, enciphered, as device information\n"
    "  --dev-version TEXT   DevVersion of device information (default 6.7.15)\n"
    "  --date-skew SEC      the server clock minus the real clock (default 0)\n"
    "  --created-window SEC refuse a WSSE Created further off the server clock (default 0: off)\n"
    "  --stun HOST:PORT     STUN field of the NAT prober's answer (default 127.0.0.1:3478)\n"
    "  --stun-ports TEXT    PortNum field of that answer (default 3)\n"
    "  --tcp-agent IP:PORT  TCP relay agent named in tcprelay-channel answers\n"
    "  --relay IP:PORT      relay server named in /online/relay answers\n"
    "  --check-space TEXT   CheckSpace field of that answer (default: none)\n"
    "  --rule RULE          scripting rule WORD[#N[-M]]:ACTION[:ARG...] (repeatable)\n"
    "  --seconds N          stop after N seconds (default: run until interrupted)\n";

}  // namespace

int main(int argc, char** argv) {
  sim::SimConfig config;
  std::vector<std::string> rules;
  int seconds = 0;
  bool usGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Every option but --help takes a value, so an option in last place is an error: "simserver
    // --port" stops here with i = 1 and argc = 2. The --help test has to stay above this one to
    // work on its own.
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    // Taking the value moves i past it, so the loop's own step lands on the next option. The value
    // is taken as it stands, even if it begins with dashes.
    const char* value = argv[++i];
    if (option == "--bind") config.bindIp = value;
    else if (option == "--port") config.port = std::atoi(value);
    else if (option == "--dialect") config.dialect = std::atoi(value);
    else if (option == "--user") config.user = value;
    else if (option == "--password") config.password = value;
    else if (option == "--us") {
      config.us = value;
      // Remembers that the option was given, whatever its text, so that the default filled in
      // after start() does not replace it.
      usGiven = true;
    }
    else if (option == "--ps") config.ps = value;
    else if (option == "--device") config.onlineDevices.insert(value);
    else if (option == "--dev-version") config.devVersion = value;
    else if (option == "--date-skew") config.dateSkewSeconds = std::atoi(value);
    else if (option == "--created-window") config.createdWindowSeconds = std::atoi(value);
    else if (option == "--rule") rules.push_back(value);
    else if (option == "--stun") config.stun = value;
    else if (option == "--stun-ports") config.stunPorts = value;
    else if (option == "--tcp-agent") config.tcpAgent = value;
    else if (option == "--relay") config.relay = value;
    else if (option == "--check-space") config.checkSpace = value;
    else if (option == "--seconds") seconds = std::atoi(value);
    else if (option == "--devinfo") {
      // The file is read while the options are parsed, so one that cannot be read ends the program
      // before the server starts.
      if (!sim::readWholeFile(value, config.devInfoJson)) {
        std::fprintf(stderr, "cannot read %s\n", value);
        return 2;
      }
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  sim::SimServer server;
  std::string error;
  for (const std::string& text : rules) {
    sim::SimRule rule;
    if (!sim::parseRule(text, rule, error)) {
      std::fprintf(stderr, "bad rule %s: %s\n", text.c_str(), error.c_str());
      return 2;
    }
    server.addRule(rule);
  }
  if (!server.start(config, error)) {
    std::fprintf(stderr, "failed: %s\n", error.c_str());
    return 1;
  }
  // A client asks device state at the US address; without one of its own
  // this server answers those queries itself.
  if (!usGiven) server.setUs(":" + std::to_string(server.port()));
  // From here on SIGINT and SIGTERM end the loop rather than the process, so that server.stop() is
  // reached.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  // The port comes from the server, not from config: with --port 0 the number is not known until
  // the socket is bound.
  std::printf("listening %s:%d\n", config.bindIp.c_str(), server.port());
  // Output to a pipe is held in a buffer, and a test waiting for this line would not see it
  // without the flush.
  std::fflush(stdout);
  size_t shown = 0;
  // An end of 0 means no time limit, which is also what a negative --seconds gives. The cast comes
  // before the multiplication because 3000000 seconds make 3000000000 ms, more than a 32-bit int
  // holds.
  uint64_t end = seconds > 0 ? sim::SimServer::nowMs() + static_cast<uint64_t>(seconds) * 1000 : 0;
  while (!gStop && (end == 0 || sim::SimServer::nowMs() < end)) {
    sim::printNewRecords(server, shown, [](const sim::SimRequest& r) {
      std::printf("request %s %s#%d (%zu bytes)\n", r.peer.c_str(),
                  r.word.empty() ? "(not a request)" : r.word.c_str(), r.count, r.text.size());
    });
  }
  server.stop();
  return 0;
}
