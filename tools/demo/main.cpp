// Demo of what the suite can do so far: named worker threads logging through
// the two-level log, a few calendar conversions, pairs of PTCP, nolt and
// TCP-relay channels and two nolt connections exchanging data over 127.0.0.1
// with their statistics. Ends by itself. Results on standard output; the log
// lines (the threads' passes, the libraries' own) with -v on standard error,
// with --log FILE in FILE.
#include "Infra3/PrintLog.h"
#include "Infra3/Thread.h"
#include "Infra3/Time.h"
#include "Infra3/TouLog.h"

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "LibraryLines.h"
#include "LoopbackTransfer.h"
#include "ResultStream.h"
#include "UsageError.h"
#include "Net/Address.h"
#include "Net/Socket.h"

#include <unistd.h>

#include <string>

using namespace Vornex::Infra;

namespace {

FILE* g_results = stdout;  // the results stream, claimed first thing in main

// A driver loop like the library's event threads: one pass every `periodMs`.
class DemoDriver : public CThread {
public:
    DemoDriver(const char* name, int periodMs) : CThread(name), m_periodMs(periodMs) {}
    ~DemoDriver() override {
        if (!isStopped()) destroyThread();
    }

protected:
    void threadProc() override {
        const uint64_t started = monotonicMilliseconds();
        int pass = 0;
        while (looping()) {
            ++pass;
            TOU_LOG("libDAZEzaruz", "Unknown", 3, "%s pass %d after %llu ms\n", threadName(), pass,
                    static_cast<unsigned long long>(monotonicMilliseconds() - started));
            sleep(m_periodMs);
        }
        TOU_LOG("libVevOride", "", 3, "%s leaves after %d passes\n", threadName(), pass);
        m_passes = pass;
    }

public:
    int passes() const { return m_passes; }

private:
    int m_periodMs;
    int m_passes = 0;
};

void showTime(const char* label, const CTime& t) {
    char text[64];
    t.format(text, "yyyy-MM-dd HH:mm:ss", 0);
    std::fprintf(g_results, "%-34s %s (weekday %d)\n", label, text, t.weekday);
}

// Two channels, one listening and one connecting, each sending 4 MB to the
// other at the same time; with `framed` every packet is a tunnel data frame.
int showChannelPair(Vornex::Tou::P2PChannelPtr listener, Vornex::Tou::P2PChannelPtr connector, bool framed) {
    using namespace PtcpCheck;
    const uint64_t bytes = 4 << 20;
    bool up = listener && connector && listener->listen() && connector->connect() && waitConnected(*connector) &&
              waitConnected(*listener);
    std::fprintf(g_results, "channels %u (listening) and %u (connecting): %s\n", listener ? listener->getChannelId() : 0,
                connector ? connector->getChannelId() : 0, up ? "connected" : "not connected");
    int rc = up ? 0 : 1;
    if (up) {
        TransferResult fromListener, fromConnector;
        // Packets of 1400 bytes: each fits one datagram on a 1500-byte path.
        // A TCP-relay channel writes what its socket could not take on
        // heartbeat: an end whose own transfer is over keeps beating until
        // its stream has left, or the other end would wait for its tail.
        auto run = [&](Vornex::Tou::CP2PChannel& channel, uint32_t out, uint32_t in) {
            TransferResult result = exchange(channel, out, in, bytes, 1400, 60000, -1, framed);
            if (framed) flushSendQueue(channel, kDefaultChannelBufferBytes, 60000);
            return result;
        };
        std::thread one([&] { fromListener = run(*listener, 1, 2); });
        std::thread two([&] { fromConnector = run(*connector, 2, 1); });
        one.join();
        two.join();
        printResult(g_results, "listen", fromListener);
        printResult(g_results, "connect", fromConnector);
        std::fprintf(g_results, "goodput: connect -> listen %.1f Mbit/s, listen -> connect %.1f Mbit/s (both ways at once)\n",
                    goodputMbit(fromListener), goodputMbit(fromConnector));
        printFigures(g_results, "listen", *listener);
        printFigures(g_results, "connect", *connector);
        rc = fromListener.complete && fromConnector.complete ? 0 : 1;
    }
    releaseChannel(listener);
    releaseChannel(connector);
    return rc;
}

// Two UDP channels over 127.0.0.1: PTCP, or nolt main channels.
int showUdpChannels(bool nolt) {
    using namespace PtcpCheck;
    LoopbackEnd listenEnd, connectEnd;
    if (!bindLoopbackEnd(listenEnd) || !bindLoopbackEnd(connectEnd)) return 1;
    setPeerPort(listenEnd, connectEnd.port);
    setPeerPort(connectEnd, listenEnd.port);
    std::fprintf(g_results, "ports %d (listening) and %d (connecting)\n", listenEnd.port, connectEnd.port);
    if (!nolt) return showChannelPair(createPtcpChannel(listenEnd), createPtcpChannel(connectEnd), false);
    return showChannelPair(createNoltChannel(listenEnd, kDefaultChannelBufferBytes, 0, "1.0.0"),
                           createNoltChannel(connectEnd, kDefaultChannelBufferBytes, 0, "1.0.0"), false);
}

// Two TCP-relay channels on the two ends of one loopback TCP connection
// (the relay left out): tunnel data frames of 1 to 65535 payload bytes.
int showTcpChannels() {
    using namespace PtcpCheck;
    Vornex::DAZEzaruz::Socket relay(0);
    Vornex::DAZEzaruz::Address local("127.0.0.1", 0);
    if (relay.bind(local) != 0 || relay.listen() != 0) return 1;
    Vornex::Tou::SocketPtr connecting = connectTcp(local.getPort());
    Vornex::DAZEzaruz::Address peer;
    int accepted = connecting ? relay.accept(peer, 5000) : -1;
    if (accepted < 0) return 1;
    Vornex::Tou::SocketPtr listening(new Vornex::DAZEzaruz::Socket(accepted, true));
    listening->setConnected(true);
    std::fprintf(g_results, "TCP port %d\n", local.getPort());
    return showChannelPair(createTcpChannel(listening), createTcpChannel(connecting), true);
}

// A port for the noltxfer pair's TCP side channel that was free a moment
// ago. It comes from below the kernel's ephemeral range (32768 and up): a
// port the kernel hands to another program's connect meanwhile would take
// it from the receiver before it listens.
int freeSideChannelPort() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int port = 20000 + static_cast<int>((static_cast<unsigned>(getpid()) * 7919u + attempt * 104729u) % 12000u);
        Vornex::DAZEzaruz::Socket probe(0);
        Vornex::DAZEzaruz::Address local("127.0.0.1", port);
        if (probe.bind(local) == 0) return port;
    }
    return 0;
}

