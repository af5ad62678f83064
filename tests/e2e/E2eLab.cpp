/*
 * Builds a network of namespaces with simulated services, an HTTP server and a device in it, maps
 * a port to that server through a program under test, and measures what arrives. The constructor
 * does the set-up through build(), which leaves the reason for a failure in m_error; remove(),
 * also run by the destructor, takes it down. Downloads are compared with the size and digest of a
 * random file made at the start. A MappedPort runs one mapping program in the client's namespace
 * and draws its answers from files that program writes. Processes and tests exchange much of their
 * state through files in m_dir.
 */
#include "E2eLab.h"
#include "LoadFetch.h"
#include "LogProgress.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "lab/LabFiles.h"
#include "lab/LabSteps.h"

namespace e2e {

using labfiles::readFile;
using stuntest::captureCommand;
using stuntest::LabProgram;
using stuntest::NatLab;
using stuntest::PlatformSetup;
using stuntest::RouterOptions;
using stuntest::runCommand;
using stuntest::SimPlatform;

namespace {

// Shared by the labs of this process, so two of them get different folder names; the pid in the
// name keeps processes apart.
std::atomic<int> g_labs{0};

// A readiness probe: a refused connection answers at once, a server that
// accepts but stands still gives up after a minute without a byte.
const char kProbeLimits[] = "--connect-timeout 5 --speed-limit 1 --speed-time 60";

std::string linkClockPath(const std::string& dir)
{
    return dir + "/link.clock";
}

uint64_t nowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The lab's HTTP server: the files of argv[1], with a listen queue for a
// burst of connects; argv[3], a rate in KiB/s, paces the answers (0: not
// paced; with argv[4], a path other than "-", the last 256 KiB of each
// paced answer wait until that file exists); argv[5] "1.1" keeps each
// connection open for the client's next request (HTTP/1.1, the answer's
// length announced) until the client closes it; it takes uploads (PUT:
// the answer is the body's SHA-256).
const char kLabServer[] =
    "import functools, hashlib, http.server, os, sys, time\n"
    "rate = int(sys.argv[3]) * 1024\n"
    "gate = sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] != '-' else None\n"
    "class Lab(http.server.SimpleHTTPRequestHandler):\n"
    "    def copyfile(self, source, target):\n"
    "        if rate == 0:\n"
    "            return super().copyfile(source, target)\n"
    "        try:\n"
    "            left = os.fstat(source.fileno()).st_size\n"
    "        except (AttributeError, OSError, ValueError):\n"
    "            left = None  # a directory listing: never held\n"
    "        while True:\n"
    "            if gate and left is not None and left <= 262144:\n"
    "                while not os.path.exists(gate):\n"
    "                    time.sleep(0.05)\n"
    "            chunk = source.read(8192)\n"
    "            if not chunk:\n"
    "                return\n"
    "            target.write(chunk)\n"
    "            if left is not None:\n"
    "                left -= len(chunk)\n"
    "            time.sleep(len(chunk) / rate)\n"
    "    def do_PUT(self):\n"
    "        left = int(self.headers.get('Content-Length', 0))\n"
    "        digest = hashlib.sha256()\n"
    "        while left > 0:\n"
    "            chunk = self.rfile.read(min(65536, left))\n"
    "            if not chunk:\n"
    "                break\n"
    "            digest.update(chunk)\n"
    "            left -= len(chunk)\n"
    "        body = digest.hexdigest().encode()\n"
    "        self.send_response(200 if left == 0 else 400)\n"
    "        self.send_header('Content-Length', str(len(body)))\n"
    "        self.end_headers()\n"
    "        self.wfile.write(body)\n"
    "if len(sys.argv) > 5 and sys.argv[5] == '1.1':\n"
    "    Lab.protocol_version = 'HTTP/1.1'\n"
    "http.server.ThreadingHTTPServer.request_queue_size = 1024\n"
    "handler = functools.partial(Lab, directory=sys.argv[1])\n"
    "http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[2])), handler).serve_forever()\n";

// The first word of `sha256sum FILE`, or "". A step of the lab: a file of
// a GiB takes seconds, and a stop ends it.
std::string sha256Of(const std::string& path)
{
    // The step returns whether it succeeded, not its output, so the digest passes through a file
    // beside the input, which is removed again whatever the result.
    const std::string sum = path + ".sha256";
    const bool summed = stuntest::runLabStep("sha256sum '" + path + "' > '" + sum + "' 2>/dev/null");
    const std::string out = summed ? readFile(sum) : "";
    std::remove(sum.c_str());
    return out.substr(0, out.find(' '));
}

// One HEAD request to 127.0.0.1:port: true once a byte of the answer came;
// false when the connection failed or was closed unanswered (a port whose
// channel is not up yet closes it at once), or once `giveUp` is set. An
// answer is waited for however long it takes: the caller bounds lack of
// progress.
bool headAnswers(int port, const std::atomic<bool>& giveUp)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    const std::string head = std::string("HEAD /") + E2eLab::kFileName + " HTTP/1.0\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a port closed in the meantime into an error; a SIGPIPE would
    // end the test program.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
        pollfd pfd{fd, POLLIN, 0};
        int ready = 0;
        // Waits in slices of 100 ms, so giveUp is noticed that soon while a slow answer may take
        // as long as it needs. A poll error (-1) leaves the loop too.
        while (ready == 0 && !giveUp) {
            ready = ::poll(&pfd, 1, 100);
        }
        char byte = 0;
        // A closed connection also makes poll report ready, so a byte must really be read: recv
        // returns 0 there and the port counts as unanswered.
        answered = ready == 1 && ::recv(fd, &byte, 1, 0) == 1;
    }
    ::close(fd);
    return answered;
}

}  // namespace

