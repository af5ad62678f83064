// The end-to-end layout on the namespace lab, shared by the end-to-end test,
// the demo and the tunnel benchmark:
//
//   public namespace: simserver :6000 (NAT probe answer, relay and TCP relay
//     named), simstun :3478-3480, simrelay :6200 (agents :6201-6456), simtcpagent :6100,
//     all on 203.0.113.2
//   client: 192.0.2.2 behind its MASQUERADE router (203.0.113.1; both
//     routers --random-fully with LabSetup::randomPortNats)
//   device: 192.168.2.2 behind its own router (198.51.100.1), or for the
//     local kind 192.0.2.3 on the client's LAN segment; in its namespace
//     simdevice --p2p-server --serve tunnel and python3 -m http.server on
//     127.0.0.1:8000 serving a random file (a tunnel Syn names 127.0.0.1,
//     the device's own loopback)
//
// The client side (pellixmap or a test program) runs in clientNs(); fetch()
// and firstByteMs() reach the mapped port there. Everything is removed with
// the object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SharedLinkClock.h"
#include "lab/NetLab.h"
#include "lab/SimPlatform.h"

namespace e2e {

enum class Kind { p2p, udpRelay, local, tcpRelay };

// "p2p", "udprelay", "local", "tcprelay".
const char* kindName(Kind kind);
// The kind a name of kindName stands for; false for any other word.
bool kindFromName(const std::string& name, Kind& kind);
// The library's line when the kind wins: "Use P2P Link!", "Use Relay Link!",
// "Use Local Link!", "Use Tcp Relay Link!".
const char* useLine(Kind kind);

// Where the platform's programs are (stuntest::builtSimPrograms() in a
// target given their paths).
using Programs = stuntest::SimPrograms;

struct LabSetup {
    Kind kind = Kind::p2p;
    bool deviceOnLan = false;    // the device beside the client (local kind)
    std::string policy;          // the Policy the device answers
    int transType = 0;           // the transport the device answers: 0 PTCP, 1 nolt
    uint64_t fileBytes = 20ull * 1024 * 1024;
    // > 0: the HTTP server sends each answer at about this rate (KiB/s), so a
    // transfer lasts while the client reads as fast as it can.
    int serveKBps = 0;
    // With serveKBps: the last 256 KiB of each answer wait for releaseTail(),
    // so a transfer is sure to last until then.
    bool holdTail = false;
    // The HTTP server keeps each connection open for the next request
    // (HTTP/1.1) until the client closes it: a keep-alive client closes first.
    bool keepAlive = false;
    // The HTTP server also takes uploads: PUT answers the body's SHA-256.
    bool uploads = false;
    std::vector<std::string> deviceArgs;  // more options for simdevice --p2p-server
    std::vector<std::string> serverRules;  // simserver --rule RULE each (e.g. "relay-channel#1-3:drop")
    // More hosts on the client's LAN segment besides the device, for a test
    // to play a neighbour in (otherLanHosts()).
    int otherLanHosts = 0;
    // The device and the mapping programs share a link clock of the lab's
    // (tools/labclock; the client program must read VX_LAB_LINK_CLOCK): in
    // switch mode the device stops it as it answers the P2P try it punches,
    // and it stands until releaseLinkClock().
    bool sharedLinkClock = false;
    // Both routers give each new destination a random port of their own
    // (MASQUERADE --random-fully, a carrier-grade NAT): what the server sees
    // of a client socket tells nothing of what the relay sees of it.
    bool randomPortNats = false;
    // > 0: both ends' channels end after this long without a datagram
    // (simdevice --silence-ms; the lab's pellixmap reads VX_LAB_SILENCE_MS)
    // instead of the product's 30 s, so a row that cuts the path waits for
    // the same end sooner.
    int silenceMs = 0;
};

// What makes each kind win: P2P with Policy "p2p"; UDP relay with
// "udprelay"; local with the device on the client's LAN; TCP relay with
// "tcprelay" (the client must enable the kind itself).
LabSetup setupFor(Kind kind, int transType = 0);

struct FetchResult {
    int fetches = 0;
    int matching = 0;              // byte-exact (size and SHA-256)
    uint64_t bytes = 0;            // all fetches together
    double seconds = 0;            // wall time of the whole round, the programs' start-up included
    // The transfer alone, by curl's own timing: the longest of the fetches'
    // time from the request sent to the last byte (time_total -
    // time_pretransfer); 0 when no curl said.
    double transferSeconds = 0;
    std::vector<std::string> lines;  // curl's own summary per fetch, with the hash check
    std::vector<int> exitCodes;      // curl's exit code per fetch (-1: none said)
    std::vector<uint64_t> sizes;     // bytes written per fetch
    bool allMatch() const { return fetches > 0 && matching == fetches; }
    // bytes over transferSeconds, in Mbit/s (0 when unknown).
    double transferMbit() const { return transferSeconds > 0 ? static_cast<double>(bytes) * 8 / transferSeconds / 1e6 : 0; }
};

// Told the bytes the fetches wrote so far, every 100 ms while they run.
using FetchWatch = std::function<void(uint64_t bytesSoFar)>;

// Debian's own python3 where there is one, else the first on PATH. A version
// manager's shim in front of `python3` starts slowly on a loaded machine and
// runs helpers of its own that outlive it for a moment when it is stopped.
std::string python3Program();

class E2eLab {
public:
    static constexpr const char* kDeviceKey = stuntest::kLabDevice;
    static constexpr const char* kDevUser = "admin";
    static constexpr const char* kDevPassword = stuntest::kLabDevicePassword;
    static constexpr const char* kUser = "admin";            // simserver's login
    static constexpr const char* kServerPassword = "admin";
    static constexpr const char* kDevVersion = "6.7.15|1.1.0";
    static constexpr const char* kLocalAddrIv = "lAddrVector-0123";
    static constexpr const char* kFileName = "file.bin";
    static constexpr int kServerPort = stuntest::SimPlatform::kServerPort;
    static constexpr int kHttpPort = 8000;

