/*
 * Builds a throwaway network out of five namespaces by running ip, sysctl and iptables commands
 * through the shell, and can run a STUN server in the public one. The constructor chooses a name
 * prefix and builds everything at once, keeping the outcome for ok(). startStun enters the public
 * namespace by name, so it needs a build that succeeded. Namespaces are noted as they are created,
 * which lets the destructor take down a half-built lab as well.
 */
#include "NatPairLab.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace icetest {

namespace {

// Together with the process id this gives each lab its own prefix, so labs in one process, or in
// test processes running side by side, do not collide on namespace names.
std::atomic<int> g_sequence{0};

// True only when the shell ran and exited with 0; a shell that could not be started or was ended
// by a signal counts as failure.
bool run(const std::string& command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string NatPairLab::unsupportedReason() {
    if (geteuid() != 0) return "needs root";
    if (!run("ip netns list")) return "ip netns is not available";
    if (!run("command -v iptables")) return "iptables is not installed";
    if (!run("command -v stund")) return "stund (stun-server) is not installed";
    return "";
}

NatPairLab::NatPairLab(bool symmetricB) {
    m_prefix = "vxice" + std::to_string(getpid()) + "n" + std::to_string(g_sequence++);
    m_ok = build(symmetricB);
}

NatPairLab::~NatPairLab() {
    // The check matters because the pid is -1 until a server was started, and kill with -1 would
    // signal every process it may reach.
    if (m_stunPid > 0) {
        kill(m_stunPid, SIGKILL);
        waitpid(m_stunPid, nullptr, 0);
    }
    for (const std::string& ns : m_namespaces) run("ip netns del " + ns);
}

bool NatPairLab::build(bool symmetricB) {
    const std::string pub = m_prefix + "p", rA = m_prefix + "ra", rB = m_prefix + "rb";
    m_hostA = m_prefix + "ha";
    m_hostB = m_prefix + "hb";
    for (const std::string& ns : {pub, rA, rB, m_hostA, m_hostB}) {
        if (!run("ip netns add " + ns)) return false;
        // Noted right after creation and before the next step that can fail, so the destructor
        // also removes this one.
        m_namespaces.push_back(ns);
        if (!run("ip -n " + ns + " link set lo up")) return false;
    }
    auto in = [](const std::string& ns, const std::string& cmd) { return run("ip netns exec " + ns + " " + cmd); };
    // Both ends are created directly inside their namespaces, so names such as "wan" and "lan" can
    // be used in each router without a clash.
    auto veth = [](const std::string& ns1, const std::string& if1, const std::string& ns2,
                   const std::string& if2, const std::string& ip1, const std::string& ip2) {
        return run("ip link add " + if1 + " netns " + ns1 + " type veth peer name " + if2 + " netns " + ns2) &&
               run("ip -n " + ns1 + " addr add " + ip1 + "/24 dev " + if1) &&
               run("ip -n " + ns2 + " addr add " + ip2 + "/24 dev " + if2) &&
               run("ip -n " + ns1 + " link set " + if1 + " up") && run("ip -n " + ns2 + " link set " + if2 + " up");
    };
    bool ok = veth(pub, "pa", rA, "wan", kStunIp, kPublicA) && veth(pub, "pb", rB, "wan", kStunIp2, kPublicB) &&
              veth(rA, "lan", m_hostA, "eth0", "10.1.0.1", kHostA) &&
              veth(rB, "lan", m_hostB, "eth0", "10.2.0.1", kHostB);
    // The public namespace gets no route to the 10.x networks, so it can answer a host only
    // through the address its router puts on the packet.
    ok = ok && run("ip -n " + m_hostA + " route add default via 10.1.0.1") &&
         run("ip -n " + m_hostB + " route add default via 10.2.0.1") &&
         run("ip -n " + rA + " route add default via " + kStunIp) &&
         run("ip -n " + rB + " route add default via " + kStunIp2);
    for (const std::string& ns : {pub, rA, rB}) ok = ok && in(ns, "sysctl -qw net.ipv4.ip_forward=1");
    for (const std::string& r : {rA, rB}) {
        std::string masquerade = "iptables -t nat -A POSTROUTING -o wan -j MASQUERADE";
        if (r == rB && symmetricB) masquerade += " --random-fully";
        // INPUT sees only packets meant for the router itself. Traffic passed on to the host goes
        // through FORWARD and is not touched by this rule.
        ok = ok && in(r, masquerade) && in(r, "iptables -A INPUT -i wan -m conntrack --ctstate NEW -j DROP");
    }
    return ok;
}

bool NatPairLab::startStun() {
    const std::string pub = m_prefix + "p";
    pid_t pid = fork();
    if (pid == 0) {
        int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            dup2(devNull, 1);
            dup2(devNull, 2);
        }
        execlp("ip", "ip", "netns", "exec", pub.c_str(), "stund", "-h", kStunIp, "-a", kStunIp2,
               static_cast<char*>(nullptr));
        // Reached only when exec fails. _exit ends the child without running the exit handlers it
        // inherited from the test process.
        _exit(127);
    }
    if (pid < 0) return false;
    m_stunPid = pid;
    // Up to 100 tries with 50 ms between them, so about 5 seconds plus the time the commands take.
    // On failure the pid stays stored and the destructor ends the server.
    for (int i = 0; i < 100; ++i) {
        // The status of a pipeline is that of its last command, so this succeeds when grep finds
        // the address among the listening UDP sockets.
        if (run("ip netns exec " + pub + " ss -Hunl sport = :3478 | grep -q " + kStunIp)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace icetest
