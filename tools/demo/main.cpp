// Demo of what the suite can do so far: named worker threads logging through
// the two-level log, a few calendar conversions, two PTCP channels and two nolt connections
// exchanging data over 127.0.0.1 with their statistics. Ends by itself.
#include "Infra3/PrintLog.h"
#include "Infra3/Thread.h"
#include "Infra3/Time.h"
#include "Infra3/TouLog.h"

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "LoopbackTransfer.h"

#include <unistd.h>

#include <string>

using namespace Vornex::Infra;

namespace {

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
    }

private:
    int m_periodMs;
};

void showTime(const char* label, const CTime& t) {
    char text[64];
    t.format(text, "yyyy-MM-dd HH:mm:ss", 0);
    std::printf("%-34s %s (weekday %d)\n", label, text, t.weekday);
}

// Two PTCP channels over UDP on 127.0.0.1, one listening and one
// connecting, each sending 4 MB to the other at the same time.
int showPtcpChannels() {
    using namespace PtcpCheck;
    const uint64_t bytes = 4 << 20;
    setTouLogLevel(2);
    LoopbackEnd listenEnd, connectEnd;
    if (!bindLoopbackEnd(listenEnd) || !bindLoopbackEnd(connectEnd)) return 1;
    setPeerPort(listenEnd, connectEnd.port);
    setPeerPort(connectEnd, listenEnd.port);
    Vornex::Tou::P2PChannelPtr listener = createPtcpChannel(listenEnd);
    Vornex::Tou::P2PChannelPtr connector = createPtcpChannel(connectEnd);
    bool up = listener && connector && listener->listen() && connector->connect() && waitConnected(*connector) &&
              waitConnected(*listener);
    std::printf("channels %u (port %d, listening) and %u (port %d, connecting): %s\n", listener->getChannelId(),
                listenEnd.port, connector->getChannelId(), connectEnd.port, up ? "connected" : "not connected");
    int rc = up ? 0 : 1;
    if (up) {
        TransferResult fromListener, fromConnector;
        // Packets of 1400 bytes: each fits one segment on a 1500-byte path.
        std::thread one([&] { fromListener = exchange(*listener, 1, 2, bytes, 1400, 60000); });
        std::thread two([&] { fromConnector = exchange(*connector, 2, 1, bytes, 1400, 60000); });
        one.join();
        two.join();
        printResult(stdout, "listen", fromListener);
        printResult(stdout, "connect", fromConnector);
        std::printf("goodput: connect -> listen %.1f Mbit/s, listen -> connect %.1f Mbit/s (both ways at once)\n",
                    goodputMbit(fromListener), goodputMbit(fromConnector));
        printFigures(stdout, "listen", *listener);
        printFigures(stdout, "connect", *connector);
        rc = fromListener.complete && fromConnector.complete ? 0 : 1;
    }
    releaseChannel(listener);
    releaseChannel(connector);
    setTouLogLevel(5);
    return rc;
}

// Two nolt connections over loopback, one in each noltxfer process: the
// sender moves 16 MB, both print goodput, CPU time and the control.
int showNoltConnections() {
    char port[16];
    std::snprintf(port, sizeof(port), "%d", 47000 + static_cast<int>(getpid() % 2000));
    std::string recvCmd = std::string(NOLTXFER_PATH) + " recv --port " + port;
    std::string sendCmd = std::string(NOLTXFER_PATH) + " send --port " + port + " --bytes 16777216";
    FILE *receiver = popen(recvCmd.c_str(), "r");
    FILE *sender = popen(sendCmd.c_str(), "r");
    if (receiver == nullptr || sender == nullptr) return 1;
    char line[512];
    while (std::fgets(line, sizeof(line), sender) != nullptr) std::printf("%s", line);
    while (std::fgets(line, sizeof(line), receiver) != nullptr) std::printf("%s", line);
    int a = pclose(sender), b = pclose(receiver);
    return a == 0 && b == 0 ? 0 : 1;
}

}  // namespace

int main() {
    std::printf("== calendar ==\n");
    showTime("CTime(0, UTC)", CTime(0, false));
    showTime("CTime(946684800, UTC)", CTime(946684800, false));
    showTime("CTime(4294967295, UTC)", CTime(4294967295ULL, false));
    showTime("CTime(1700000000, local)", CTime(1700000000ULL, true));
    showTime("CTime::now()", CTime::now());
    CTime halfPastMidnight(1800, false);
    char text[64];
    halfPastMidnight.format(text, "hh:mm t", 4);
    std::printf("%-34s %s\n", "00:30 on a 12-hour clock", text);
    std::printf("%-34s %lld\n", "2000-01-01 00:00:00 in seconds", static_cast<long long>(CTime(946684800, false).makeTime()));

    std::printf("== threads ==\n");
    std::vector<std::unique_ptr<DemoDriver>> drivers;
    drivers.emplace_back(new DemoDriver("Proxy Event Driver", 300));
    drivers.emplace_back(new DemoDriver("Nat Event Driver", 450));
    drivers.emplace_back(new DemoDriver("ProxyChannel Thread", 600));
    for (auto& d : drivers) d->createThread();
    CThread::sleep(2000);
    for (auto& d : drivers) d->destroyThread();
    INFRA_LOG_INFO("all %zu drivers stopped\n", drivers.size());

    std::printf("== PTCP channels over loopback ==\n");
    int rc = showPtcpChannels();
    std::printf("== nolt connections over loopback ==\n");
    std::fflush(stdout);
    return showNoltConnections() != 0 ? 1 : rc;
}