    // Why it cannot run here (not root, no namespaces, no curl/python3), or "".
    static std::string unsupportedReason();
    // For the programs that run the lab: true when it can run here, else the
    // reason said on standard error after the program's name (nothing once
    // the lab's stop check asks to stop: lab/LabSteps.h).
    static bool runsHereOrSays(const char* program);
    // The same, or `missing` when the case's client program is not built ("").
    static std::string skipReason(const std::string& program, const std::string& missing);

    E2eLab(const Programs& programs, const LabSetup& setup);
    ~E2eLab();
    E2eLab(const E2eLab&) = delete;
    E2eLab& operator=(const E2eLab&) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }
    // Stops the lab's programs and removes its namespaces and folder (the
    // destructor does it too), each removal run to its end whatever signal
    // comes meanwhile; what is still there afterwards, a space after each
    // ("" when all is gone). With E2E_KEEP the folder stays, marked kept.
    std::string remove();
    const LabSetup& setup() const { return m_setup; }

    const std::string& clientNs() const { return m_lab->clientNs(); }
    const std::string& deviceNs() const { return m_deviceNs; }
    // The neighbours of LabSetup::otherLanHosts (namespace and address).
    std::vector<stuntest::LanHost> otherLanHosts() const;
    const std::string& serverNs() const { return m_lab->serverNs(); }
    std::string serverAddress() const;  // "203.0.113.2:6000"
    // Lets the paced server send the tails it holds (LabSetup::holdTail).
    void releaseTail() const;
    // LabSetup::sharedLinkClock: whether the device stopped the clock, and
    // letting it go on from where it stands.
    bool linkClockStopped() const;
    void releaseLinkClock() const;
    // The clock stands at once (an earlier stop wins) until releaseLinkClock().
    void stopLinkClock() const;
    // A stopped clock runs on for `ms`, then stands again.
    void runLinkClockOn(uint64_t ms) const;
    const std::string& workDir() const { return m_dir; }
    const std::string& fileSha256() const { return m_sha256; }
    std::string deviceLog() const;
    std::string deviceLogPath() const { return m_dir + "/device.log"; }
    // The device program's process (-1 when it does not run), and socat's
    // (startSocatRelay), for what they cost.
    pid_t devicePid() const;
    // The relay stand-in the kind's tunnel passes (simrelay for the UDP relay,
    // simtcpagent for the TCP relay), or -1 when it passes none.
    pid_t relayStandInPid() const;
    pid_t socatPid() const { return m_socat.pid(); }
    // Another random file of `bytes` served beside the first; its SHA-256
    // ("" when it cannot be written).
    std::string addFile(const std::string& name, uint64_t bytes);

