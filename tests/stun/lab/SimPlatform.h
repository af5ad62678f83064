#pragma once
// The simulated platform as a lab starts it: simserver and, as asked,
// simstun, simrelay and simtcpagent on one address of a namespace, each
// waited for until it says it listens, then simdevice registered with that
// server. Every lab of the suite starts its platform here: the namespace labs
// of NetLab.h (the programs in the lab's public namespace, the device behind
// a router or on a LAN) and the labs that run in a namespace of the test
// process's own (everything on its 127.0.0.1).
#include <string>
#include <vector>

#include "NetLab.h"

namespace stuntest {

// Where the build put the platform's programs.
struct SimPrograms {
    std::string simserver, simstun, simrelay, simtcpagent, simdevice;
};

// The programs the test target was told of (SIMSERVER_PATH, ...); "" for
// those it was not.
inline SimPrograms builtSimPrograms()
{
    SimPrograms programs;
#ifdef SIMSERVER_PATH
    programs.simserver = SIMSERVER_PATH;
#endif
#ifdef SIMSTUN_PATH
    programs.simstun = SIMSTUN_PATH;
#endif
#ifdef SIMRELAY_PATH
    programs.simrelay = SIMRELAY_PATH;
#endif
#ifdef SIMTCPAGENT_PATH
    programs.simtcpagent = SIMTCPAGENT_PATH;
#endif
#ifdef SIMDEVICE_PATH
    programs.simdevice = SIMDEVICE_PATH;
#endif
    return programs;
}

// How long a program may take to say it is ready. Starting one is a single
// step, so this bounds a hang, not a slow machine: generous for sanitizer
// builds on busy cores. A program that exits fails at once.
constexpr int kProgramStartMs = 60000;

// One program of a lab, in a namespace ("" = the caller's), its output in a
// log file that goes with the object. Stopped (SIGTERM, then SIGKILL) when
// destroyed.
class LabProgram {
public:
    LabProgram() = default;
    ~LabProgram();
    LabProgram(const LabProgram&) = delete;
    LabProgram& operator=(const LabProgram&) = delete;

    // Runs argv under `env` (NAME=value entries) in `ns`. With a readyText,
    // true only once the log shows it.
    bool start(const std::string& ns, const std::vector<std::string>& env, const std::vector<std::string>& argv,
               const std::string& logPath, const std::string& readyText = "");
    void stop() { m_process.stop(); }
    // SIGKILL at once: the program ends without its own clean-up.
    void kill() { m_process.kill(); }
    pid_t pid() const { return m_process.pid(); }
    bool running() const { return m_process.running(); }
    bool alive() { return m_process.alive(); }
    const std::string& logPath() const { return m_logPath; }
    std::string log() const;

private:
    ChildProcess m_process;
    std::string m_logPath;
};

// The device every lab registers, and its password.
constexpr const char* kLabDevice = "pid@dev1";
constexpr const char* kLabDevicePassword = "devpw";

// simdevice --p2p-server serverAddress --key kLabDevice --password
// kLabDevicePassword, then `options`, in `ns` under `env`: true once it
// registered. The environment always turns off the leak report (the device
// is stopped by a signal).
bool startLabDevice(LabProgram& device, const std::string& program, const std::string& ns,
                    const std::string& serverAddress, const std::vector<std::string>& options,
                    const std::vector<std::string>& env, const std::string& logPath);

// Which services run beside simserver, each named to it.
struct PlatformSetup {
    bool stun = false;      // simstun on kStunPort and the next two ports
    bool relay = false;     // simrelay on kRelayPort, its agents on kRelayAgentPorts ports from kRelayAgentPort
    bool tcpAgent = false;  // simtcpagent on kTcpAgentPort
    std::vector<std::string> serverOptions;  // more simserver options (--rule, --user, ...)
};

class SimPlatform {
public:
    static constexpr int kServerPort = 6000;
    static constexpr int kStunPort = 3478;
    static constexpr int kStunPorts = 3;
    static constexpr int kTcpAgentPort = 6100;
    static constexpr int kRelayPort = 6200;
    static constexpr int kRelayAgentPort = 6201;
    static constexpr int kRelayAgentPorts = 256;

    // Each program's log is logPrefix + its name + ".log" ("simserver",
    // "simstun", "simrelay", "simtcpagent", "device").
    SimPlatform(const SimPrograms& programs, const std::string& logPrefix);
    ~SimPlatform() { stop(); }
    SimPlatform(const SimPlatform&) = delete;
    SimPlatform& operator=(const SimPlatform&) = delete;

    // The services first, then simserver naming them, all bound to `ip` in
    // `ns` under `env`; true once each listens.
    bool start(const std::string& ns, const std::string& ip, const PlatformSetup& setup,
               const std::vector<std::string>& env = {});
    // The device in its namespace, with this server; true once registered.
    bool startDevice(const std::string& ns, const std::vector<std::string>& options,
                     const std::vector<std::string>& env = {});

    std::string serverAddress() const { return address(kServerPort); }
    std::string address(int port) const { return m_ip + ":" + std::to_string(port); }
    const std::string& error() const { return m_error; }
    std::string deviceLog() const { return m_device.log(); }
    pid_t devicePid() const { return m_device.pid(); }
    // The relay stand-ins' processes (-1 when they do not run).
    pid_t relayPid() const { return m_relay.pid(); }
    pid_t tcpAgentPid() const { return m_tcpAgent.pid(); }
    std::string serverLog() const { return m_server.log(); }
    std::string stunLog() const { return m_stun.log(); }
    // The device first, then the server, then the services.
    void stopDevice() { m_device.stop(); }
    // The device ends at once, without a word to its peers (startDevice may
    // start it again).
    void killDevice() { m_device.kill(); }
    // The UDP relay ends at once (SIGKILL: its agents vanish without a word),
    // and starts again on the same ports; false when it does not listen.
    void killRelay() { m_relay.kill(); }
    bool startRelay();
    void stop();

private:
    bool startService(LabProgram& program, const std::string& name, const std::vector<std::string>& argv,
                      const std::string& readyText);

    SimPrograms m_programs;
    std::string m_logPrefix;
    std::string m_ns;
    std::string m_ip;
    std::vector<std::string> m_env;
    std::string m_error;
    LabProgram m_stun, m_relay, m_tcpAgent, m_server, m_device;
};

}  // namespace stuntest
