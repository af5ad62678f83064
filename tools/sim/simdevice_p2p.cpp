// simdevice --p2p-server: the simulated device behind NAT, registered with a
// P2P server, answering "p2p-channel", punching and echoing or serving the
// tunnel (SimP2PDevice).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "PTCP/ChannelTypes.h"
#include "SimP2PDevice.h"

namespace {

// In the unnamed namespace, as are onSignal and kUsage, because simdevice.cpp defines the same
// names and both files are linked into one program. Each run mode thus polls the flag that its own
// handler sets.
volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

const char kUsage[] =
    "usage: simdevice --p2p-server IP:PORT --key KEY --password TEXT [options]\n"
    "  --user NAME          device user the client proves (default admin)\n"
    "  --bind IP            the device's socket address (default 0.0.0.0)\n"
    "  --version TEXT       version answered (default 6.7.15; empty: no byte inversion)\n"
    "  --sversion TEXT      signalling version answered (default 1.1.0)\n"
    "  --nat-value N        NatValueT answered and used by the punch (default 0)\n"
    "  --real-nat-value N   RealNatValueT answered (default 0)\n"
    "  --policy TEXT        link policy answered (default p2p,udprelay)\n"
    "  --trans-type 0|1     transport answered when asked: 0 PTCP, 1 nolt (default 0)\n"
    "  --lan 0|1            also answer the local-channel broadcast on UDP 28591 (default 0)\n"
    "  --older 0|1          an older device: p2p-channel without a password proof is answered\n"
    "  --serve echo|tunnel  echo each channel (default), or serve the tunnel over it: sessions\n"
    "                       to TCP servers on this host's 127.0.0.0/8\n"
    "  --punch 0|1          punch after answering p2p-channel (default 1; 0: the client's P2P\n"
    "                       kind fails, the relay's road still punches)\n"
    "  --switch-punch second|late\n"
    "                       relay tunnels on a socket and thread of their own, a later punched\n"
    "                       P2P channel handed to the running one (the client's move to P2P):\n"
    "                       second: the first P2P try is not punched, the second is; late: the\n"
    "                       first try's punch waits until the relay tunnel runs\n"
    "  --p2p-after-relay 0|1\n"
    "                       1: a client's P2P try is answered at once but punched only once a\n"
    "                       relay tunnel of the same client address carried a session, so the\n"
    "                       relay answers first and the P2P path comes as a move; needs\n"
    "                       --link-clock (stopped as the try is answered)\n"
    "  --silence-ms N       a channel that hears nothing this long ends (default 30000; tests\n"
    "                       lengthen it so a vanished client's tunnel outlives them)\n"
    "  --link-clock FILE    a lab's shared link clock: with --switch-punch, stopped as the\n"
    "                       punched try is answered, until the lab lets it go\n"
    "  --punch-on-link-clock 0|1\n"
    "                       1: the device's own checks and channel wait read that clock too,\n"
    "                       and every punched try stops it as it is answered\n"
    "  --fin-after-reply BYTES\n"
    "                       a tunnel ends itself (its Fin) right after a session's reply of at\n"
    "                       least BYTES has gone out on its channel (a keep-alive server's:\n"
    "                       at the client's close, the server idle)\n"
    "  --fin-reply-at-most BYTES\n"
    "                       only a reply of at most BYTES ends it\n"
    "  --seconds N          stop after N seconds (default: run until interrupted)\n"
    "the local-address vector comes from PELLIX_LOCALADDR_IV\n";

}  // namespace