    // Environment the client side needs besides its own (the local-address
    // vector, no leak report of sanitizer builds).
    std::vector<std::string> clientEnvironment() const;
    // Starts argv in the client's namespace with clientEnvironment() and
    // these entries; its output goes to logPath.
    bool startInClient(stuntest::LabProgram& process, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env, const std::string& logPath) const;

    // The command line of `pellixmap map` (or of a program that reads the same
    // options) for the device's HTTP port mapped to localPort, and its
    // environment: the two passwords, the library log file (every library
    // line; standard error gets only its warnings and errors).
    std::vector<std::string> mapCommand(const std::string& program, int localPort) const;
    std::vector<std::string> mapEnvironment(const std::string& libraryLog) const;

    // `parallel` curl fetches of the file through 127.0.0.1:localPort in the
    // client's namespace at once, each checked against the file's SHA-256.
    // A fetch fails when no byte came for kStallSeconds, never for taking long.
    // curlOptions go on each curl's command line (e.g. "--limit-rate 1M");
    // watch, when given, follows the bytes while they come.
    FetchResult fetch(int localPort, int parallel, const std::string& curlOptions = "",
                      const FetchWatch& watch = nullptr) const;
    // `parallel` curl fetches of the file from an address the client reaches
    // ("IP:PORT"), each checked against the file's SHA-256; from namespace ns
    // when one is given.
    FetchResult fetchFrom(const std::string& hostPort, int parallel, const std::string& ns = "",
                          const std::string& curlOptions = "", const FetchWatch& watch = nullptr) const;
    static constexpr int kStallSeconds = 60;
    // Packets that reach the public namespace for a platform port or a range
    // of them ("6100", "6201:6456"; all of a relay's traffic, both ways,
    // passes its ports there): an iptables counting rule, then its count (-1
    // when it cannot be read).
    bool countPacketsTo(const std::string& protocol, const std::string& ports);
    long long packetsTo(const std::string& protocol, const std::string& ports) const;
    // Milliseconds from the moment `startText` appears in `logPath` (the
    // library's "bind local port" line inside Pellix_Connect, in the mapping's
    // library log) to the first byte of an answer to a HEAD request through
    // the port, which is tried again 5 ms after each refusal (connections
    // refused, or closed before the channel is up) and waited for however
    // long it takes; -1 when the library log showed no move
    // (LogProgress.h) for stallMs before both came, or once goOn (asked
    // every few ms, when given) says false. No total time is bounded: a
    // loaded machine that links slowly still gets there.
    long connectToFirstByteMs(int localPort, const std::string& logPath, const std::string& startText,
                              int stallMs, const std::function<bool()>& goOn = nullptr) const;

    // Kills the device program (SIGKILL: its tunnels end without a word) and
    // starts it again, registered anew, its environment the lab's entries
    // then `env` (a later entry wins); false when it does not register.
    bool restartDevice(const std::vector<std::string>& env = {});
    // The same in two steps: the device program killed, and started again
    // later (the lab's entries as the first start had them).
    void killDevice();
    bool startDeviceAgain() { return startDevice(); }
    // The UDP relay stand-in killed (SIGKILL), and started again on its ports.
    void killRelay();
    bool startRelayAgain();
    // Every packet the device's router forwards is dropped (cut) or passes
    // again: the device's path to the client, the relay and the server.
    // Not for the local kind, whose device has no router of its own.
    bool cutDevicePath(bool cut) const;

