// Test-only exports of the load probe library: each drives one part of the
// library from inside it, as the library's own exports would.

#include "Client/P2PPortBlocks.h"
#include "Component/Component.h"
#include "Component/ComponentBookkeeping.h"
#include "Infra3/PrintLog.h"
#include "Infra3/Timer.h"
#include "Infra3/TouLog.h"
#include "Net/LibraryVersion.h"
#include "Net/NATEventDriver.h"
#include "Net/Address.h"
#include "Net/Socket.h"
#include "LinkThrough/DeviceInfoMgr.h"
#include "P2PSDK/LinkRecords.h"
#include "P2PSDK/UdpClient.h"
#include "PTCP/P2PChannel.h"
#include "PTCP/P2pChannelMng.h"
#include "Proxy/LiveClientHandles.h"
#include "Proxy/ProxyClientCWrap.h"
#include "Proxy/ProxyThreadPool.h"
#include "StunClient/StunClient.h"
#include "platform/sync.h"
#include "platform/thread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cxxabi.h>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

using namespace Vornex;

namespace {

std::mutex g_lineLock;
std::string g_line;

void captureLine(const char* line) {
    std::lock_guard<std::mutex> guard(g_lineLock);
    if (g_line.empty()) g_line = line;
}

template <class Cond>
bool waitFor(Cond cond) {
    for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
}

struct StunOutcome {
    std::mutex lock;
    std::condition_variable done;
    bool called = false;
    bool ok = false;
    DAZEzaruz::StunResult result{};
};

void onStunResult(bool ok, DAZEzaruz::StunResult* result, void* user) {
    StunOutcome* outcome = static_cast<StunOutcome*>(user);
    std::lock_guard<std::mutex> guard(outcome->lock);
    outcome->called = true;
    outcome->ok = ok;
    outcome->result = *result;
    outcome->done.notify_all();
}

std::atomic<int> g_ticks{0};
bool countTick(uint64_t) {
    ++g_ticks;
    return g_ticks < 3;
}

}  // namespace

// The first line a touLog message with no callback produces in the Infra
// logger; its length.
PROBE_EXPORT int probe_touLogLine(char* line, int size) {
    g_line.clear();
    Infra::setLogPrinter(Infra::LogLineDelegate::fromFunction(&captureLine));
    TOU_LOG("libDAZEzaruz", "Unknown", 3, "load probe %d\n", 7);
    Infra::setLogPrinter(Infra::LogLineDelegate());
    std::lock_guard<std::mutex> guard(g_lineLock);
    std::snprintf(line, size, "%s", g_line.c_str());
    return int(g_line.size());
}

// name, then major, minor, revision, source revision, year, month, day.
PROBE_EXPORT void probe_libraryVersion(char* name, int size, int* values) {
    const Infra::VersionInfo& version = DAZEzaruz::libraryVersion();
    std::snprintf(name, size, "%s", version.name);
    const int numbers[] = {version.majorVersion, version.minorVersion, version.revision, version.sourceRevision,
                           version.buildDate.year, version.buildDate.month, version.buildDate.day};
    std::memcpy(values, numbers, sizeof numbers);
}

// A one-shot timer on the timer service; 1 when it fired.
PROBE_EXPORT int probe_timerFires() {
    struct Flag {
        std::atomic<int> fired{0};
        void onTimer(unsigned long) { ++fired; }
    } flag;
    Infra::CTimer timer("LoadProbe");
    timer.start(Infra::TimerCallback::fromMember<&Flag::onTimer>(&flag), 5);
    const bool fired = waitFor([&] { return flag.fired.load() == 1; });
    timer.stopAndWait();
    return fired ? 1 : 0;
}

// Three ticks of the process-wide NAT event driver; 1 when they came.
PROBE_EXPORT int probe_natDriverTicks() {
    g_ticks = 0;
    DAZEzaruz::CNATEventDriverInstance::instance()->attach(DAZEzaruz::TickHandler::fromFunction(&countTick));
    return waitFor([] { return g_ticks.load() >= 3; }) ? 1 : 0;
}

// A STUN binding from a loopback socket to the server, on the client's own
// event driver; the mapped port, or -1.
PROBE_EXPORT int probe_stunBinding(const char* serverIp, int serverPort, char* mappedIp, int size) {
    DAZEzaruz::ensureStunClientFactory();
    DAZEzaruz::IStunClient* client = Component::createComponent<DAZEzaruz::IStunClient>("StunClient");
    if (client == nullptr) return -1;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);

    StunOutcome outcome;
    Tou::StunConfig config;
    config.fd = fd;
    std::snprintf(config.serverIp, sizeof config.serverIp, "%s", serverIp);
    config.serverPort = serverPort;
    config.timeoutMs = 3000;
    config.async = 1;
    config.handler.setFunction(&onStunResult);
    config.user = &outcome;
    int port = -1;
    if (client->setConfig(config) && client->sendBindingRequest()) {
        std::unique_lock<std::mutex> guard(outcome.lock);
        outcome.done.wait_for(guard, std::chrono::seconds(5), [&] { return outcome.called; });
        if (outcome.ok) {
            port = outcome.result.mappedPort;
            std::snprintf(mappedIp, size, "%s", outcome.result.mappedIp);
        }
    }
    Component::safeRelease(client);
    ::close(fd);
    return port;
}

