// simdevice: the simulated LAN device as a program. Prints "listening
// IP:PORT" and then one line per datagram until interrupted (or for
// --seconds).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "SimFile.h"
#include "SimProgram.h"
#include "SimTunnelMain.h"

namespace {

// The device's datagrams as printNewRecords reads a stand-in's records.
struct QueryLog {
  // Only a reference, so the device must outlive this log; main declares the device first.
  const sim::SimDevice& device;
  void waitForRecords(size_t count, int timeoutMs) const { device.waitForQueries(count, timeoutMs); }
  std::vector<sim::SimDeviceQuery> recordsSince(size_t first, size_t& missed) const {
    return device.queriesSince(first, missed);
  }
};

// A signal handler may portably write little more than this type, so the handler only sets the
// flag and the loop in main does the stopping.
volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

const char kUsage[] =
    "usage: simdevice --key KEY | --any-key [options]\n"
    "  --key KEY            the device key it answers for (pid@id or id)\n"
    "  --any-key            answer every key (plays another device)\n"
    "  --bind IP            address to listen on (default 0.0.0.0)\n"
    "  --port N             UDP port (default 28591)\n"
    "  --dialect 0|2        signalling dialect (2 is enciphered with PELLIX_SIGNAL_KEY_MODE2)\n"
    "  --devinfo FILE       JSON file sent, enciphered, as device information\n"
    "  --dev-version TEXT   DevVersion of the answer (default 6.7.15)\n"
    "  --script WHAT        answer (default), status:CODE, nobody, garbage, silence, delay:MS\n"
    "  --seconds N          stop after N seconds (default: run until interrupted)\n"
    "       simdevice --tunnel ptcp --peer-port N [options]   the device side of a tunnel (--tunnel --help)\n"
    "       simdevice --p2p-server IP:PORT ... runs the device behind NAT (simdevice --p2p-server x --help)\n";

bool readScript(const std::string& text, sim::SimDeviceConfig& config) {
  size_t colon = text.find(':');
  std::string word = text.substr(0, colon);
  // Without a colon the number is -1, which the range checks for status and delay refuse, so both
  // words need a number. "delay:500" splits into "delay" and 500; the words without a number
  // ignore whatever follows a colon.
  int number = colon == std::string::npos ? -1 : std::atoi(text.c_str() + colon + 1);
  if (word == "answer") config.script = sim::DeviceScript::answer;
  else if (word == "nobody") config.script = sim::DeviceScript::noBody;
  else if (word == "garbage") config.script = sim::DeviceScript::garbage;
  else if (word == "silence") config.script = sim::DeviceScript::silence;
  else if (word == "status" && number >= 100 && number <= 999) {
    config.script = sim::DeviceScript::status;
    config.status = number;
  } else if (word == "delay" && number >= 0) {
    config.script = sim::DeviceScript::delay;
    config.delayMs = number;
  } else {
    return false;
  }
  return true;
}

// Steady rather than wall time, so setting the host's clock does not move the --seconds deadline.
// The value only means something as a difference from another nowMs().
uint64_t nowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

// Declared by hand outside the unnamed namespace, which would give it internal linkage and leave
// the definition in the other file unreachable.
int runP2pDevice(int argc, char** argv);  // simdevice_p2p.cpp

int main(int argc, char** argv) {
  // The mode is searched for before any option is parsed, so its word may stand anywhere and the
  // other program gets the whole command line. This also sends "--p2p-server x --help" to that
  // program's usage instead of the one here.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--tunnel") return sim::runTunnelDevice(argc, argv);
    if (std::string(argv[i]) == "--p2p-server") return runP2pDevice(argc, argv);
  }
  sim::SimDeviceConfig config;
  int seconds = 0;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option == "--any-key") {
      config.anyKey = true;
      continue;
    }
    // --help and --any-key are dealt with above; whatever is left takes a value, so a last word
    // without one is a usage error.
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const char* value = argv[++i];
    if (option == "--key") config.key = value;
    else if (option == "--bind") config.bindIp = value;
    else if (option == "--port") config.port = std::atoi(value);
    else if (option == "--dialect") config.dialect = std::atoi(value);
    else if (option == "--dev-version") config.devVersion = value;
    else if (option == "--seconds") seconds = std::atoi(value);
    else if (option == "--script") {
      if (!readScript(value, config)) {
        std::fprintf(stderr, "bad script %s\n", value);
        return 2;
      }
    } else if (option == "--devinfo") {
      if (!sim::readWholeFile(value, config.devInfoJson)) {
        std::fprintf(stderr, "cannot read %s\n", value);
        return 2;
      }
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  sim::SimDevice device;
  std::string error;
  if (!device.start(config, error)) {
    std::fprintf(stderr, "failed: %s\n", error.c_str());
    // A start that fails with neither a key nor --any-key counts as a usage error (2), like the
    // bad options above; other failures give 1.
    return config.key.empty() && !config.anyKey ? 2 : 1;
  }
  // Installed only after a successful start: until then an interrupt ends the process in the
  // default way.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("listening %s:%d\n", config.bindIp.c_str(), config.port);
  // Output to a pipe is buffered in blocks, so without the flush a script waiting for this line
  // could wait for good.
  std::fflush(stdout);
  size_t shown = 0;
  const QueryLog log{device};
  // 0 stands for no deadline, which is also what a negative --seconds gives. The cast comes before
  // the multiplication so that the milliseconds are counted in 64 bits: 3000000 seconds would
  // overflow an int.
  uint64_t end = seconds > 0 ? nowMs() + static_cast<uint64_t>(seconds) * 1000 : 0;
  // The flag and the deadline are looked at only between passes, so stopping waits until
  // printNewRecords returns.
  while (!gStop && (end == 0 || nowMs() < end)) {
    sim::printNewRecords(log, shown, [](const sim::SimDeviceQuery& q) {
      // An empty key marks a datagram that was not the query; it is still listed with its sender.
      std::printf("query %s %s\n", q.peer.c_str(), q.key.empty() ? "(not the query)" : q.key.c_str());
    });
  }
  device.stop();
  return 0;
}