    // A plain user-space relay beside the tunnel: socat in the device's
    // namespace from its LAN address, port 9000, to the HTTP server, reached
    // through the device's router (a port forward) when it is behind one.
    // Returns the "IP:PORT" the client fetches from, or "" on failure.
    std::string startSocatRelay();

private:
    bool build(const Programs& programs);
    bool startDevice(const std::vector<std::string>& env = {});
    bool startIn(stuntest::LabProgram& process, const std::string& ns, const std::vector<std::string>& argv,
                 const std::string& logName);

    LabSetup m_setup;
    std::vector<std::string> m_deviceArgs;
    std::string m_dir;
    std::string m_error;
    std::string m_sha256;
    std::string m_deviceNs;
    std::unique_ptr<labclock::SharedLinkClock> m_linkClock;
    std::unique_ptr<stuntest::NatLab> m_lab;
    // Declared after the lab: stopped before it goes.
    std::unique_ptr<stuntest::SimPlatform> m_platform;
    stuntest::LabProgram m_http, m_socat;
};

// One port mapped by a client program (pellixmap, or a program that reads
// the same options) in the lab's client namespace; stopped (SIGTERM: it
// disconnects and logs out) when destroyed.
class MappedPort {
public:
    // The library's line inside Pellix_Connect, once the port is bound.
    static constexpr const char* kBoundText = "bind local port[";

    // extraArgs go after the map command's own (e.g. "--bind", "0.0.0.0").
    MappedPort(const E2eLab& lab, const std::string& program, int localPort,
               const std::vector<std::string>& extraArgs = {});
    ~MappedPort() { stop(); }
    MappedPort(const MappedPort&) = delete;
    MappedPort& operator=(const MappedPort&) = delete;

    bool started() const { return m_started; }
    int localPort() const { return m_localPort; }
    // See E2eLab::connectToFirstByteMs; -1 at once when the program has
    // ended (no byte can come through its port then) or goOn says false.
    long connectToFirstByteMs(int stallMs, const std::function<bool()>& goOn = nullptr);
    // Whether the program still runs (an ended one is reaped here).
    bool running() { return m_process.alive(); }
    // Everything the program wrote, then its library log.
    std::string output() const;
    // The file of everything the program wrote (its own lines and the
    // library's warnings and errors).
    const std::string& outputPath() const { return m_log; }
    // Every library line of this mapping (the file its ZRL_LOG_FILE names).
    std::string libraryLog() const;
    const std::string& libraryLogPath() const { return m_libraryLog; }
    // The library's first "Use ... Link!" line, or "".
    std::string useLine() const;
    // The program's own lines (channel states), without the library's.
    std::vector<std::string> ownLines() const;
    // The program said "channel 0 connected" (it asks once a second).
    bool saysConnected() const;
    // From its own line `from` on, the program said a channel state other
    // than connected: it saw the tunnel end.
    bool saysEnded(size_t from) const;
    // The library's sessions in the order they took their local sockets
    // ("session[ID] setSock:").
    std::vector<uint32_t> socketSessions() const;
    // How many of the program's nolt links are in `state` (NOLT_STATUS_*),
    // asked of the lab's own client program (e2e_pellixmap_labclock, which
    // answers through VX_LAB_NOLT_STATES); -1 when no answer came.
    int noltLinksIn(int state);
    void stop() { m_process.stop(); }
    // SIGKILL: the client vanishes without a word to the device.
    void kill() { m_process.kill(); }
    // The program's process id (ip netns exec and env exec it in place).
    pid_t pid() const { return m_process.pid(); }

private:
    const E2eLab& m_lab;
    int m_localPort;
    std::string m_log;
    std::string m_libraryLog;
    std::string m_noltStates;  // the answer's file (VX_LAB_NOLT_STATES)
    bool m_started = false;
    stuntest::LabProgram m_process;
};

}  // namespace e2e