namespace {

struct PtcpEnd {
    Tou::SocketPtr socket;
    DAZEzaruz::ConnInfo path{};
    int port = 0;
};

bool bindEnd(PtcpEnd& end) {
    end.socket = Tou::SocketPtr(new DAZEzaruz::Socket(1));
    DAZEzaruz::Address local("127.0.0.1", 0);
    if (end.socket->bind(local) != 0) return false;
    end.port = local.getPort();
    end.path.fd = end.socket->getFd();
    std::strcpy(end.path.local.ip, "127.0.0.1");
    end.path.local.port = end.port;
    return true;
}

Tou::P2PChannelPtr makePtcpChannel(PtcpEnd& end, int transType = Tou::transTypePtcp) {
    Tou::P2PChannelPtr channel;
    const int size = transType == Tou::transTypeNolt ? 1400 : 0;
    Tou::CP2pChannelMng::create(channel, 0, 65536, 65536, Tou::ChannelReadable(), &end.path, end.socket,
                                "pid@serial", Tou::linkThroughP2P, size, transType, "pid", "1.0.0", 0, true, 0);
    return channel;
}

}  // namespace

// A connected pair of PTCP (0) or nolt (1) channels on loopback that carries one packet;
// both stay registered with the channel manager (and open) afterwards.
// 1 when the packet arrived whole.
PROBE_EXPORT int probe_channels(int transType) {
    PtcpEnd a, b;
    if (!bindEnd(a) || !bindEnd(b)) return 0;
    std::strcpy(a.path.remote.ip, "127.0.0.1");
    a.path.remote.port = b.port;
    std::strcpy(b.path.remote.ip, "127.0.0.1");
    b.path.remote.port = a.port;
    Tou::P2PChannelPtr listener = makePtcpChannel(a, transType);
    Tou::P2PChannelPtr connector = makePtcpChannel(b, transType);
    if (!listener || !connector || !listener->listen() || !connector->connect()) return 0;
    if (!waitFor([&] {
            return listener->getState() == Tou::ptcpChannelStateConnSuccess &&
                   connector->getState() == Tou::ptcpChannelStateConnSuccess;
        }))
        return 0;
    Memory::CPacket packet(1000, 0);
    for (int i = 0; i < 1000; ++i) packet.getBuffer()[i] = static_cast<unsigned char>(i * 7);
    if (connector->send(packet) <= 0) return 0;
    Memory::CPacket received;
    if (!waitFor([&] { return listener->recv(received) > 0; })) return 0;
    bool same = received.size() == 1000;
    for (size_t i = 0; same && i < received.size(); ++i)
        same = received.getBuffer()[i] == static_cast<unsigned char>(i * 7);
    listener->popRecv();
    // The state-name registry is a first-use singleton, released at unload.
    same = same && Tou::ptcpChannelStateText(Tou::ptcpChannelStateConnSuccess) == "ptcp channel Conn Success";
    return same ? 1 : 0;
}

// A TCP-relay channel on one end of a loopback TCP pair, the test playing the
// relay on the other end: one data frame each way, cut whole; the channel
// stays registered (and open) afterwards. 1 when both frames arrived whole.
PROBE_EXPORT int probe_tcpChannel() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return 0;
    }
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool joined = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int relay = joined ? ::accept(listener, nullptr, nullptr) : -1;
    ::close(listener);
    if (relay < 0) {
        ::close(client);
        return 0;
    }
    Tou::SocketPtr socket(new DAZEzaruz::Socket(client, true));
    socket->setConnected(true);
    DAZEzaruz::ConnInfo path{};
    path.fd = client;
    Tou::P2PChannelPtr channel;
    Tou::CP2pChannelMng::create(channel, 0, 65536, 65536, Tou::ChannelReadable(), &path, socket, "pid@serial",
                                Tou::linkThroughTcpRelay, 0, Tou::transTypePtcp, "pid", "", 0, true, 0);
    if (!channel || !channel->connect()) {
        ::close(relay);
        return 0;
    }
    // A data frame: version 1, type 0, 4 payload bytes, session 7.
    const unsigned char frame[16] = {0x10, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0, 0, 'l', 'o', 'a', 'd'};
    Memory::CPacket packet(sizeof frame, 0);
    std::memcpy(packet.getBuffer(), frame, sizeof frame);
    bool same = channel->send(packet) > 0;
    unsigned char got[sizeof frame];
    size_t have = 0;
    same = same && waitFor([&] {
               channel->heartbeat(0);
               const ssize_t n = ::recv(relay, got + have, sizeof got - have, MSG_DONTWAIT);
               if (n > 0) have += static_cast<size_t>(n);
               return have == sizeof got;
           });
    same = same && std::memcmp(got, frame, sizeof frame) == 0;
    same = same && ::send(relay, frame, sizeof frame, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof frame);
    Memory::CPacket received;
    same = same && waitFor([&] { return channel->recv(received) > 0; });
    same = same && received.size() == sizeof frame && std::memcmp(received.getBuffer(), frame, sizeof frame) == 0;
    if (same) channel->popRecv();
    // The relay end stays open with the channel, as a relay would.
    return same ? 1 : 0;
}

