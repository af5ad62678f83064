// linkcheck --nat HOST:PORT: hands the NAT prober a P2P server, waits for its
// first measurement and prints valueT and realValueT, so a person can see how
// their own NAT allocates ports.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Infra3/Time.h"
#include "LinkThrough/MultiStunClient.h"

using namespace Vornex::Tou;

namespace {

const char kUsage[] =
    "usage: linkcheck --nat HOST:PORT [--client-type TEXT] [--dialect 0|2] [--wait-ms N]\n"
    "  --nat HOST:PORT      the P2P server that names the probe service\n"
    "  --client-type TEXT   ToUType header value (default linkcheck)\n"
    "  --dialect 0|2        signalling dialect (default 0)\n"
    "  --wait-ms N          longest wait for a measurement (default 10000)\n"
    "prints \"valueT N\" and \"realValueT N\" (268435455: no measurement); exit 1 without one\n";

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  P2PServerInfo info;
  info.clienType = "linkcheck";
  int waitMs = 10000;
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
    if (option == "--nat") server = value;
    else if (option == "--client-type") info.clienType = value;
    else if (option == "--dialect") info.protoType = std::atoi(value);
    else if (option == "--wait-ms") waitMs = std::atoi(value);
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  size_t colon = server.rfind(':');
  if (server.empty() || colon == std::string::npos || colon == 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  info.svrAddr = server.substr(0, colon);
  info.svrPort = std::atoi(server.c_str() + colon + 1);
  if (info.svrPort < 1 || info.svrPort > 65535) {
    std::fputs("linkcheck: bad server port\n", stderr);
    return 2;
  }
  CMultiStunClient* prober = CMultiStunClient::instance();
  prober->setServerInfo(info);
  const uint64_t end = Vornex::Infra::monotonicMilliseconds() + static_cast<uint64_t>(waitMs);
  while (prober->getRealValueT() == natValueTUnknown &&
         Vornex::Infra::monotonicMilliseconds() < end)
    prober->waitNatInfo(100);
  std::printf("valueT %d\nrealValueT %d\n", prober->getValueT(), prober->getRealValueT());
  std::fflush(stdout);
  return prober->getRealValueT() == natValueTUnknown ? 1 : 0;
}
