// ptcp_channel_check: two processes open PTCP channels to each other over
// 127.0.0.1 through the channel manager, exchange seeded byte streams in
// both directions and report the bytes, their hashes and the channels'
// figures. With --silence-ms the connecting process is then killed and the
// listening one must declare its channel lost by silence.
//
//   ptcp_channel_check [--bytes N] [--packet N] [--silence-ms N] [--limit-ms N] [-v] [--log FILE]
//
// Report lines and the verdict go to standard output, everything else to
// standard error. The ends are this program again, with --role.
#include <cstdio>

#include "CheckOptions.h"
#include "LibraryLines.h"
#include "ResultStream.h"
#include "UsageError.h"

int main(int argc, char** argv) {
    FILE* out = cli::claimStandardOutputForResults();
    if (cli::wantsHelp(argc, argv)) {
        std::fprintf(out, "%s%s", PtcpCheck::kSynopsis, PtcpCheck::helpText());
        return 0;
    }
    PtcpCheck::CheckOptions options;
    std::string error = PtcpCheck::parseOptions(argc, argv, options);
    if (error.empty()) error = cli::libraryLogProblem();
    if (!error.empty()) return cli::usageError("ptcp_channel_check", error, PtcpCheck::kSynopsis);
    if (options.role.empty()) return PtcpCheck::runPair(argv[0], options, out);
    return PtcpCheck::runEnd(options, out);
}
