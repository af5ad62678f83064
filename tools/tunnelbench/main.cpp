// tunnelbench: one session through the tunnel to the simulated device and on
// to a TCP sink/source, beside a plain user-space relay (socat) between the
// same endpoints and the direct path. Measures both directions, the CPU the
// processes spend per GB, and the round trip of a 1-byte ping-pong.
//
//   tunnelbench --simdevice PATH [--kind ptcp|nolt|nolt-sub|tcp] [--bytes N] [--pings N] [--buffer N]
//               [--socat PATH]
//
// Run by bench/tunnel/run.sh, never by the tests.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Infra3/TouLog.h"
#include "LocalTcp.h"
#include "TunnelEnd.h"

using namespace tunnelbench;

namespace {

// Also the size of the buffers in serveOne and measure, so no single step may exceed it.
constexpr size_t kChunk = 256 * 1024;

double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A stream socket may take only part of the data, so the rest is offered again from the offset
// reached. MSG_NOSIGNAL turns a closed peer into a false return instead of a signal.
bool sendAll(int fd, const char* data, size_t size)
{
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A peer that closes before size bytes have come makes recv return 0, which counts as failure just
// like an error.
bool recvAll(int fd, char* data, size_t size)
{
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The sink/source: 'U' + 8 bytes N: takes N bytes, answers one byte; 'D' + N:
// sends N bytes; 'P': echoes single bytes until the end.
void serveOne(int fd)
{
    char mode = 0;
    uint64_t n = 0;
    if (!recvAll(fd, &mode, 1)) return;
    if (mode == 'P') {
        char c;
        while (::recv(fd, &c, 1, 0) == 1 && ::send(fd, &c, 1, MSG_NOSIGNAL) == 1) {
        }
        return;
    }
    // The count travels in host byte order. That works because the client that writes it and this
    // server are two halves of one forked program.
    if (!recvAll(fd, reinterpret_cast<char*>(&n), sizeof n)) return;
    std::vector<char> buf(kChunk, 'x');
    for (uint64_t done = 0; done < n;) {
        // The last step is the remainder: n = 600000 goes as 262144, 262144 and 75712 bytes.
        const size_t step = static_cast<size_t>(std::min<uint64_t>(kChunk, n - done));
        if (mode == 'U' ? !recvAll(fd, buf.data(), step) : !sendAll(fd, buf.data(), step)) return;
        done += step;
    }
    // Tells the uploader that the last byte has arrived here, not merely that it has left the
    // sender's buffers.
    if (mode == 'U') sendAll(fd, "k", 1);
    char c;
    // Holds the connection until the client ends it, so the server is not the side that closes
    // first.
    while (::recv(fd, &c, 1, 0) > 0) {
    }
}

// The socket is bound before the fork, so the parent knows the port at once and the child has the
// listener ready. As a separate process, the server's CPU time stays out of selfCpu().
pid_t startServer(uint16_t& port)
{
    const int listener = boundLoopbackTcp(port, 16);
    const pid_t pid = fork();
    if (pid != 0) {
        ::close(listener);
        return pid;
    }
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        // A thread for each connection lets a new one be served while an earlier one still waits
        // for its client to close.
        std::thread([fd] {
            serveOne(fd);
            ::close(fd);
        }).detach();
    }
}

int connectTo(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Up to 200 tries 10 ms apart, about 2 s, because a relay that was just started may not be
    // listening yet.
    for (int i = 0; i < 200; ++i) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    return -1;
}

// CPU seconds of a process (with its waited-for children).
double processCpu(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or a ')', so the fields
    // are counted from the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size()) {
        const size_t space = text.find(' ', at);
        fields.push_back(text.substr(at, space - at));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    if (fields.size() < 15) return 0;
    double ticks = 0;
    // fields[0] is the process state, the third field of the stat line, so index 11 is field 14.
    for (int i = 11; i <= 14; ++i) ticks += std::atof(fields[i].c_str());  // utime stime cutime cstime
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// User and system time of all threads of this process. RUSAGE_SELF leaves out child processes, so
// the server and the relay do not count here.
double selfCpu()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Figures of one table row, seen from the client: up is client to sink. ok starts true, and a
// single failed step clears it for the whole row.
struct Figures {
    double upMbit = 0, downMbit = 0;
    double clientCpuPerGb = 0, relayCpuPerGb = 0;
    double rttMedianMs = 0, rttP99Ms = 0;
    bool ok = true;
};

// One path: `connect` gives a connected descriptor to the sink/source;
// relayPid is the relay's process (0: none).
template <class Connect>
Figures measure(Connect connect, pid_t relayPid, uint64_t bytes, int pings)
{
    Figures f;
    std::vector<char> buf(kChunk, 'x');
    const double cpu0 = selfCpu(), relay0 = relayPid > 0 ? processCpu(relayPid) : 0;
    // Each direction needs a connection of its own, since the server reads one mode per
    // connection.
    for (char mode : {'U', 'D'}) {
        const int fd = connect();
        if (fd < 0) {
            f.ok = false;
            return f;
        }
        const double start = nowSeconds();
        bool ok = sendAll(fd, &mode, 1) && sendAll(fd, reinterpret_cast<const char*>(&bytes), sizeof bytes);
        for (uint64_t done = 0; ok && done < bytes;) {
            const size_t step = static_cast<size_t>(std::min<uint64_t>(kChunk, bytes - done));
            ok = mode == 'U' ? sendAll(fd, buf.data(), step) : recvAll(fd, buf.data(), step);
            done += step;
        }
        char k;
        // The upload's clock stops only after the server's answer. Without this wait, data still
        // in socket buffers or in the relay would count as delivered.
        if (ok && mode == 'U') ok = recvAll(fd, &k, 1);
        // 1 GiB in 10 s gives 1073741824 * 8 / 1e6 / 10, about 859 Mbit/s.
        const double mbit = static_cast<double>(bytes) * 8 / 1e6 / (nowSeconds() - start);
        (mode == 'U' ? f.upMbit : f.downMbit) = mbit;
        f.ok = f.ok && ok;
        ::close(fd);
    }
    // A process's stat counts a child's time only after the child has been waited for. A relay
    // that forks per connection would otherwise show too little CPU in the reading below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // relay children reaped
    // Both directions together, in decimal gigabytes: the default 1 GiB each way makes about
    // 2.147.
    const double gb = 2.0 * static_cast<double>(bytes) / 1e9;
    f.clientCpuPerGb = (selfCpu() - cpu0) / gb;
    f.relayCpuPerGb = relayPid > 0 ? (processCpu(relayPid) - relay0) / gb : 0;

    // Opened after the CPU readings, so the pings do not weigh on the cost per GB.
    const int fd = connect();
    if (fd < 0 || !sendAll(fd, "P", 1)) {
        f.ok = false;
        return f;
    }
    std::vector<double> rtts;
    for (int i = 0; i < pings; ++i) {
        const double start = nowSeconds();
        char c = 'p';
        // One byte is in flight at a time, so each sample is a full round trip through the path
        // and the echo.
        if (!sendAll(fd, &c, 1) || !recvAll(fd, &c, 1)) {
            f.ok = false;
            break;
        }
        rtts.push_back((nowSeconds() - start) * 1000);
    }
    ::close(fd);
    if (!rtts.empty()) {
        std::sort(rtts.begin(), rtts.end());
        // With 1000 samples these are the sorted entries 500 and 990.
        f.rttMedianMs = rtts[rtts.size() / 2];
        f.rttP99Ms = rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
    }
    return f;
}

void printRow(const char* path, const Figures& f, const Figures& direct, bool relay)
{
    // The added columns are differences from the direct path and can be negative. std::to_string
    // gives six decimals, which substr shortens: 1.234567 becomes 1.234. The temporary strings
    // live until printf returns, so their c_str() pointers stay valid during the call.
    printf("| %s | %.1f | %.1f | %.2f | %s | %.3f / %.3f | %s |\n", path, f.upMbit, f.downMbit, f.clientCpuPerGb,
           relay ? std::to_string(f.relayCpuPerGb).substr(0, 5).c_str() : "-", f.rttMedianMs, f.rttP99Ms,
           relay ? (std::to_string(f.rttMedianMs - direct.rttMedianMs).substr(0, 6) + " / " +
                    std::to_string(f.rttP99Ms - direct.rttP99Ms).substr(0, 6))
                       .c_str()
                 : "-");
    if (!f.ok) printf("| %s | FAILED: a transfer did not complete | | | | | |\n", path);
}

const char kUsage[] =
    "usage: tunnelbench --simdevice PATH [--kind ptcp|nolt|nolt-sub|tcp] [--bytes N] [--pings N] [--buffer N]\n"
    "                   [--socat PATH]\n";

}  // namespace

int main(int argc, char** argv)
{
    std::string simdevice, kind = "ptcp", socat = "socat";
    uint64_t bytes = 1ull << 30;
    int pings = 1000;
    int buffer = 0x40000;  // the client's channel buffers for nolt (0x20000 / 0xffff for PTCP)
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--simdevice") simdevice = argv[i + 1];
        else if (option == "--kind") kind = argv[i + 1];
        else if (option == "--bytes") bytes = std::strtoull(argv[i + 1], nullptr, 10);
        else if (option == "--pings") pings = std::atoi(argv[i + 1]);
        else if (option == "--socat") socat = argv[i + 1];
        else if (option == "--buffer") buffer = std::atoi(argv[i + 1]);
        else {
            fputs(kUsage, stderr);
            return 2;
        }
    }
    // A number that does not parse comes out as 0 and is refused here too. Zero bytes would also
    // make the CPU figures divide by zero.
    if (simdevice.empty() || bytes == 0 || pings <= 0 || buffer <= 0) {
        fputs(kUsage, stderr);
        return 2;
    }
    // Set before the forks so that the server inherits it. An ignored signal stays ignored across
    // exec, so the relay program starts with it as well.
    signal(SIGPIPE, SIG_IGN);
    Vornex::Infra::setTouLogLevel(1);
    uint16_t sinkPort = 0;
    // Forked while this process has a single thread and nothing waiting in stdout. The tunnel's
    // threads start only later.
    const pid_t server = startServer(sinkPort);

    printf("%llu bytes each way, %d pings, one session, channel buffers %d bytes\n\n",
           static_cast<unsigned long long>(bytes), pings, buffer);
    printf("| path | up (Mbit/s) | down (Mbit/s) | CPU s/GB client process | CPU s/GB relay process | RTT median / p99 (ms) | added median / p99 (ms) |\n");
    printf("|---|---|---|---|---|---|---|\n");
    const Figures direct = measure([&] { return connectTo(sinkPort); }, 0, bytes, pings);
    printRow("direct", direct, direct, false);
    fflush(stdout);

    // Binding port 0 lets the system pick a free port. The socket is closed at once so that the
    // relay can bind that number itself.
    uint16_t socatPort = 0;
    ::close(boundLoopbackTcp(socatPort, 0));
    const pid_t relay = fork();
    if (relay == 0) {
        const std::string listen = "TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr,fork";
        const std::string to = "TCP:127.0.0.1:" + std::to_string(sinkPort);
        execlp(socat.c_str(), socat.c_str(), listen.c_str(), to.c_str(), static_cast<char*>(nullptr));
        // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent; the parent then finds nobody listening and its row reports the failure.
        _exit(127);
    }
    const Figures viaSocat = measure([&] { return connectTo(socatPort); }, relay, bytes, pings);
    printRow("socat", viaSocat, direct, true);
    // The relay is gone before the tunnel is measured, so the two do not compete for the CPU.
    kill(relay, SIGTERM);
    waitpid(relay, nullptr, 0);
    fflush(stdout);

    {
        // The block destroys the tunnel end while the server is still running. The device is given
        // the same buffer size as this end.
        TunnelEnd end(simdevice, kind, {"--buffer", std::to_string(buffer)}, buffer);
        if (!end.connected()) {
            printf("| tunnel (%s) | FAILED: not connected | | | | | |\n", kind.c_str());
        } else {
            // Keeps the local connections alive until the measurement is over. Declared after end,
            // so they are destroyed before it.
            std::vector<std::unique_ptr<LocalTcpPair>> pairs;
            auto viaTunnel = [&]() -> int {
                std::unique_ptr<LocalTcpPair> pair = end.open(sinkPort);
                if (!pair) return -1;
                // measure() closes the descriptor it gets, while the pair keeps its own, so it is
                // handed a duplicate. Closing the duplicate does not by itself end the connection.
                const int fd = dup(pair->peer);
                pairs.push_back(std::move(pair));
                return fd;
            };
            const Figures tunnel = measure(viaTunnel, end.device->pid(), bytes, pings);
            const std::string label = "tunnel (" + kind + ")";
            printRow(label.c_str(), tunnel, direct, true);
        }
    }
    // The server's accept loop has no exit of its own, so it takes a signal to end it.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return 0;
}