std::string python3Program()
{
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::p2p: return "p2p";
    case Kind::udpRelay: return "udprelay";
    case Kind::local: return "local";
    case Kind::tcpRelay: return "tcprelay";
    }
    return "?";
}

// Reverses kindName(), so a name is spelled in one place; an unknown name leaves kind as it was.
bool kindFromName(const std::string& name, Kind& kind)
{
    for (Kind k : {Kind::p2p, Kind::udpRelay, Kind::local, Kind::tcpRelay}) {
        if (name == kindName(k)) {
            kind = k;
            return true;
        }
    }
    return false;
}

// Each text for a known kind has the form "Use ... Link!", which MappedPort::useLine() looks for
// in the library's log.
const char* useLine(Kind kind)
{
    switch (kind) {
    case Kind::p2p: return "Use P2P Link!";
    case Kind::udpRelay: return "Use Relay Link!";
    case Kind::local: return "Use Local Link!";
    case Kind::tcpRelay: return "Use Tcp Relay Link!";
    }
    return "?";
}

LabSetup setupFor(Kind kind, int transType)
{
    LabSetup setup;
    setup.kind = kind;
    setup.transType = transType;
    switch (kind) {
    case Kind::p2p: setup.policy = "p2p"; break;
    case Kind::udpRelay: setup.policy = "udprelay"; break;
    // What sets this kind apart is where the device sits, on the client's own LAN; the policy
    // lists p2p and udprelay together.
    case Kind::local:
        setup.deviceOnLan = true;
        setup.policy = "p2p,udprelay";
        break;
    case Kind::tcpRelay: setup.policy = "tcprelay"; break;
    }
    return setup;
}

bool E2eLab::runsHereOrSays(const char* program)
{
    const std::string reason = unsupportedReason();
    if (reason.empty()) return true;
    // A check that a stop ended found nothing missing.
    if (!stuntest::labStopAsked()) std::fprintf(stderr, "%s: %s\n", program, reason.c_str());
    return false;
}

std::string E2eLab::unsupportedReason()
{
    std::string reason = NatLab::unsupportedReason();
    if (!reason.empty()) {
        return reason;
    }
    for (const char* program : {"curl", "python3", "sha256sum"}) {
        if (!stuntest::runLabStep(std::string("command -v ") + program + " >/dev/null 2>&1")) {
            // A stop request makes a step fail as well, so it is asked about before the program is
            // reported as missing.
            return stuntest::labStopAsked() ? stuntest::kLabStopReason : std::string(program) + " is not installed";
        }
    }
    return "";
}

// The machine's own reason comes first; missing is returned when the machine can run the lab but
// the program's path is empty. "" means that the test can run.
std::string E2eLab::skipReason(const std::string& program, const std::string& missing)
{
    const std::string reason = unsupportedReason();
    return reason.empty() && program.empty() ? missing : reason;
}

E2eLab::E2eLab(const Programs& programs, const LabSetup& setup) : m_setup(setup)
{
    m_dir = stuntest::kLabFolderPrefix + std::to_string(::getpid()) + "-" + std::to_string(g_labs++);
    // A failed step normally leaves its own reason; this text covers a false return without one.
    if (!build(programs) && m_error.empty()) {
        m_error = "the layout did not come up";
    }
}

E2eLab::~E2eLab()
{
    remove();
}

