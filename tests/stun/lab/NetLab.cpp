/*
 * Builds a small network out of Linux namespaces with shell commands, checks beforehand whether
 * this machine allows it, and starts and probes a STUN server in it or on the host. A lab's
 * constructor sweeps what dead processes left, names its namespaces, then turns the options into
 * one ordered list of steps that stops at the first failure. Nothing is undone at that point:
 * remove(), also called by the destructor, deletes by name whatever exists. The pid inside each
 * name ties the parts together, since a later sweep reads it back to tell a dead owner from a
 * living one.
 */
#include "NetLab.h"

#include "LabSteps.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <thread>

namespace stuntest {

namespace {

// Shared by lab names, probe names and the server's files. Atomic, so two threads never draw the
// same number.
std::atomic<int> g_sequence{0};

// Process 4242 gets "4242x0", then "4242x1". The "x" is needed: it ends the digits, so the sweep
// reads 4242 and not 42420.
std::string uniqueSuffix()
{
    return std::to_string(getpid()) + "x" + std::to_string(g_sequence++);
}

// The sweep treats every namespace whose name starts with this as a lab's, so the pid (or the
// probe mark and then the pid) must follow it directly.
const char* const kLabPrefix = "vxst";
const char* const kProbeMark = "chk";  // vxstchk<pid>x<n>: unsupportedReason's probe

}  // namespace

namespace {

// Whether a stop signal (a terminal's Ctrl-C, SIGTERM, SIGHUP) ended the
// command, or the shell that ran it (128 + the signal).
bool stoppedBySignal(int status)
{
    // SIGINT is 2, so an exit code of 130 counts as stopped. SIGKILL is not in the list: 137 stays
    // an ordinary failure.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        if ((WIFSIGNALED(status) && WTERMSIG(status) == signal) ||
            (WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// exitCode must point to an int, as it is written on every path: -1 when the pipe could not be
// opened or the shell did not exit normally. Standard error is not captured.
std::string captureCommand(const std::string& command, int* exitCode)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *exitCode = -1;
        return out;
    }
    char buf[512];
    size_t n = 0;
    // Read to the end before pclose() waits: a command with more output than the pipe holds would
    // otherwise never get to finish.
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    int status = pclose(pipe);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

int udpSocketIn(const std::string& netns, uint16_t port)
{
    int fd = -1;
    // setns() moves only the calling thread, so a short-lived thread enters the
    // namespace and makes the socket there.
    std::thread maker([&] {
        // With an empty name the thread stays in the namespace it inherited from its caller.
        if (!netns.empty()) {
            int nsfd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
            if (nsfd < 0) {
                return;
            }
            int entered = ::setns(nsfd, CLONE_NEWNET);
            ::close(nsfd);
            if (entered != 0) {
                return;
            }
        }
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(s);
            s = -1;
        }
        fd = s;
    });
    // fd is written by the other thread, so it may be read only after the join. Every early return
    // there leaves it at -1.
    maker.join();
    return fd;
}

// Binds to port 0 and asks the kernel which port it gave. The socket is closed before the return,
// so the port is not reserved; 0 means a step failed.
uint16_t freeLoopbackPort()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// True means only that the fork worked. A program that can't be executed shows up later, as a
// child that exited with 127. argv needs at least the program's name.
bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& outputPath)
{
    // Built before the fork: in a process with several threads the child may not safely allocate
    // memory. The pointers lead into argv's strings, which outlive the call.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    // execvp() finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    // The child never leaves this block: _exit() skips the exit handlers and the unflushed output
    // it inherited. If the output file can't be opened, it keeps the parent's output.
    if (pid == 0) {
        int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    m_pid = pid;
    return true;
}

void ChildProcess::kill()
{
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    // Once reaped, the pid may be given to another process, so it must be forgotten before a later
    // stop() could signal it.
    m_pid = -1;
}

void ChildProcess::stop()
{
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {  // up to 3 s, then force
        // With WNOHANG the call returns 0 while the child still runs and its pid once it has been
        // reaped.
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        ::usleep(10000);
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

// Unlike running(), which only looks at m_pid, this notices an exit. It reaps the child then, so
// its exit status is lost.
bool ChildProcess::alive()
{
    if (m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
    }
    return m_pid > 0;
}

bool StunServerProcess::installed()
{
    return runCommand("command -v turnserver >/dev/null 2>&1");
}

// The server is stopped before its files go, as it may write to them until it ends. Without a
// start() the paths are empty and there is nothing to delete.
StunServerProcess::~StunServerProcess()
{
    m_process.stop();
    if (!m_pidPath.empty()) {
        std::remove(m_pidPath.c_str());
        std::remove(m_logPath.c_str());
    }
}

// Returns true only once the server has answered a request, so a caller can send to it at once.
bool StunServerProcess::start(const std::string& netns, const std::string& ip, uint16_t port)
{
    std::string suffix = uniqueSuffix();
    m_pidPath = "/tmp/vxstun-coturn-" + suffix + ".pid";
    m_logPath = "/tmp/vxstun-coturn-" + suffix + ".log";
    std::vector<std::string> argv;
    if (!netns.empty()) {
        // `ip netns exec` replaces itself with the command it is given, so the pid that m_process
        // holds becomes the server's own.
        argv = {"ip", "netns", "exec", netns};
    }
    for (const std::string& arg :
         {std::string("turnserver"), std::string("-n"), std::string("--stun-only"), "--listening-ip=" + ip,
          "--listening-port=" + std::to_string(port), std::string("--no-cli"), std::string("--no-tcp"),
          std::string("--no-tls"), std::string("--no-dtls"), std::string("--relay-threads=1"),
          "--pidfile=" + m_pidPath, std::string("--log-file=stdout"), std::string("--simple-log")}) {
        argv.push_back(arg);
    }
    if (!m_process.start(argv, m_logPath)) {
        return false;
    }
    // A loaded machine may take seconds to start it: up to about 20 s.
    for (int attempt = 0; attempt < 200; ++attempt) {
        // No sleep between tries: an unanswered request has already waited 100 ms in answers(),
        // and 200 of those make the 20 s.
        if (answers(netns, ip, port)) {
            return true;
        }
    }
    // The log file stays until the destructor, so logPath() can still be read after a failed
    // start.
    m_process.stop();
    return false;
}

// Sends one request from inside the server's namespace and takes any datagram that comes back as
// the answer, without reading it. The request is a STUN header without attributes: 2 + 2 + 4 + 12
// = 20 bytes.
bool StunServerProcess::answers(const std::string& netns, const std::string& ip, uint16_t port)
{
    // A new socket for each try, closed at the end, so a late reply to an earlier try is not
    // counted here.
    int fd = udpSocketIn(netns);
    if (fd < 0) {
        return false;
    }
    // A bare Binding Request: type 1, length 0, cookie, transaction id.
    unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd pfd{fd, POLLIN, 0};
    // 0 is the time-out and -1 an error; both count as no answer.
    bool answered = ::poll(&pfd, 1, 100) > 0;
    ::close(fd);
    return answered;
}

std::string NatLab::unsupportedReason()
{
    if (geteuid() != 0) {
        return "network namespaces need root";
    }
    // The probe's name carries the pid after "chk": the sweep of a later
    // lab removes it should this process die before it does.
    std::string probe = std::string(kLabPrefix) + kProbeMark + uniqueSuffix();
    // Really adding a namespace tests the permission as well as the tool: `ip` may be installed
    // where namespaces can't be made.
    const bool added = runLabStep("ip netns add " + probe + " >/dev/null 2>&1");
    // Also when the add was ended by a stop: it may have made the namespace.
    runLabRemoval("ip netns del " + probe + " >/dev/null 2>&1");
    // Asked before `added` is looked at: an add that a stop ended also gives false and would read
    // as a missing `ip netns`.
    if (labStopAsked()) {
        return kLabStopReason;
    }
    if (!added) {
        return "ip netns is not available";
    }
    if (!runLabStep("command -v iptables >/dev/null 2>&1")) {
        return labStopAsked() ? kLabStopReason : "iptables is not installed";
    }
    return "";
}

// The general checks come first and their reason wins; nft is looked for only when they found
// nothing.
std::string NatLab::portStepUnsupportedReason()
{
    std::string reason = unsupportedReason();
    if (reason.empty() && !runLabStep("command -v nft >/dev/null 2>&1")) {
        return labStopAsked() ? kLabStopReason : "nftables is not installed";
    }
    return reason;
}

namespace {

// The router's source NAT: UDP flows take the next port of a fixed-step run.
std::string portStepRuleset(const char* publicIp, int step)
{
    // For step 2 the map reads "0 : 40000, 1 : 40002" and so on up to "63 : 40126". The last port
    // must stay within 65535, so the step may be at most 405: 40000 + 63 * 405 = 65515.
    std::string map;
    for (int i = 0; i < kPortStepFlows; ++i) {
        map += (i == 0 ? "" : ", ") + std::to_string(i) + " : " + std::to_string(kPortStepBase + i * step);
    }
    // A nat chain sees only the first packet of a flow, so the counter moves once per flow. The
    // masquerade rule comes second and takes what is not UDP. The caller puts the text in single
    // quotes, so it must contain none.
    return "add table ip labnat; "
           "add chain ip labnat post { type nat hook postrouting priority 100 ; }; "
           "add rule ip labnat post oifname \"wan1\" meta l4proto udp snat to " + std::string(publicIp) +
           " : numgen inc mod " + std::to_string(kPortStepFlows) + " map { " + map + " }; "
           "add rule ip labnat post oifname \"wan1\" masquerade";
}

}  // namespace

namespace {

// Signal 0 only tests for the process. EPERM means that it lives under another user, so only ESRCH
// counts as gone. The check for pid > 0 matters: 0 and negative values address process groups.
bool processGone(long pid)
{
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The lab folders (kLabFolderPrefix<pid>-<n>) of a process that died, but
// those kept on purpose.
void removeStaleLabFolders()
{
    // "/tmp/e2elab-" splits at its last slash into the folder to read, "/tmp", and the start of
    // the names, "e2elab-".
    const std::string prefix = kLabFolderPrefix;
    const std::string parent = prefix.substr(0, prefix.rfind('/'));
    const std::string start = prefix.substr(prefix.rfind('/') + 1);
    DIR* dir = ::opendir(parent.c_str());
    if (dir == nullptr) {
        return;
    }
    // Collected first and removed after closedir(), so the directory does not change while it is
    // being read.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, start.size(), start) != 0) {
            continue;
        }
        char* end = nullptr;
        // "e2elab-4242-0" gives 4242 with `end` at the second dash. A name without that dash is
        // left alone.
        const long pid = std::strtol(name.c_str() + start.size(), &end, 10);
        const std::string path = parent + "/" + name;
        if (end != nullptr && *end == '-' && processGone(pid) &&
            ::access((path + "/" + kKeptLabMark).c_str(), F_OK) != 0) {
            stale.push_back(path);
        }
    }
    ::closedir(dir);
    for (const std::string& path : stale) {
        runLabRemoval("rm -rf '" + path + "'");
    }
}

// Whether the namespace is still there (`ip netns` keeps its names here;
// no command a second Ctrl-C could end).
bool namespaceExists(const std::string& name)
{
    return ::access(("/var/run/netns/" + name).c_str(), F_OK) == 0;
}

}  // namespace

void NatLab::removeStaleLabs()
{
    removeStaleLabFolders();
    // Labs left behind by a test process that died, and the probes of its
    // checks: their name carries its pid.
    int code = 0;
    std::istringstream names(captureCommand("ip netns list 2>/dev/null", &code));
    std::string line;
    while (std::getline(names, line)) {
        // A line may read "name (id: 0)". Without a space find() gives npos and the whole line is
        // the name.
        std::string name = line.substr(0, line.find(' '));
        if (name.rfind(kLabPrefix, 0) != 0) {
            continue;
        }
        // The pid of "vxst4242x0s" starts at 4, that of the probe "vxstchk4242x0" at 4 + 3 = 7.
        size_t pidAt = std::string(kLabPrefix).size();
        if (name.compare(pidAt, std::string(kProbeMark).size(), kProbeMark) == 0) {
            pidAt += std::string(kProbeMark).size();
        }
        // Reading stops at the "x". A name without digits there gives 0, which processGone() never
        // reports as gone, so it is kept.
        long pid = std::atol(name.c_str() + pidAt);
        if (processGone(pid)) {
            runLabRemoval("ip netns del " + name + " >/dev/null 2>&1");
        }
    }
}

NatLab::NatLab() : NatLab(std::vector<RouterOptions>{RouterOptions()}) {}

// Failure is told through ok(), not by an exception. The names are stored before anything is
// built, so remove() can find the parts of a build that broke off.
NatLab::NatLab(const std::vector<RouterOptions>& routers)
{
    // One row per side. The subnets must differ, because the server's namespace has a link in each
    // of them.
    static const struct {
        const char* clientIp;
        const char* routerLanIp;
        const char* routerPublicIp;
        const char* serverIp;
    } kAddresses[kMaxSides] = {
        {kClientIp, kRouterLanIp, kRouterPublicIp, kServerIp},
        {"192.168.2.2", "192.168.2.1", "198.51.100.1", "198.51.100.2"},
    };
    removeStaleLabs();
    std::string base = std::string(kLabPrefix) + uniqueSuffix();
    m_server = base + "s";
    bool fits = !routers.empty() && routers.size() <= kMaxSides;
    // Bounded by kMaxSides too, so that a list that is too long can't read past the table; such a
    // lab is named but not built.
    for (size_t i = 0; i < routers.size() && i < kMaxSides; ++i) {
        std::string suffix = i == 0 ? "" : std::to_string(i);
        m_sides.push_back({base + "c" + suffix, base + "r" + suffix, kAddresses[i].clientIp,
                           kAddresses[i].routerLanIp, kAddresses[i].routerPublicIp, kAddresses[i].serverIp,
                           {}});
        fits = fits && routers[i].lanHosts >= 0 && routers[i].lanHosts <= kMaxLanHosts;
        std::string net = kAddresses[i].clientIp;
        net.erase(net.rfind('.') + 1);
        for (int k = 0; fits && k < routers[i].lanHosts; ++k) {
            m_sides.back().lanHosts.push_back(
                {base + "l" + std::to_string(i) + "-" + std::to_string(k), net + std::to_string(3 + k)});
        }
    }
    m_ok = fits && build(routers);
}

std::vector<std::string> NatLab::lanSteps(const Side& side)
{
    // The router's LAN address moves from its veth end to a bridge that the
    // client's veth end and every host's join.
    const std::string r = "ip -n " + side.routerNs + " ";
    // The address leaves lan1 before lanbr gets it, so the router never has two routes to the same
    // subnet. build() must have run its own steps for this side first.
    std::vector<std::string> steps = {
        r + "link add lanbr type bridge",
        r + "link set lan1 master lanbr",
        r + "addr del " + std::string(side.routerLanIp) + "/24 dev lan1",
        r + "addr add " + std::string(side.routerLanIp) + "/24 dev lanbr",
        r + "link set lanbr up",
    };
    for (size_t k = 0; k < side.lanHosts.size(); ++k) {
        const LanHost& host = side.lanHosts[k];
        const std::string h = "ip -n " + host.ns + " ";
        // These ends lie in the router's own namespace, so both sides can use "lanh0" without a
        // clash.
        const std::string port = "lanh" + std::to_string(k);
        // The default route comes last: it is accepted only when lan0 is up and has an address in
        // the router's subnet.
        std::vector<std::string> more = {
            "ip netns add " + host.ns,
            h + "link add lan0 type veth peer name " + port + " netns " + side.routerNs,
            r + "link set " + port + " master lanbr",
            r + "link set " + port + " up",
            h + "addr add " + host.ip + "/24 dev lan0",
            h + "link set lan0 up",
            h + "link set lo up",
            h + "route add default via " + std::string(side.routerLanIp),
        };
        steps.insert(steps.end(), more.begin(), more.end());
    }
    return steps;
}

bool NatLab::build(const std::vector<RouterOptions>& routers)
{
    const std::string s = "ip -n " + m_server + " ";
    // The server's namespace comes first because each side hangs a link on it. Forwarding is
    // switched on there so that packets can pass between the sides.
    std::vector<std::string> steps = {
        "ip netns add " + m_server,
        s + "link set lo up",
        "ip netns exec " + m_server + " sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'",
    };
    for (size_t i = 0; i < m_sides.size(); ++i) {
        const Side& side = m_sides[i];
        const std::string c = "ip -n " + side.clientNs + " ";
        const std::string r = "ip -n " + side.routerNs + " ";
        const std::string rx = "ip netns exec " + side.routerNs + " ";
        // The server has one link per side, so its end carries the index. The router's end is wan1
        // on every side, which the NAT rules rely on.
        const std::string wan = "wan" + std::to_string(i);
        // Order matters: namespaces before links, links before addresses, addresses and "up"
        // before routes. The `sh -c` makes the redirection happen inside the namespace. A portStep
        // above 0 wins over randomPorts.
        std::vector<std::string> more = {
            "ip netns add " + side.clientNs,
            "ip netns add " + side.routerNs,
            // client lan0 <-> router lan1, server wanN <-> router wan1
            c + "link add lan0 type veth peer name lan1 netns " + side.routerNs,
            s + "link add " + wan + " type veth peer name wan1 netns " + side.routerNs,
            c + "addr add " + side.clientIp + "/24 dev lan0",
            c + "link set lan0 up",
            c + "link set lo up",
            c + "route add default via " + side.routerLanIp,
            r + "addr add " + side.routerLanIp + "/24 dev lan1",
            r + "addr add " + side.routerPublicIp + "/24 dev wan1",
            r + "link set lan1 up",
            r + "link set wan1 up",
            r + "link set lo up",
            r + "route add default via " + side.serverIp,
            rx + "sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'",
            routers[i].portStep > 0
                ? rx + "nft '" + portStepRuleset(side.routerPublicIp, routers[i].portStep) + "'"
                : rx + "iptables -t nat -A POSTROUTING -o wan1 -j MASQUERADE" +
                      (routers[i].randomPorts ? " --random-fully" : ""),
            s + "addr add " + side.serverIp + "/24 dev " + wan,
            s + "link set " + wan + " up",
        };
        // INPUT sees only packets for the router itself, so replies that are translated back to
        // the client still pass.
        if (routers[i].dropUnsolicited)
            more.push_back(rx + "iptables -A INPUT -i wan1 -m conntrack --ctstate NEW -j DROP");
        steps.insert(steps.end(), more.begin(), more.end());
        if (!side.lanHosts.empty()) {
            std::vector<std::string> lan = lanSteps(side);
            steps.insert(steps.end(), lan.begin(), lan.end());
        }
    }
    for (const std::string& step : steps) {
        // -1 means the step was not run. It is no wait status, so it is tested before
        // stoppedBySignal() takes the value apart.
        const int status = labStepStatus(step);
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            // A step a stop ended (or did not start) did not fail: the
            // caller removes the lab without a word. So with a step a
            // terminal's Ctrl-C ended in a caller without a stop check.
            if (!labStopAsked() && (status < 0 || !stoppedBySignal(status))) {
                std::fprintf(stderr, "lab step failed: %s\n", step.c_str());
            }
            return false;
        }
    }
    return true;
}

NatLab::~NatLab()
{
    remove();
}

std::string NatLab::remove()
{
    // Gathered on each call, also after the removal, so that a repeated call still reports what is
    // left.
    std::vector<std::string> names = {m_server};
    for (const Side& side : m_sides) {
        names.push_back(side.clientNs);
        names.push_back(side.routerNs);
        for (const LanHost& host : side.lanHosts) {
            names.push_back(host.ns);
        }
    }
    if (!m_removed) {
        // Set before the deletes, so a later call, such as the destructor's after an explicit
        // remove(), only looks and deletes nothing.
        m_removed = true;
        // Deleting a namespace removes its veth ends and NAT rules with it.
        // A namespace the build never made fails its `del`: what counts is
        // what the list shows afterwards.
        for (const std::string& name : names) {
            runLabRemoval("ip netns del " + name + " >/dev/null 2>&1");
        }
    }
    std::string left;
    for (const std::string& name : names) {
        left += namespaceExists(name) ? name + " " : "";
    }
    return left;
}

}  // namespace stuntest
