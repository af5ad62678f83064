/*
 * Launches the platform's programs as child processes and judges each one ready by polling its log
 * file for a given text. SimPlatform::start brings up the requested services first and collects
 * the options that name them, so that the simserver command, run last, carries their addresses.
 * startDevice uses the address that start stored, so start has to come first. When a step fails,
 * m_error holds the reason, and programs already running stay up until stop or destruction.
 */
#include "SimPlatform.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdio>

#include "LabFiles.h"
#include "LabSteps.h"

namespace stuntest {

LabProgram::~LabProgram()
{
    // The process ends first, so it is no longer writing when its log is removed.
    stop();
    if (!m_logPath.empty()) {
        std::remove(m_logPath.c_str());
    }
}

bool LabProgram::start(const std::string& ns, const std::vector<std::string>& env,
                       const std::vector<std::string>& argv, const std::string& logPath, const std::string& readyText)
{
    // Stored before any step can fail, so log() and the destructor know the file even after a
    // failed start.
    m_logPath = logPath;
    // A restarted program's ready text must be its own, not the last run's.
    std::ofstream(logPath, std::ios::trunc);
    if (labStopAsked()) {
        return false;
    }
    // The command is built from the outside in: ns "lab", env {"A=1"} and argv {"prog", "-x"} give
    // "ip netns exec lab env A=1 prog -x". With ns and env both empty, argv runs as it stands.
    std::vector<std::string> full;
    if (!ns.empty()) {
        full = {"ip", "netns", "exec", ns};
    }
    if (!env.empty()) {
        full.push_back("env");
        full.insert(full.end(), env.begin(), env.end());
    }
    full.insert(full.end(), argv.begin(), argv.end());
    if (!m_process.start(full, logPath)) {
        return false;
    }
    std::string step = "start";
    for (const std::string& word : full) {
        step += " " + word;
    }
    tellLabStep(LabStepKind::make, step);
    // Without a ready text, true means only that the process was launched.
    if (readyText.empty()) {
        return true;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramStartMs);
    // The wait ends early when the program exits or the lab is asked to stop, so a crash at
    // startup does not cost the full kProgramStartMs.
    while (std::chrono::steady_clock::now() < end && m_process.alive() && !labStopAsked()) {
        if (labfiles::readFile(logPath).find(readyText) != std::string::npos) {
            return true;
        }
        ::usleep(20000);
    }
    // One last look, because the text may have been written between the previous read and the end
    // of the loop. A program that wrote it and then exited still counts as started.
    return labfiles::readFile(logPath).find(readyText) != std::string::npos;
}

std::string LabProgram::log() const
{
    return labfiles::readFile(m_logPath);
}

bool startLabDevice(LabProgram& device, const std::string& program, const std::string& ns,
                    const std::string& serverAddress, const std::vector<std::string>& options,
                    const std::vector<std::string>& env, const std::string& logPath)
{
    // The caller's entries follow this one, so an ASAN_OPTIONS among them replaces it: env lets
    // the last assignment of a name win.
    std::vector<std::string> environment = {"ASAN_OPTIONS=detect_leaks=0"};
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<std::string> argv = {program, "--p2p-server", serverAddress, "--key", kLabDevice,
                                     "--password", kLabDevicePassword};
    argv.insert(argv.end(), options.begin(), options.end());
    return device.start(ns, environment, argv, logPath, "registered");
}

SimPlatform::SimPlatform(const SimPrograms& programs, const std::string& logPrefix)
    : m_programs(programs), m_logPrefix(logPrefix)
{
}

bool SimPlatform::startService(LabProgram& program, const std::string& name, const std::vector<std::string>& argv,
                               const std::string& readyText)
{
    // argv must hold at least the program path, which is empty when the build did not supply one.
    if (argv.front().empty()) {
        m_error = name + " is not built for this test";
        return false;
    }
    if (!program.start(m_ns, m_env, argv, m_logPrefix + name + ".log", readyText)) {
        m_error = name + " did not start: " + program.log();
        return false;
    }
    return true;
}

bool SimPlatform::start(const std::string& ns, const std::string& ip, const PlatformSetup& setup,
                        const std::vector<std::string>& env)
{
    // These are set before anything is launched, because startService, startRelay and address()
    // read them.
    m_ns = ns;
    m_ip = ip;
    m_env = {"ASAN_OPTIONS=detect_leaks=0"};
    m_env.insert(m_env.end(), env.begin(), env.end());
    std::vector<std::string> server = {m_programs.simserver, "--bind", ip, "--port", std::to_string(kServerPort)};
    if (setup.stun) {
        if (!startService(m_stun, "simstun",
                          {m_programs.simstun, "--bind", ip, "--port", std::to_string(kStunPort), "--ports",
                           std::to_string(kStunPorts)},
                          "listening")) {
            return false;
        }
        server.insert(server.end(), {"--stun", address(kStunPort), "--stun-ports", std::to_string(kStunPorts)});
    }
    if (setup.tcpAgent) {
        if (!startService(m_tcpAgent, "simtcpagent",
                          {m_programs.simtcpagent, "--bind", ip, "--port", std::to_string(kTcpAgentPort)},
                          "listening")) {
            return false;
        }
        server.insert(server.end(), {"--tcp-agent", address(kTcpAgentPort)});
    }
    if (setup.relay) {
        if (!startRelay()) {
            return false;
        }
        server.insert(server.end(), {"--relay", address(kRelayPort)});
    }
    server.insert(server.end(), setup.serverOptions.begin(), setup.serverOptions.end());
    return startService(m_server, "simserver", server, "listening");
}

bool SimPlatform::startRelay()
{
    // Everything here comes from members and constants, so a call after killRelay repeats the same
    // command. It relies on the namespace, address and environment kept by start.
    return startService(m_relay, "simrelay",
                        {m_programs.simrelay, "--bind", m_ip, "--relay-port", std::to_string(kRelayPort),
                         "--agent-port", std::to_string(kRelayAgentPort), "--agents",
                         std::to_string(kRelayAgentPorts)},
                        "agent ");
}

bool SimPlatform::startDevice(const std::string& ns, const std::vector<std::string>& options,
                              const std::vector<std::string>& env)
{
    if (m_programs.simdevice.empty()) {
        m_error = "simdevice is not built for this test";
        return false;
    }
    // The environment given to start is not passed on: the device gets only env and the leak
    // setting that startLabDevice adds.
    if (!startLabDevice(m_device, m_programs.simdevice, ns, serverAddress(), options, env,
                        m_logPrefix + "device.log")) {
        m_error = "the device did not register: " + m_device.log();
        return false;
    }
    return true;
}

void SimPlatform::stop()
{
    m_device.stop();
    m_server.stop();
    m_relay.stop();
    m_tcpAgent.stop();
    m_stun.stop();
}

}  // namespace stuntest