// Stops the programs before the namespaces they run in are removed, and the folder with their logs
// goes last. Returns what is left behind, "" when nothing is. The platform and the namespace lab
// are reset, so the destructor's call after one by hand finds neither and does not remove them
// twice.
std::string E2eLab::remove()
{
    m_socat.stop();
    m_platform.reset();
    m_http.stop();
    std::string left = m_lab ? m_lab->remove() : "";
    m_lab.reset();
    if (std::getenv("E2E_KEEP")) {
        // Kept on purpose: the sweep of a later lab leaves it.
        std::ofstream(m_dir + "/" + stuntest::kKeptLabMark) << "E2E_KEEP\n";
        return left;
    }
    stuntest::runLabRemoval("rm -rf '" + m_dir + "'");
    struct stat folder {};
    if (::stat(m_dir.c_str(), &folder) == 0) {
        left += m_dir + " ";
    }
    return left;
}

// The file is the gate that lab_http.py polls when holdTail is set: its existence counts, not its
// content.
void E2eLab::releaseTail() const
{
    std::ofstream(m_dir + "/release-tail") << "go\n";
}

std::string E2eLab::serverAddress() const
{
    return std::string(NatLab::kServerIp) + ":" + std::to_string(kServerPort);
}

// The name goes into a shell command in single quotes, so it must not hold one. Returns the digest
// for the caller to compare, or "" when writing or hashing failed; fetchFrom() checks against
// kFileName, not against these files.
std::string E2eLab::addFile(const std::string& name, uint64_t bytes)
{
    const std::string path = m_dir + "/www/" + name;
    if (!runCommand("head -c " + std::to_string(bytes) + " /dev/urandom > '" + path + "'")) {
        return "";
    }
    return sha256Of(path);
}

pid_t E2eLab::devicePid() const { return m_platform ? m_platform->devicePid() : -1; }

// Chosen by the lab's kind, not by what runs: build() asks for relay and TCP agent whatever the
// kind, but for p2p and local the answer is -1.
pid_t E2eLab::relayStandInPid() const
{
    if (!m_platform) return -1;
    if (m_setup.kind == Kind::udpRelay) return m_platform->relayPid();
    return m_setup.kind == Kind::tcpRelay ? m_platform->tcpAgentPid() : -1;
}

std::string E2eLab::deviceLog() const
{
    return m_platform ? m_platform->deviceLog() : std::string();
}

bool E2eLab::startIn(LabProgram& process, const std::string& ns, const std::vector<std::string>& argv,
                     const std::string& logName)
{
    if (!process.start(ns, clientEnvironment(), argv, m_dir + "/" + logName)) {
        m_error = "cannot start " + argv.front();
        return false;
    }
    return true;
}