// Two nolt connections over loopback, one in each noltxfer process: the
// sender moves 16 MB, both print goodput, CPU time and the control.
int showNoltConnections() {
    const int sidePort = freeSideChannelPort();
    if (sidePort == 0) {
        std::fprintf(stderr, "halvex_demo: no free port on 127.0.0.1 for the noltxfer pair\n");
        return 1;
    }
    char port[16];
    std::snprintf(port, sizeof(port), "%d", sidePort);
    std::string logOptions;
    for (const std::string& word : cli::libraryLineArguments()) logOptions += " '" + word + "'";
    std::string recvCmd = std::string(NOLTXFER_PATH) + " recv --port " + port + logOptions;
    std::string sendCmd = std::string(NOLTXFER_PATH) + " send --port " + port + " --bytes 16777216" + logOptions;
    FILE *receiver = popen(recvCmd.c_str(), "r");
    FILE *sender = popen(sendCmd.c_str(), "r");
    if (receiver == nullptr || sender == nullptr) return 1;
    char line[512];
    while (std::fgets(line, sizeof(line), sender) != nullptr) std::fprintf(g_results, "%s", line);
    while (std::fgets(line, sizeof(line), receiver) != nullptr) std::fprintf(g_results, "%s", line);
    int a = pclose(sender), b = pclose(receiver);
    return a == 0 && b == 0 ? 0 : 1;
}