// A P2P client's datagram endpoint, closed at once: its close starts the
// process-wide "udp client thread". 1 when the thread is there.
PROBE_EXPORT int probe_udpClientThread() {
    Tou::CUdpClient client(nullptr);
    client.close();
    return Tou::CUdpClientSingleThread::instance() != nullptr ? 1 : 0;
}

// A lookup in the device-information cache (made on first use); 1 for an
// unknown device, as the cache answers.
PROBE_EXPORT int probe_deviceInfoLookup() {
    std::string text;
    return Tou::CDeviceInfoMgr::instance()->getDeviceInfo("nobody", text);
}

namespace {

std::atomic<int> g_poolRuns{0};
bool countPoolRun() {
    ++g_poolRuns;
    return true;
}

}  // namespace

// A task on the process-wide proxy worker pool (made on first use, its
// worker left running): 1 when the worker ran it at least three times and
// it is gone after its removal.
PROBE_EXPORT int probe_proxyPoolRuns() {
    g_poolRuns = 0;
    const Tou::ProxyTask task = Tou::ProxyTask::fromFunction(&countPoolRun);
    Tou::CProxyThreadPool* pool = Tou::CProxyThreadPool::instance(1);
    pool->addTask(task);
    const bool ran = waitFor([] { return g_poolRuns.load() >= 3; });
    return ran && pool->removeTask(task) && !pool->removeTask(task) ? 1 : 0;
}

// The first two port blocks of this load (the range's ends and the empty
// map are load-time entries): 10000 and 10200 in every round.
PROBE_EXPORT void probe_portBlocks(int* first, int* second) {
    *first = Tou::reservePortBlock("load-probe", 80, 0);
    *second = Tou::reservePortBlock("load-probe", 81, 0);
}

// The census count of a STUN client's type while one lives and after its
// release: 1 and 0 when the census (a load-time entry) counts.
PROBE_EXPORT void probe_census(long* alive, long* gone) {
    *alive = *gone = -1;
    DAZEzaruz::ensureStunClientFactory();
    DAZEzaruz::IStunClient* client = Component::createComponent<DAZEzaruz::IStunClient>("StunClient");
    if (client == nullptr) return;
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(*client).name(), nullptr, nullptr, &status);
    const std::string typeName = status == 0 && name != nullptr ? name : "";
    std::free(name);
    *alive = Component::componentTypeCount(typeName);
    Component::safeRelease(client);
    *gone = Component::componentTypeCount(typeName);
}

namespace {

// Built after the flat layer's handle set, so released before it: its
// release marks the start of the unload, before the handle set's.
std::atomic<bool> g_unloadBegun{false};
struct UnloadMark {
    ~UnloadMark() { g_unloadBegun = true; }
};

// Longer than the rest of the unload takes until the library goes.
constexpr auto kHoldPastUnloadStart = std::chrono::seconds(1);
std::atomic<bool> g_freeThreadHeld{false};

void holdFreeThread() {
    g_freeThreadHeld = true;
    for (int i = 0; i < 20000 && !g_unloadBegun.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(kHoldPastUnloadStart);
}

unsigned releaseLogin(void* login) {
    Tou::RyProxyClientRelease(login);
    return 0;
}

}  // namespace

// A login (to a server that never answers) released on a library thread: its
// free moves to a thread of its own, which then stays in the library's code
// after the login is gone until a while after the unload began, as the end
// of a slow thread would. The caller unloads at once: the unload must wait
// for that thread's end. 1 when the free thread got there.
PROBE_EXPORT int probe_heldClientFree() {
    g_freeThreadHeld = false;
    const int server = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(server, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        ::close(server);
        return 0;
    }
    void* login = Tou::RyProxyClientInitImp("127.0.0.1", ntohs(at.sin_port), "pw", "LoadProbe", "user", "", 0);
    bool held = false;
    vxplat::ThreadHandle releaser;
    if (login != nullptr) {
        static UnloadMark mark;
        Tou::setFreeThreadLastStepForTest(&holdFreeThread);
        if (vxplat::startThread(releaser, &releaseLogin, login, 0, "probe release")) {
            releaser.wait(vxplat::kInfinite);
            held = waitFor([] { return g_freeThreadHeld.load(); });
        }
    }
    ::close(server);
    return held ? 1 : 0;
}