// The order matters: files and digest, namespaces, HTTP server, platform, then the device, which
// is started once the HTTP server has answered. A false return leaves what already runs to
// remove().
bool E2eLab::build(const Programs& p)
{
    if (!stuntest::runLabStep("mkdir -p '" + m_dir + "/www' '" + m_dir + "/got'") ||
        !stuntest::runLabStep("head -c " + std::to_string(m_setup.fileBytes) + " /dev/urandom > '" + m_dir + "/www/" +
                    kFileName + "'")) {
        m_error = "cannot write the file in " + m_dir;
        return false;
    }
    m_sha256 = sha256Of(m_dir + "/www/" + kFileName);

    RouterOptions client, device;
    client.dropUnsolicited = device.dropUnsolicited = true;
    client.randomPorts = device.randomPorts = m_setup.randomPortNats;
    // With the device on the LAN and two other hosts, lanHosts is 3: host 0 is the device, hosts 1
    // and 2 are what otherLanHosts() returns.
    client.lanHosts = (m_setup.deviceOnLan ? 1 : 0) + m_setup.otherLanHosts;
    // A device on the client's LAN has no router of its own, so there is no side(1) then; code
    // that uses side(1) has to test deviceOnLan first.
    if (m_setup.deviceOnLan) {
        m_lab.reset(new NatLab({client}));
    } else {
        m_lab.reset(new NatLab({client, device}));
    }
    if (!m_lab->ok()) {
        m_error = "the namespace lab did not come up";
        return false;
    }
    m_deviceNs = m_setup.deviceOnLan ? m_lab->side(0).lanHosts.at(0).ns : m_lab->side(1).clientNs;

    // Always the lab's server: its listen queue holds a burst of the
    // device's connects (the stock server's 5 drop the surplus, and those
    // wait for the kernel's SYN retries, 1 s, 3 s, 7 s, ...).
    const std::string script = m_dir + "/lab_http.py";
    std::ofstream(script) << kLabServer;
    std::vector<std::string> http = {python3Program(), script, m_dir + "/www", std::to_string(kHttpPort),
                                     std::to_string(m_setup.serveKBps)};
    // "-" holds the fourth place so that "1.1" lands in argv[5] when no tail is held.
    http.push_back(m_setup.holdTail ? m_dir + "/release-tail" : "-");
    if (m_setup.keepAlive) http.push_back("1.1");
    // Python takes a while to start on a loaded machine: first, so that the platform starts meanwhile.
    if (!startIn(m_http, m_deviceNs, http, "http.log")) {
        return false;
    }
    PlatformSetup services;
    services.stun = services.relay = services.tcpAgent = true;
    // The device is named online, as a server names a device that registered:
    // pellixmap says at once what its first device query got.
    services.serverOptions = {"--user", kUser, "--password", kServerPassword, "--device", kDeviceKey};
    for (const std::string& rule : m_setup.serverRules) {
        services.serverOptions.push_back("--rule");
        services.serverOptions.push_back(rule);
    }
    m_platform.reset(new SimPlatform(p, m_dir + "/"));
    if (!m_platform->start(m_lab->serverNs(), NatLab::kServerIp, services, clientEnvironment())) {
        m_error = m_platform->error();
        return false;
    }
    // The HTTP server answers on the device's loopback before the device starts.
    const std::string probe = "ip netns exec " + m_deviceNs + " curl -s -o /dev/null " + kProbeLimits +
                              " http://127.0.0.1:" + std::to_string(kHttpPort) + "/ 2>/dev/null";
    bool serving = false;
    // Ends early when the server dies or a stop is asked. curl runs without --fail, so an HTTP
    // error answer counts as well; the listing of "/" is not held back by holdTail.
    for (const uint64_t end = nowMs() + stuntest::kProgramStartMs;
         !serving && nowMs() < end && m_http.alive() && !stuntest::labStopAsked();) {
        serving = stuntest::runLabStep(probe);
        if (!serving) {
            ::usleep(100000);
        }
    }
    if (!serving) {
        m_error = "the HTTP server did not answer: " + m_http.log();
        return false;
    }
    std::vector<std::string> deviceArgs = {"--user", kDevUser, "--serve", "tunnel", "--policy", m_setup.policy,
                                           "--trans-type", std::to_string(m_setup.transType), "--lan",
                                           m_setup.deviceOnLan ? "1" : "0", "--seconds", "900"};
    // The clock is created before the device starts, because the device gets its path as an
    // option; mapping programs get the same path later from mapEnvironment().
    if (m_setup.sharedLinkClock) {
        m_linkClock = labclock::SharedLinkClock::create(linkClockPath(m_dir), m_error);
        if (!m_linkClock) {
            return false;
        }
        deviceArgs.insert(deviceArgs.end(), {"--link-clock", linkClockPath(m_dir)});
    }
    if (m_setup.silenceMs > 0) {
        deviceArgs.insert(deviceArgs.end(), {"--silence-ms", std::to_string(m_setup.silenceMs)});
    }
    deviceArgs.insert(deviceArgs.end(), m_setup.deviceArgs.begin(), m_setup.deviceArgs.end());
    // Kept so that restartDevice() brings the device back with the same options.
    m_deviceArgs = deviceArgs;
    return startDevice();
}

bool E2eLab::startDevice(const std::vector<std::string>& env)
{
    std::vector<std::string> environment = clientEnvironment();
    environment.insert(environment.end(), env.begin(), env.end());
    if (!m_platform->startDevice(m_deviceNs, m_deviceArgs, environment)) {
        m_error = m_platform->error();
        return false;
    }
    return true;
}

std::vector<stuntest::LanHost> E2eLab::otherLanHosts() const
{
    const std::vector<stuntest::LanHost>& hosts = m_lab->side(0).lanHosts;
    return std::vector<stuntest::LanHost>(hosts.begin() + (m_setup.deviceOnLan ? 1 : 0), hosts.end());
}

void E2eLab::killDevice()
{
    m_platform->killDevice();
}

void E2eLab::killRelay()
{
    m_platform->killRelay();
}

bool E2eLab::startRelayAgain()
{
    if (!m_platform->startRelay()) {
        m_error = m_platform->error();
        return false;
    }
    return true;
}