// Parses the options into a config, starts the device and then only waits for a signal or the
// deadline. Returns the program's exit code: 2 for a usage error, 1 when the device does not
// start, 0 after a normal stop. It gets the whole command line from main, so --p2p-server is read
// here again, as an ordinary option with its value.
int runP2pDevice(int argc, char** argv) {
  sim::SimP2PDeviceConfig config;
  int seconds = 0;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // No option here stands alone, so the arguments are read strictly in pairs. A closing --help
    // ends here too: it prints the usage to stderr and returns 2.
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    // The 0|1 switches fall into two groups. --lan and --older turn on for exactly "1", while
    // --punch, --punch-on-link-clock and --p2p-after-relay turn on for anything but "0": "--lan
    // yes" leaves it off, "--punch yes" leaves it on. A repeated option overwrites the earlier
    // value.
    std::string value = argv[++i];
    if (option == "--p2p-server") {
      // The last colon separates the port: in "HOST:8800" it is at 4, so the first 4 characters
      // are the address and the number is read from 5. Without a colon there is no default port to
      // fall back on, hence the usage error.
      size_t colon = value.rfind(':');
      if (colon == std::string::npos) {
        std::fputs(kUsage, stderr);
        return 2;
      }
      config.serverIp = value.substr(0, colon);
      config.serverPort = std::atoi(value.c_str() + colon + 1);
    } else if (option == "--key") config.key = value;
    else if (option == "--user") config.user = value;
    else if (option == "--password") config.password = value;
    else if (option == "--bind") config.bindIp = value;
    else if (option == "--version") config.version = value;
    else if (option == "--sversion") config.sVersion = value;
    else if (option == "--nat-value") config.natValueT = std::atoi(value.c_str());
    else if (option == "--real-nat-value") config.realNatValueT = std::atoi(value.c_str());
    else if (option == "--policy") config.policy = value;
    else if (option == "--trans-type") config.transType = std::atoi(value.c_str());
    else if (option == "--lan") config.answerLan = value == "1";
    else if (option == "--older") config.olderDevice = value == "1";
    else if (option == "--serve" && (value == "echo" || value == "tunnel"))
      config.serveTunnel = value == "tunnel";
    else if (option == "--punch") config.punchP2p = value != "0";
    else if (option == "--switch-punch" && (value == "second" || value == "late"))
      config.switchPunch = value;
    else if (option == "--link-clock") config.linkClockFile = value;
    else if (option == "--punch-on-link-clock") config.punchOnLinkClock = value != "0";
    else if (option == "--p2p-after-relay") config.p2pAfterRelay = value != "0";
    else if (option == "--fin-after-reply" && std::atoll(value.c_str()) > 0)
      config.finAfterReplyBytes = static_cast<uint64_t>(std::atoll(value.c_str()));
    else if (option == "--fin-reply-at-most" && std::atoll(value.c_str()) > 0)
      config.finReplyAtMostBytes = static_cast<uint64_t>(std::atoll(value.c_str()));
    else if (option == "--seconds") seconds = std::atoi(value.c_str());
    else if (option == "--silence-ms" && std::atoi(value.c_str()) > 0)
      Vornex::Tou::channelSilenceTimeoutMs.store(static_cast<uint32_t>(std::atoi(value.c_str())));
    else {
      // Reached by an unknown option, but also by a known one whose value its condition refuses,
      // such as "--serve both", "--silence-ms 0" or "--fin-after-reply 0". A new option with a
      // checked value should keep the check in its condition to end up here as well.
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // --silence-ms is the one setting that does not travel in config: the loop above has already
  // stored it in the channel library's process-wide timeout, so it is in place before the device
  // starts.
  sim::SimP2PDevice device;
  std::string error;
  // Handed to start, so the device's own events decide when a line is written, not the loop below.
  // The flush after each line lets a script reading through a pipe see it at once. It captures
  // nothing, so copies of it carry no lifetime to watch.
  auto print = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  if (!device.start(config, print, error)) {
    // A required option that was left out is not checked during parsing; if start refuses such a
    // config, its reason is printed here and the exit code is 1, not 2.
    std::fprintf(stderr, "failed: %s\n", error.c_str());
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  // With --seconds absent, 0 or negative this moment has already come, which is why the loop tests
  // seconds <= 0 before comparing with it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The handler only sets a flag, so this sleep bounds the reaction: a signal or the deadline is
  // noticed after about 50 ms at most. A longer sleep would delay every stop by as much.
  while (!gStop && (seconds <= 0 || std::chrono::steady_clock::now() < end))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Stopped explicitly while everything declared above still exists, and before 0 reports a normal
  // end.
  device.stop();
  return 0;
}
