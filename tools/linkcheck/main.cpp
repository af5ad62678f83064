// linkcheck: checks link prerequisites by hand.
//   --nat HOST:PORT  hands the NAT prober a P2P server, waits for its first
//                    measurement and prints valueT and realValueT.
//   --p2p HOST:PORT  runs one direct P2P link to a device through that server
//                    and prints its outcome; --bytes N also checks an echo.
//   --kind K         with --p2p: the link kind to run (p2p, relay or udprelay, local, tcprelay).
//   --all            with --p2p: the link-through client racing the chosen kinds.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Infra3/Time.h"
#include "LinkThrough/MultiStunClient.h"
#include "AllCheck.h"
#include "P2pCheck.h"
#include "RelayCheck.h"
#include "TcpRelayCheck.h"
#include "LibraryLines.h"
#include "ResultStream.h"
#include "UsageError.h"

using namespace Vornex::Tou;

namespace {

// Handed to each usageError call here; the help output prints it followed by kUsage.
const char kSynopsis[] =
    "usage: linkcheck --nat HOST:PORT [--client-type TEXT] [--dialect 0|2] [--wait-ms N]\n"
    "       linkcheck --p2p HOST:PORT [--kind p2p|relay|udprelay|local|tcprelay] --device KEY --dev-password TEXT\n"
    "                 [options]\n"
    "       linkcheck --p2p HOST:PORT --all [--kinds LIST] --device KEY --dev-password TEXT [options]\n";
// The defaults quoted in this text are set elsewhere, in main() and in the initializers of
// P2pOptions, so a changed default has to be changed here too.
const char kUsage[] =
    "  --nat HOST:PORT      the P2P server that names the probe service\n"
    "  --client-type TEXT   ToUType header value (default linkcheck)\n"
    "  --dialect 0|2        signalling dialect (default 0)\n"
    "  --wait-ms N          longest wait for a measurement (default 10000; with --p2p: 0,\n"
    "                       no measurement)\n"
    "prints \"valueT N\" and \"realValueT N\" (268435455: no measurement); exit 1 without one\n"
    "\n"
    "  --p2p HOST:PORT      the P2P server of the login\n"
    "  --kind KIND          p2p (default): the direct link; relay (or udprelay): the UDP relay link (the\n"
    "                       device's version from --dev-version; none: p2p-channel and ICE);\n"
    "                       local: the LAN broadcast to 28591 (the server is not asked);\n"
    "                       tcprelay: the TCP relay link through the agent the server names\n"
    "                       (--bytes: raw bytes over the stream)\n"
    "  --all                the link-through client races the enabled kinds (the login's\n"
    "                       options, or --kinds) on a driver thread; each success carries\n"
    "                       the --bytes echo at once; prints every kind's outcome and time\n"
    "  --kinds LIST         with --all: exactly these kinds, comma-separated from p2p,\n"
    "                       relay (or udprelay), local, tcprelay (options 19, 3, 9, 20)\n"
    "  --user NAME, --password TEXT   the login (default admin/admin)\n"
    "  --device KEY         the device key (pid@id or id)\n"
    "  --dev-user NAME, --dev-password TEXT, --salt TEXT   the device login\n"
    "  --dev-version TEXT, --dev-sversion TEXT   the device's versions, when known\n"
    "  --remote-port N      the device TCP port (default 80)\n"
    "  --option ID=VALUE    a login option over its default (repeatable), e.g. 24=0\n"
    "  --value-t N          announce this NAT value instead of the measured one\n"
    "  --bytes N            carry N bytes over a channel on the path and check the echo\n"
    "  --limit-ms N         longest wait for the link, and for the echo to move (default 120000)\n"
    "  -v, --verbose        the library's log lines on standard error (default: none there)\n"
    "  --log FILE           the library's log lines appended to FILE\n"
    "prints the result (error text), the path, transType and the time to connect;\n"
    "exit 0 on success, 1 on failure, 2 for a usage error\n";

// The whole text must be a decimal number: an empty string or "12x" fails, and out is then left as
// it was. strtoll clamps an overflowing value to the ends of long long, which lie outside the
// ranges passed in this program, so the range test rejects it without a look at errno.
bool readNumber(const char* text, long long low, long long high, long long& out) {
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

// The bounds are ints, so a value that passed readNumber survives the cast unchanged.
bool readInt(const char* text, int low, int high, int& out) {
  long long value = 0;
  if (!readNumber(text, low, high, value)) return false;
  out = static_cast<int>(value);
  return true;
}

// Splits at the last colon, so a host that contains colons stays whole: "::1:8000" gives host
// "::1" and port 8000. A missing colon, an empty host or a port outside 1 to 65535 fails, and
// svrAddr is then not touched.
bool readServer(const std::string& text, P2PServerInfo& info) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 ||
      !readInt(text.c_str() + colon + 1, 1, 65535, info.svrPort))
    return false;
  info.svrAddr = text.substr(0, colon);
  return true;
}