// The DROP rule goes to the top of the device router's FORWARD chain, which stops traffic in both
// directions. Each cut adds a rule and each restore deletes one, so calls must pair up; a restore
// without a cut fails. On a shared LAN there is no such router and the answer is false.
bool E2eLab::cutDevicePath(bool cut) const
{
    if (m_setup.deviceOnLan) return false;
    return runCommand("ip netns exec " + m_lab->side(1).routerNs + " iptables " + (cut ? "-I" : "-D") +
                      " FORWARD -j DROP");
}

// Platform, HTTP server and files stay as they are. env applies to this one start, as it is not
// stored.
bool E2eLab::restartDevice(const std::vector<std::string>& env)
{
    m_platform->killDevice();
    return startDevice(env);
}

std::vector<std::string> E2eLab::clientEnvironment() const
{
    // Leak reports are turned off for programs built with AddressSanitizer, whose exit code they
    // would change.
    std::vector<std::string> env = {"ASAN_OPTIONS=detect_leaks=0", std::string("PELLIX_LOCALADDR_IV=") + kLocalAddrIv};
    // The transport's counters for a benchmark (pellix_mapbench).
    if (const char* stats = getenv("NOLT_STATS_FILE")) env.push_back(std::string("NOLT_STATS_FILE=") + stats);
    return env;
}

bool E2eLab::startInClient(LabProgram& process, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& logPath) const
{
    std::vector<std::string> environment = clientEnvironment();
    environment.insert(environment.end(), env.begin(), env.end());
    return process.start(clientNs(), environment, argv, logPath);
}

std::vector<std::string> E2eLab::mapCommand(const std::string& program, int localPort) const
{
    return {program,      "--server", serverAddress(),  "--user",           kUser,    "map",
            kDeviceKey,   std::to_string(kHttpPort),    "--local-port",     std::to_string(localPort),
            "--dev-user", kDevUser,   "--dev-version",  kDevVersion};
}

// The passwords travel in the environment while mapCommand() carries the rest, so a mapping needs
// both. The clock and silence entries appear under the same conditions as the device's options for
// them, which keeps both ends on the same terms.
std::vector<std::string> E2eLab::mapEnvironment(const std::string& libraryLog) const
{
    std::vector<std::string> env = {std::string("PELLIX_SERVER_PASSWORD=") + kServerPassword,
                                    std::string("PELLIX_DEVICE_PASSWORD=") + kDevPassword,
                                    "ZRL_LOG_FILE=" + libraryLog};
    if (m_linkClock) {
        env.push_back("VX_LAB_LINK_CLOCK=" + linkClockPath(m_dir));
    }
    if (m_setup.silenceMs > 0) {
        env.push_back("VX_LAB_SILENCE_MS=" + std::to_string(m_setup.silenceMs));
    }
    return env;
}

// False also when the lab has no shared clock; the three calls below do nothing in that case.
bool E2eLab::linkClockStopped() const
{
    return m_linkClock && m_linkClock->hasCeiling();
}

void E2eLab::releaseLinkClock() const
{
    if (m_linkClock) {
        m_linkClock->release();
    }
}

void E2eLab::stopLinkClock() const
{
    if (m_linkClock) {
        m_linkClock->stopWithin(0);
    }
}

void E2eLab::runLinkClockOn(uint64_t ms) const
{
    if (m_linkClock) {
        m_linkClock->runOn(ms);
    }
}

FetchResult E2eLab::fetch(int localPort, int parallel, const std::string& curlOptions, const FetchWatch& watch) const
{
    return fetchFrom("127.0.0.1:" + std::to_string(localPort), parallel, "", curlOptions, watch);
}

