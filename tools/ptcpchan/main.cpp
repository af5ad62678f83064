// ptcp_channel_check: two processes open PTCP channels to each other over
// 127.0.0.1 through the channel manager, exchange seeded byte streams in
// both directions and report the bytes, their hashes and the channels'
// figures. With --silence-ms the connecting process is then killed and the
// listening one must declare its channel lost by silence.
//
//   ptcp_channel_check [--bytes N] [--packet N] [--silence-ms N] [--limit-ms N] [--verbose]
#include <cstdio>

#include "CheckOptions.h"

int main(int argc, char** argv) {
    PtcpCheck::CheckOptions options;
    if (!PtcpCheck::parseOptions(argc, argv, options)) return 2;
    if (options.role.empty()) return PtcpCheck::runPair(argv[0], options);
    return PtcpCheck::runEnd(options);
}
