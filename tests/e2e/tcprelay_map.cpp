// e2e_tcprelay_map: `pellixmap map` for the TCP relay kind, which the
// shipped options leave off and the exports cannot turn on. It links the
// internal library and gives the proxy client an option store built with the
// test-only constructor: TCP relay on (20=1), UDP relay off (3=0), the rest
// at their defaults. Same options and output as `pellixmap map`:
//
//   e2e_tcprelay_map --server IP:PORT [--user NAME] map ID REMOTE_PORT [--local-port N]
//                    [--dev-user U] [--salt S] [--dev-version V|SV]
//
// with PELLIX_SERVER_PASSWORD and PELLIX_DEVICE_PASSWORD in the environment.
// Prints "mapped N", then "channel CODE MEANING" when the state changes, as
// pellixmap does (the port state turned into the export's code: 11
// connecting, 0 connected, ...) until SIGINT, SIGTERM or SIGHUP. The
// library's lines go where pellixmap's go: through zrl, to the file
// ZRL_LOG_FILE names, standard error getting the warnings and errors.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ChannelCode.h"
#include "ChannelLegend.h"
#include "Infra3/PrintLog.h"
#include "Proxy/ProxyClientConfig.h"
#include "Proxy/ProxyClientImpl.h"
#include "zrl/DPrintLog.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

// As the exported interface forwards the library's lines.
void forwardLibraryLog(const char* line)
{
    zrl::DPrintLog::instance().Log(__FILE__, __LINE__, "Pellix_log", "", 4, "%s", line != nullptr ? line : "");
}

const char kUsage[] =
    "usage: e2e_tcprelay_map --server IP:PORT [--user NAME] map ID REMOTE_PORT [--local-port N]\n"
    "                        [--dev-user U] [--salt S] [--dev-version V|SV]\n";

}  // namespace

int main(int argc, char** argv)
{
    std::map<std::string, std::string> options;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.compare(0, 2, "--") == 0 && i + 1 < argc) {
            options[arg] = argv[++i];
        } else {
            words.push_back(arg);
        }
    }
    const std::string server = options["--server"];
    const size_t colon = server.rfind(':');
    const int remotePort = words.size() == 3 ? std::atoi(words[2].c_str()) : 0;
    const char* password = std::getenv("PELLIX_SERVER_PASSWORD");
    const char* devPassword = std::getenv("PELLIX_DEVICE_PASSWORD");
    if (colon == std::string::npos || words.size() != 3 || words[0] != "map" || remotePort <= 0 ||
        remotePort > 65535 || password == nullptr || devPassword == nullptr) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    using namespace Vornex;
    Infra::setLogLevel(Infra::logLevelDebug);  // every level, as Pellix_Init sets it
    ::setenv("ZRL_CONSOLE", "problems", 1);
    Infra::setLogPrinter(Infra::LogLineDelegate::fromFunction(&forwardLibraryLog));
    Memory::SharedPtr<Tou::CProxyClientConfig> config(
        new Tou::CProxyClientConfig({{Tou::configTcpRelayEnable, 1}, {Tou::configRelayEnable, 0}}));
    int result = 0;
    {
        Tou::CProxyClientImpl client(server.substr(0, colon).c_str(), std::atoi(server.c_str() + colon + 1),
                                     password, Tou::ProxyEventCallback(), "HalvexDesk", options["--user"].c_str(), "",
                                     0, config);
        uint16_t localPort = static_cast<uint16_t>(std::atoi(options["--local-port"].c_str()));
        if (!client.addPortEx(words[1].c_str(), "127.0.0.1", static_cast<uint16_t>(remotePort), &localPort,
                              options["--dev-user"].c_str(), devPassword, options["--salt"].c_str(),
                              options["--dev-version"].c_str(), "", 0, 0)) {
            std::printf("map failed\n");
            result = 17;
        } else {
            std::printf("mapped %u\n", localPort);
            std::fflush(stdout);
            signal(SIGINT, onStop);
            signal(SIGTERM, onStop);
            signal(SIGHUP, onStop);
            int shown = -1;
            while (!g_stop) {
                const int code = pellixdll::channelStateResult(client.channelState(localPort, nullptr));
                if (code != shown) std::printf("channel %d %s\n", code, pellixmap::channelMeaning(code));
                shown = code;
                std::fflush(stdout);
                for (int i = 0; i < 10 && !g_stop; ++i) {
                    usleep(100 * 1000);
                }
            }
            client.deletePort(localPort);
        }
    }
    return result;
}