// Runs the curls as background jobs of one shell and waits for them. ns picks the namespace, the
// client's when empty. Results come from two places: the -w line each curl prints and the file it
// wrote, which is hashed if its size fits and then deleted.
FetchResult E2eLab::fetchFrom(const std::string& hostPort, int parallel, const std::string& ns,
                              const std::string& curlOptions, const FetchWatch& watch) const
{
    FetchResult result;
    const std::string url = "http://" + hostPort + "/" + kFileName;
    // Files of their own per address, so fetches through two ports at once
    // never write each other's.
    std::string tag = hostPort;
    std::replace(tag.begin(), tag.end(), ':', '_');
    const std::string got = m_dir + "/got/" + tag + "-";
    std::string script;
    // The script is later put in double quotes for sh -c, so it quotes the -w text singly, and
    // curlOptions must hold no double quote.
    for (int i = 0; i < parallel; ++i) {
        const std::string out = got + std::to_string(i);
        script += "rm -f " + out + "; curl -sS --speed-limit 1 --speed-time " + std::to_string(kStallSeconds) +
                  " " + curlOptions + " -o " + out +
                  " -w 'curl " + std::to_string(i) +
                  ": exit %{exitcode}, http %{http_code}, %{size_download} bytes, request sent %{time_pretransfer} s, "
                  "first byte %{time_starttransfer} s, total %{time_total} s\\n' " + url + " & ";
    }
    script += "wait";
    const uint64_t begun = nowMs();
    // A step of the lab: its process group of its own is ended once the
    // program that runs the lab asks to stop (lab/LabSteps.h), so a stop
    // signal ends a fetch that would last minutes at once.
    const std::string said = got + "curls.txt";
    const std::string command = "ip netns exec " + (ns.empty() ? clientNs() : ns) + " sh -c \"" + script + "\" > '" +
                                said + "' 2>&1";
    if (!watch) {
        stuntest::labStepStatus(command);
    } else {
        // The step blocks, so it runs in a thread of its own, and watch is called on the caller's
        // thread about every 100 ms with the bytes of the files added up.
        std::atomic<bool> done{false};
        std::thread fetching([&] {
            stuntest::labStepStatus(command);
            done = true;
        });
        while (!done) {
            ::usleep(100000);
            uint64_t sofar = 0;
            for (int i = 0; i < parallel; ++i) {
                struct stat written {};
                sofar += ::stat((got + std::to_string(i)).c_str(), &written) == 0 ? static_cast<uint64_t>(written.st_size) : 0;
            }
            watch(sofar);
        }
        fetching.join();
    }
    result.seconds = static_cast<double>(nowMs() - begun) / 1000.0;
    std::istringstream lines(readFile(said));
    std::remove(said.c_str());
    std::string line;
    // Curls end in any order; slot i holds the line of curl i. A line such as "curl: (56) ..." has
    // no number after the word, fails the match and is kept as error text.
    std::vector<std::string> curlLines(static_cast<size_t>(parallel));
    while (std::getline(lines, line)) {
        int index = -1;
        if (std::sscanf(line.c_str(), "curl %d:", &index) == 1 && index >= 0 && index < parallel) {
            curlLines[static_cast<size_t>(index)] = line;
        } else if (!line.empty()) {
            result.lines.push_back(line);  // curl's own error text
        }
    }
    result.fetches = parallel;
    for (int i = 0; i < parallel; ++i) {
        const std::string path = got + std::to_string(i);
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        const uint64_t size = in ? static_cast<uint64_t>(in.tellg()) : 0;
        // The length is compared first, which spares hashing a file that is short anyway.
        const bool match = size == m_setup.fileBytes && sha256Of(path) == m_sha256;
        // Stays -1 when the curl left no line, for instance because a stop ended it.
        int exitCode = -1;
        double sent = 0, total = 0;
        std::sscanf(curlLines[static_cast<size_t>(i)].c_str(), "curl %*d: exit %d", &exitCode);
        // From request sent to the end, the longest of the parallel curls: 0.2 s and 3.2 s give
        // 3.0. The starred fields are skipped and not counted, so a full match returns 2.
        if (std::sscanf(curlLines[static_cast<size_t>(i)].c_str(),
                        "curl %*d: exit %*d, http %*d, %*u bytes, request sent %lf s, first byte %*f s, total %lf s",
                        &sent, &total) == 2 &&
            total > sent) {
            result.transferSeconds = std::max(result.transferSeconds, total - sent);
        }
        result.exitCodes.push_back(exitCode);
        result.sizes.push_back(size);
        result.bytes += size;
        result.matching += match ? 1 : 0;
        result.lines.push_back((curlLines[static_cast<size_t>(i)].empty() ? "curl " + std::to_string(i) + ": failed"
                                                                          : curlLines[static_cast<size_t>(i)]) +
                               (match ? ", SHA-256 matches" : ", SHA-256 differs"));
        std::remove(path.c_str());
    }
    return result;
}

// A rule without a target counts and lets the packets pass. It counts from its insertion, so it
// has to be in place before the traffic of interest.
bool E2eLab::countPacketsTo(const std::string& protocol, const std::string& ports)
{
    return runCommand("ip netns exec " + serverNs() + " iptables -I INPUT -p " + protocol + " --dport " + ports +
                      " -d " + NatLab::kServerIp);
}

