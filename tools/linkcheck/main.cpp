// linkcheck --nat HOST:PORT: hands the NAT prober a P2P server, waits for its
// first measurement and prints valueT and realValueT, so a person can see how
// their own NAT allocates ports.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Infra3/Time.h"
#include "LinkThrough/MultiStunClient.h"
#include "ResultStream.h"
#include "UsageError.h"

using namespace Vornex::Tou;

namespace {

const char kSynopsis[] =
    "usage: linkcheck --nat HOST:PORT [--client-type TEXT] [--dialect 0|2] [--wait-ms N]\n";
const char kUsage[] =
    "  --nat HOST:PORT      the P2P server that names the probe service\n"
    "  --client-type TEXT   ToUType header value (default linkcheck)\n"
    "  --dialect 0|2        signalling dialect (default 0)\n"
    "  --wait-ms N          longest wait for a measurement (default 10000)\n"
    "prints \"valueT N\" and \"realValueT N\" (268435455: no measurement); exit 1 without one\n";

bool readNumber(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  FILE* results = cli::claimStandardOutputForResults();
  if (cli::wantsHelp(argc, argv)) {
    std::fprintf(results, "%s%s", kSynopsis, kUsage);
    return 0;
  }
  std::string server;
  P2PServerInfo info;
  info.clienType = "linkcheck";
  int waitMs = 10000;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return cli::usageError("linkcheck", option + " needs a value", kSynopsis);
    const char* value = argv[++i];
    bool ok = true;
    if (option == "--nat") server = value;
    else if (option == "--client-type") info.clienType = value;
    else if (option == "--dialect") ok = readNumber(value, 0, 2, info.protoType);
    else if (option == "--wait-ms") ok = readNumber(value, 1, 3600000, waitMs);
    else return cli::usageError("linkcheck", "unknown option " + cli::shown(option), kSynopsis);
    if (!ok) return cli::usageError("linkcheck", cli::badValue(option, value, "out of range"), kSynopsis);
  }
  size_t colon = server.rfind(':');
  if (colon == std::string::npos || colon == 0 ||
      !readNumber(server.c_str() + colon + 1, 1, 65535, info.svrPort))
    return cli::usageError("linkcheck", "--nat needs HOST:PORT", kSynopsis);
  info.svrAddr = server.substr(0, colon);

  CMultiStunClient* prober = CMultiStunClient::instance();
  prober->setServerInfo(info);
  const uint64_t end = Vornex::Infra::monotonicMilliseconds() + static_cast<uint64_t>(waitMs);
  while (prober->getRealValueT() == natValueTUnknown &&
         Vornex::Infra::monotonicMilliseconds() < end)
    prober->waitNatInfo(100);
  std::fprintf(results, "valueT %d\nrealValueT %d\n", prober->getValueT(), prober->getRealValueT());
  std::fflush(results);
  return prober->getRealValueT() == natValueTUnknown ? 1 : 0;
}