// The prober is a shared instance and is given its server before the first wait. The wait is cut
// into short pieces so that both the value and the deadline are looked at between them.
int runNat(const P2PServerInfo& info, int waitMs, FILE* results) {
  CMultiStunClient* prober = CMultiStunClient::instance();
  prober->setServerInfo(info);
  const uint64_t end = Vornex::Infra::monotonicMilliseconds() + static_cast<uint64_t>(waitMs);
  // The value is tested before the clock, so a measurement that is already there ends the loop at
  // once. The deadline is not checked during a wait, so the last one may end past it.
  while (prober->getRealValueT() == natValueTUnknown &&
         Vornex::Infra::monotonicMilliseconds() < end)
    prober->waitNatInfo(100);
  // Both values are printed even without a measurement; the exit code tells the two cases apart by
  // realValueT.
  std::fprintf(results, "valueT %d\nrealValueT %d\n", prober->getValueT(), prober->getRealValueT());
  std::fflush(results);
  return prober->getRealValueT() == natValueTUnknown ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  FILE* results = cli::claimStandardOutputForResults();
  if (cli::wantsHelp(argc, argv)) {
    std::fprintf(results, "%s%s", kSynopsis, kUsage);
    return 0;
  }
  std::string nat, p2p;
  linkcheck::P2pOptions p2pOptions;
  // An alias into p2pOptions, so the login, dialect and client type options serve both modes, and
  // the address parsed below lands where the link checks read it.
  P2PServerInfo& info = p2pOptions.server;
  info.clienType = "linkcheck";
  info.username = "admin";
  info.svrPassword = "admin";
  // -1 means the option was not given. The default depends on the mode, which is known only after
  // all arguments are read.
  int waitMs = -1;
  std::string kind = "p2p";
  bool all = false;
  for (int i = 1; i < argc; ++i) {
    // These options are taken out first, ahead of the test below that demands a value after the
    // option.
    if (cli::takeLibraryLineOption(argc, argv, i)) continue;
    std::string option = argv[i];
    if (option == "--all") {
      all = true;
      continue;
    }
    if (i + 1 >= argc) return cli::usageError("linkcheck", option + " needs a value", kSynopsis);
    // The next argument is taken as the value whatever it looks like: "--user --all" sets the user
    // name to "--all" and does not turn on the race.
    const char* value = argv[++i];
    bool ok = true;
    long long number = 0;
    if (option == "--nat") nat = value;
    else if (option == "--p2p") p2p = value;
    else if (option == "--kind") {
      // Folding the alias here lets the validation below and the dispatch at the end of main()
      // know a single name for this kind.
      kind = std::string(value) == "udprelay" ? "relay" : value;  // the demo's name of the UDP relay
      ok = kind == "p2p" || kind == "relay" || kind == "local" || kind == "tcprelay";
    }
    else if (option == "--kinds") ok = linkcheck::kindOptions(value, p2pOptions.configOptions);
    else if (option == "--client-type") info.clienType = value;
    else if (option == "--dialect") ok = readInt(value, 0, 2, info.protoType);
    else if (option == "--wait-ms") ok = readInt(value, 0, 3600000, waitMs);
    else if (option == "--user") info.username = value;
    else if (option == "--password") info.svrPassword = value;
    else if (option == "--device") p2pOptions.deviceKey = value;
    else if (option == "--dev-user") p2pOptions.devUser = value;
    else if (option == "--dev-password") p2pOptions.devPassword = value;
    else if (option == "--salt") p2pOptions.salt = value;
    else if (option == "--dev-version") p2pOptions.devVersion = value;
    else if (option == "--dev-sversion") p2pOptions.devSVersion = value;
    else if (option == "--remote-port") ok = readInt(value, 1, 65535, p2pOptions.remotePort);
    else if (option == "--value-t") ok = readInt(value, 0, 0x7fffffff, p2pOptions.localValueT);
    else if (option == "--bytes") {
      // On failure number keeps its initial 0, which is stored but not used, since the ok test
      // after the chain returns first.
      ok = readNumber(value, 0, 1LL << 40, number);
      p2pOptions.bytes = static_cast<uint64_t>(number);
    } else if (option == "--limit-ms") {
      // The lower bound is 1, so a limit of zero is refused and the link loops get a positive
      // time.
      ok = readNumber(value, 1, 3600000, number);
      p2pOptions.limitMs = static_cast<uint64_t>(number);
    } else if (option == "--option") {
      std::string text = value;
      size_t equals = text.find('=');
      int id = 0, setting = 0;
      // The test for '=' must come first, because the later operands compute positions from it.
      // "24=0" gives id 24 and setting 0; "24=" fails, as readNumber needs at least one digit.
      ok = equals != std::string::npos && readInt(text.substr(0, equals).c_str(), 0, 1000, id) &&
           readInt(text.c_str() + equals + 1, -0x7fffffff, 0x7fffffff, setting);
      // Pairs are kept in command-line order and a repeated id is not merged; --kinds is given
      // this same vector.
      if (ok) p2pOptions.configOptions.emplace_back(id, setting);
    } else {
      return cli::usageError("linkcheck", "unknown option " + cli::shown(option), kSynopsis);
    }
    // Shared by the branches that validate their value. Plain text options leave ok true, so they
    // accept anything, even an empty string.
    if (!ok) return cli::usageError("linkcheck", cli::badValue(option, value, "out of range"), kSynopsis);
  }
  // Asked after the loop, when all arguments have been seen.
  const std::string logProblem = cli::libraryLogProblem();
  if (!logProblem.empty()) return cli::usageError("linkcheck", logProblem, kSynopsis);
  // Equal emptiness means both modes or neither were given; both cases are refused.
  if (nat.empty() == p2p.empty())
    return cli::usageError("linkcheck", "give either --nat or --p2p", kSynopsis);
  if (!readServer(nat.empty() ? p2p : nat, info))
    return cli::usageError("linkcheck", "--nat and --p2p need HOST:PORT", kSynopsis);
  // An unset wait becomes 10000 ms and an explicit 0 becomes 1, while 500 stays 500. This mode
  // returns here, so --device is required for --p2p alone.
  if (!nat.empty()) return runNat(info, waitMs < 0 ? 10000 : (waitMs == 0 ? 1 : waitMs), results);
  if (p2pOptions.deviceKey.empty())
    return cli::usageError("linkcheck", "--p2p needs --device", kSynopsis);
  // Here an unset wait means 0, which skips the NAT measurement, unlike the 10000 of --nat.
  p2pOptions.natWaitMs = waitMs < 0 ? 0 : waitMs;
  // --all is tested first and so overrides --kind. The last arm is reached only with "p2p",
  // because the option loop let no other name through.
  const int code = all                ? linkcheck::runAllCheck(p2pOptions, results)
                   : kind == "tcprelay" ? linkcheck::runTcpRelayCheck(p2pOptions, results)
                   : kind == "relay"  ? linkcheck::runRelayCheck(p2pOptions, results)
                   : kind == "local"  ? linkcheck::runLocalCheck(p2pOptions, results)
                                      : linkcheck::runP2pCheck(p2pOptions, results);
  std::fflush(results);
  return code;
}