long long E2eLab::packetsTo(const std::string& protocol, const std::string& ports) const
{
    // "pkts bytes target prot opt in out source destination ...", exact counts.
    int code = -1;
    const std::string out =
        captureCommand("ip netns exec " + serverNs() + " iptables -L INPUT -n -v -x 2>/dev/null", &code);
    std::istringstream lines(out);
    std::string line;
    // iptables prints one port as "tcp dpt:9000" and a range as "tcp dpts:9000:9010", so the colon
    // in ports decides which form to look for.
    const std::string match =
        protocol + (ports.find(':') == std::string::npos ? " dpt:" : " dpts:") + ports;
    while (code == 0 && std::getline(lines, line)) {
        long long packets = -1;
        if (line.find(match) != std::string::npos && std::sscanf(line.c_str(), "%lld", &packets) == 1) {
            return packets;
        }
    }
    return -1;
}

// Measures from the moment startText is seen in the log to the first byte of a HEAD answer. One
// thread asks over and over while the calling thread watches the log. stallMs limits the time
// without progress in the log, not the total; -1 means that one of the two moments did not come.
long E2eLab::connectToFirstByteMs(int localPort, const std::string& logPath, const std::string& startText,
                                  int stallMs, const std::function<bool()>& goOn) const
{
    std::atomic<uint64_t> firstByte{0};
    std::atomic<bool> giveUp{false};
    // setns() moves only the calling thread: a thread of its own asks.
    std::thread asker([&] {
        // If the namespace cannot be entered, firstByte stays 0 and the loop below runs until the
        // stall limit or goOn ends it.
        if (!enterNamespace(clientNs())) {
            return;
        }
        while (!giveUp) {
            if (headAnswers(localPort, giveUp)) {
                firstByte = nowMs();
                return;
            }
            ::usleep(5000);
        }
    });
    LogProgress progress(logPath);
    uint64_t connected = 0;
    for (uint64_t lastMove = nowMs();
         firstByte == 0 && nowMs() - lastMove < static_cast<uint64_t>(stallMs) && (!goOn || goOn());) {
        if (progress.moved()) {
            lastMove = nowMs();
        }
        if (connected == 0 && readFile(logPath).find(startText) != std::string::npos) {
            connected = nowMs();
        }
        ::usleep(2000);
    }
    giveUp = true;
    asker.join();
    // The text may have come after the loop's last look at the log; it is then given the time of
    // the first byte, and the result is 0.
    if (connected == 0 && readFile(logPath).find(startText) != std::string::npos) {
        connected = firstByte;
    }
    if (connected == 0 || firstByte == 0) {
        return -1;
    }
    // Both values are unsigned, so a byte that came before the text was noticed gives 0 instead of
    // a huge number: connected 5000 and first byte 5120 give 120, while 5000 and 4990 give 0.
    return firstByte >= connected ? static_cast<long>(firstByte - connected) : 0;
}

// Offers the device's HTTP server without the mapping program in between: socat listens on port
// 9000 of the device and passes each connection to its loopback. Returns the address the client
// reaches it at, in the form fetchFrom() takes, or "" on failure.
std::string E2eLab::startSocatRelay()
{
    const std::string deviceIp = m_setup.deviceOnLan ? m_lab->side(0).lanHosts.at(0).ip : m_lab->side(1).clientIp;
    std::string reached = deviceIp;
    if (!m_setup.deviceOnLan) {
        const NatLab::Side& side = m_lab->side(1);
        // Forwarded, so the router's drop of unsolicited input does not apply.
        if (!runCommand("ip netns exec " + side.routerNs + " iptables -t nat -A PREROUTING -i wan1 -p tcp --dport 9000 "
                        "-j DNAT --to-destination " + deviceIp + ":9000")) {
            return "";
        }
        // Behind its own router the device is reached at the router's public address; on a shared
        // LAN, at its own.
        reached = side.routerPublicIp;
    }
    if (!startIn(m_socat, m_deviceNs,
                 {"socat", "TCP-LISTEN:9000,bind=" + deviceIp + ",reuseaddr,fork,backlog=1024",
                  "TCP:127.0.0.1:" + std::to_string(kHttpPort)},
                 "socat.log")) {
        return "";
    }
    // -I asks for headers alone, so pacing or a held tail does not delay the probe.
    const std::string probe = "ip netns exec " + clientNs() + " curl -s -o /dev/null " + kProbeLimits + " -I http://" +
                              reached + ":9000/" + kFileName + " 2>/dev/null";
    for (const uint64_t end = nowMs() + stuntest::kProgramStartMs;
         nowMs() < end && m_socat.alive() && !stuntest::labStopAsked();) {
        if (stuntest::runLabStep(probe)) {
            return reached + ":9000";
        }
        ::usleep(100000);
    }
    return "";
}

