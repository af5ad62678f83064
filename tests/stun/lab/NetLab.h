#pragma once
// Test network of namespaces: a client behind a masquerading router, a STUN
// server on the router's public side. Also starts the real STUN server
// (coturn, STUN listener only) on loopback or inside a namespace.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace stuntest {

// Runs a command through the shell; true when it exits with 0. The caller's
// own handling of SIGINT and SIGQUIT stays in force while it runs.
bool runCommand(const std::string& command);
// Runs a command and returns what it wrote to standard output.
std::string captureCommand(const std::string& command, int* exitCode);

// A UDP socket created inside the named namespace ("" = this one), bound to
// 0.0.0.0 and the given port. The socket stays in that namespace whichever
// thread later uses it. -1 on failure.
int udpSocketIn(const std::string& netns, uint16_t port = 0);

// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t freeLoopbackPort();

// A child process, stopped (SIGTERM, then SIGKILL) by its pid when destroyed.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    bool start(const std::vector<std::string>& argv, const std::string& outputPath);
    void stop();
    // SIGKILL at once: the program ends without its own clean-up.
    void kill();
    bool running() const { return m_pid > 0; }
    // Started and not yet exited (an exited child is reaped here).
    bool alive();
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// coturn with only its STUN listener, on ip:port inside netns ("" = here).
class StunServerProcess {
public:
    StunServerProcess() = default;
    ~StunServerProcess();
    StunServerProcess(const StunServerProcess&) = delete;
    StunServerProcess& operator=(const StunServerProcess&) = delete;
    static bool installed();
    bool start(const std::string& netns, const std::string& ip, uint16_t port);
    const std::string& logPath() const { return m_logPath; }

private:
    bool answers(const std::string& netns, const std::string& ip, uint16_t port);

    ChildProcess m_process;
    std::string m_pidPath;
    std::string m_logPath;
};

// The folders of labs that carry files (tests/e2e's E2eLab):
// kLabFolderPrefix<pid>-<n>. The sweep before each lab removes those of a
// process that died, as it removes its namespaces, unless the folder holds
// kKeptLabMark (kept on purpose, E2E_KEEP).
constexpr const char* kLabFolderPrefix = "/tmp/e2elab-";
constexpr const char* kKeptLabMark = ".kept";

// How a lab router translates its client. Plain MASQUERADE keeps the
// client's port for every destination (a cone NAT); randomPorts gives each
// new destination a random port (a symmetric NAT). dropUnsolicited drops new
// flows addressed to the router itself, as home routers do: without it a
// peer's early punch packet leaves a conntrack entry on the router that makes
// it move its own client's port.
// portStep s > 0 (nftables instead of MASQUERADE): every new UDP flow gets
// the next port of the run kPortStepBase, +s, +2s, ... (kPortStepFlows ports,
// then it wraps), as a NAT that allocates ports in a fixed step does.
// lanHosts n > 0 puts n more hosts on the client's LAN segment: the router's
// LAN side becomes a bridge that the client and each host join by a veth
// pair, so they reach each other directly (and by broadcast) and the server
// through the same router.
struct RouterOptions {
    bool randomPorts = false;
    bool dropUnsolicited = false;
    int portStep = 0;
    int lanHosts = 0;
};
constexpr int kPortStepBase = 40000;
constexpr int kPortStepFlows = 64;

// One more host on a side's LAN segment (RouterOptions::lanHosts).
struct LanHost {
    std::string ns;
    std::string ip;
};

// Private clients, each behind its own masquerading router, and a server
// namespace on the routers' public side that routes between them:
//
//   side 0: client 192.0.2.2 -- router 192.0.2.1 | 203.0.113.1 -- server 203.0.113.2
//   side 1: client 192.168.2.2 -- router 192.168.2.1 | 198.51.100.1 -- server 198.51.100.2
//
// LAN hosts of a side take the next addresses of its client's /24:
// 192.0.2.3, 192.0.2.4, ... (side 0), 192.168.2.3, ... (side 1).
class NatLab {
public:
    static constexpr const char* kClientIp = "192.0.2.2";
    static constexpr const char* kRouterLanIp = "192.0.2.1";
    static constexpr const char* kRouterPublicIp = "203.0.113.1";
    static constexpr const char* kServerIp = "203.0.113.2";

    struct Side {
        std::string clientNs;
        std::string routerNs;
        const char* clientIp;
        const char* routerLanIp;
        const char* routerPublicIp;
        const char* serverIp;       // the server's address on this side's link
        std::vector<LanHost> lanHosts;  // beside the client on its LAN (RouterOptions::lanHosts)
    };
    static constexpr int kMaxLanHosts = 16;
    static constexpr int kMaxSides = 2;

    // Why the lab can't run here (not root, no `ip netns`, no iptables), or "".
    static std::string unsupportedReason();
    // The same, for a lab with a port-step router (also needs nft).
    static std::string portStepUnsupportedReason();

    // One client behind a plain masquerading router.
    NatLab();
    // One client per entry (at most kMaxSides), each behind its own router
    // (with at most kMaxLanHosts LAN hosts beside it).
    explicit NatLab(const std::vector<RouterOptions>& routers);
    ~NatLab();
    NatLab(const NatLab&) = delete;
    NatLab& operator=(const NatLab&) = delete;

    bool ok() const { return m_ok; }
    // Removes every namespace of the lab (once; the destructor does it
    // too), each removal run to its end; the names still there afterwards,
    // a space after each ("" when all are gone).
    std::string remove();
    const std::string& clientNs() const { return m_sides[0].clientNs; }
    const std::string& routerNs() const { return m_sides[0].routerNs; }
    const std::string& serverNs() const { return m_server; }
    const Side& side(size_t i) const { return m_sides.at(i); }

private:
    static void removeStaleLabs();
    bool build(const std::vector<RouterOptions>& routers);
    static std::vector<std::string> lanSteps(const Side& side);

    bool m_ok = false;
    bool m_removed = false;
    std::vector<Side> m_sides;
    std::string m_server;
};

}  // namespace stuntest