const char kSynopsis[] = "usage: halvex_demo [-v] [--log FILE]\n";

const char kHelpText[] =
    "The loopback demo: worker threads, calendar conversions, pairs of PTCP, nolt and TCP-relay\n"
    "channels over 127.0.0.1 and two nolt connections; the results on standard output.\n"
    "  -v, --verbose   the threads' and the libraries' log lines on standard error\n"
    "  --log FILE      those lines appended to FILE instead\n"
    "Exit: 0 every stream arrived intact, 1 one did not, 2 a bad argument.\n";

// "" when every argument is good, else "ARGUMENT: WHY".
std::string badArgument(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (cli::takeLibraryLineOption(argc, argv, i)) continue;
        const std::string arg = argv[i];
        if (arg == "--log") return "--log: needs a value";
        return cli::shown(arg) + (arg.rfind("-", 0) == 0 ? ": unknown option" : ": unexpected argument");
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    g_results = cli::claimStandardOutputForResults();
    if (cli::wantsHelp(argc, argv)) {
        std::fprintf(g_results, "%s%s", kSynopsis, kHelpText);
        return 0;
    }
    const std::string bad = badArgument(argc, argv);
    if (!bad.empty()) return cli::usageError("halvex_demo", bad, kSynopsis);
    const std::string logProblem = cli::libraryLogProblem();
    if (!logProblem.empty()) return cli::usageError("halvex_demo", logProblem, kSynopsis);
    std::fprintf(g_results, "== calendar ==\n");
    showTime("CTime(0, UTC)", CTime(0, false));
    showTime("CTime(946684800, UTC)", CTime(946684800, false));
    showTime("CTime(4294967295, UTC)", CTime(4294967295ULL, false));
    showTime("CTime(1700000000, local)", CTime(1700000000ULL, true));
    showTime("CTime::now()", CTime::now());
    CTime halfPastMidnight(1800, false);
    char text[64];
    halfPastMidnight.format(text, "hh:mm t", 4);
    std::fprintf(g_results, "%-34s %s\n", "00:30 on a 12-hour clock", text);
    std::fprintf(g_results, "%-34s %lld\n", "2000-01-01 00:00:00 in seconds", static_cast<long long>(CTime(946684800, false).makeTime()));

    std::fprintf(g_results, "== threads ==\n");
    std::vector<std::unique_ptr<DemoDriver>> drivers;
    drivers.emplace_back(new DemoDriver("Proxy Event Driver", 300));
    drivers.emplace_back(new DemoDriver("Nat Event Driver", 450));
    drivers.emplace_back(new DemoDriver("ProxyChannel Thread", 600));
    for (auto& d : drivers) d->createThread();
    CThread::sleep(2000);
    for (auto& d : drivers) d->destroyThread();
    INFRA_LOG_INFO("all %zu drivers stopped\n", drivers.size());
    for (auto& d : drivers) std::fprintf(g_results, "%-34s %d passes\n", d->threadName(), d->passes());

    setTouLogLevel(2);
    std::fprintf(g_results, "== PTCP channels over loopback ==\n");
    int rc = showUdpChannels(false);
    std::fprintf(g_results, "== nolt channels over loopback ==\n");
    rc |= showUdpChannels(true);
    std::fprintf(g_results, "== TCP-relay channels over loopback ==\n");
    rc |= showTcpChannels();
    setTouLogLevel(5);
    std::fprintf(g_results, "== nolt connections over loopback ==\n");
    std::fflush(g_results);
    return showNoltConnections() != 0 ? 1 : rc;
}