// Starts the mapping at once. Its files are named by the local port, so two mappings running in
// one lab need different ports. After a failed start connectToFirstByteMs() returns -1.
MappedPort::MappedPort(const E2eLab& lab, const std::string& program, int localPort,
                       const std::vector<std::string>& extraArgs)
    : m_lab(lab),
      m_localPort(localPort),
      m_log(lab.workDir() + "/map-" + std::to_string(localPort) + ".log"),
      m_libraryLog(lab.workDir() + "/map-" + std::to_string(localPort) + ".library.log"),
      m_noltStates(lab.workDir() + "/map-" + std::to_string(localPort) + ".nolt-states")
{
    std::vector<std::string> command = lab.mapCommand(program, localPort);
    command.insert(command.end(), extraArgs.begin(), extraArgs.end());
    // This mapping's lines alone: a port mapped again in the same lab starts afresh.
    std::ofstream(m_libraryLog, std::ios::trunc);
    std::vector<std::string> env = lab.mapEnvironment(m_libraryLog);
    env.push_back("VX_LAB_NOLT_STATES=" + m_noltStates);
    m_started = lab.startInClient(m_process, command, env, m_log);
}

// Asks the running program through two files: the empty .ask file is the question, and its
// disappearance says that the answer, pairs of state and count, can be read. The old answer is
// deleted first, so it is not taken for the new one. "3 2" means two links in state 3. Returns -1
// when the state is not listed, the program ends or no answer comes in time.
int MappedPort::noltLinksIn(int state)
{
    const std::string ask = m_noltStates + ".ask";
    ::unlink(m_noltStates.c_str());
    std::ofstream(ask, std::ios::trunc);
    // The program answers within its next 50 ms; this bounds a program that
    // never does.
    for (const uint64_t end = nowMs() + stuntest::kProgramStartMs; nowMs() < end && m_process.alive();) {
        if (::access(ask.c_str(), F_OK) != 0) {
            std::istringstream lines(readFile(m_noltStates));
            for (int s = 0, count = 0; lines >> s >> count;) {
                if (s == state) return count;
            }
            return -1;
        }
        ::usleep(20000);
    }
    return -1;
}

long MappedPort::connectToFirstByteMs(int stallMs, const std::function<bool()>& goOn)
{
    if (!m_started) {
        return -1;
    }
    return m_lab.connectToFirstByteMs(m_localPort, m_libraryLog, kBoundText, stallMs,
                                      [&] { return m_process.alive() && (!goOn || goOn()); });
}

std::string MappedPort::output() const
{
    return readFile(m_log) + "library log:\n" + libraryLog();
}

std::string MappedPort::libraryLog() const
{
    return readFile(m_libraryLog);
}

// Returns the first such line whole, with whatever the log puts around the text, so compare by
// searching it for e2e::useLine().
std::string MappedPort::useLine() const
{
    std::istringstream lines(libraryLog());
    std::string line;
    while (std::getline(lines, line)) {
        const size_t use = line.find("Use ");
        if (use != std::string::npos && line.find(" Link!", use) != std::string::npos) {
            return line;
        }
    }
    return "";
}

std::vector<std::string> MappedPort::ownLines() const
{
    // The library's warnings and errors come through zrl as "[L<level>] ...".
    std::vector<std::string> own;
    std::istringstream lines(readFile(m_log));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.rfind("[L", 0) != 0) {
            own.push_back(line);
        }
    }
    return own;
}

bool MappedPort::saysConnected() const
{
    for (const std::string& line : ownLines())
        if (line.rfind("channel 0 connected", 0) == 0) return true;
    return false;
}

// from is an index into ownLines(), so a caller can pass over lines it has already seen. "channel
// 3 ..." counts, "channel 0 ..." does not.
bool MappedPort::saysEnded(size_t from) const
{
    const std::vector<std::string> lines = ownLines();
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].rfind("channel ", 0) == 0 && lines[i].rfind("channel 0 ", 0) != 0) return true;
    return false;
}

std::vector<uint32_t> MappedPort::socketSessions() const
{
    const std::string library = libraryLog();
    std::vector<uint32_t> ids;
    const std::string mark = " setSock:";
    for (size_t at = library.find(mark); at != std::string::npos; at = library.find(mark, at + 1)) {
        // The id stands before the mark, so the search goes backwards to the nearest "session[":
        // in "session[17] setSock:" it finds 17. Ids come in log order, and a session with several
        // such marks is listed as often.
        const size_t open = library.rfind("session[", at);
        unsigned long id = 0;
        if (open != std::string::npos && std::sscanf(library.c_str() + open, "session[%lu]", &id) == 1)
            ids.push_back(static_cast<uint32_t>(id));
    }
    return ids;
}

}  // namespace e2e
