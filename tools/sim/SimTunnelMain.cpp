// simdevice --tunnel: the device side of the tunnel as a program.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "Infra3/TouLog.h"
#include "SimTunnelDevice.h"
#include "SimTunnelMain.h"

namespace sim {

namespace {

const char kTunnelUsage[] =
    "usage: simdevice --tunnel ptcp|nolt|tcp [--peer-port N] [options]\n"
    "  --bind IP         the device's end of the path (default 127.0.0.1)\n"
    "  --peer-port N     the client's UDP port on 127.0.0.1 (ptcp and nolt)\n"
    "  --nolt-size N     the nolt channel's size (default 1200; MSS = size + 28)\n"
    "  --buffer N        channel buffer bytes (default 262144)\n"
    "  --payload N       at most N TCP bytes per data message (default: MSS - 12 on\n"
    "                    nolt, as the client sends; 1388 on PTCP and TCP)\n"
    "  --sinv N          answer the first N session requests SINV\n"
    "  --silent          answer no session request\n"
    "  --no-disc-with-sub  a session with a sub channel that the device ends is\n"
    "                    ended by its sub channel's end alone (no \"DISC\")\n"
    "  --delay-ms MS     answer session requests MS late\n"
    "  --fin-after-reply BYTES  end the tunnel (its Fin) right after a session's\n"
    "                    reply of at least BYTES has gone out (a keep-alive\n"
    "                    server's: at the client's close, the server idle)\n"
    "  --fin-reply-at-most BYTES  only a reply of at most BYTES ends it\n"
    "  --record          print every received message as \"frame HEX\"\n"
    "                    (\"subframe HEX\" from a nolt sub channel), every answer\n"
    "                    to a Syn sent (\"answer HEX\"), each sub channel opened\n"
    "                    and each pause-read begun\n"
    "Prints \"tunnel IP:PORT\" (tcp: the port it accepts the client on); reads\n"
    "commands on stdin: fin, syn, wrong-size,\n"
    "unknown-data, pause-read MS, resume-read, quit (end of input quits too).\n";

}  // namespace

// Returns 2 for bad options and 1 when the device cannot bind. Once the device has run, the
// process ends here with status 0 and the call does not return.
int runTunnelDevice(int argc, char** argv) {
  SimTunnelConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--silent") {
      config.silent = true;
      continue;
    }
    if (option == "--record") {
      config.record = true;
      continue;
    }
    if (option == "--no-disc-with-sub") {
      config.discWithSubChannel = false;
      continue;
    }
    // Flags without a value must be tried before the check below, or a flag at the end of the line
    // would be refused for lacking a value.
    if (simSwitchFlag(option, config.switching)) continue;
    if (i + 1 >= argc) {
      std::fputs(kTunnelUsage, stderr);
      return 2;
    }
    const char* value = argv[++i];
    if (option == "--tunnel") config.transport = value;
    else if (option == "--bind") config.bindIp = value;
    else if (option == "--peer-port") config.peerPort = std::atoi(value);
    else if (option == "--buffer") config.bufferBytes = std::atoi(value);
    else if (option == "--payload") {
      config.payloadBytes = std::atoi(value);
      // An explicit 0 would pass the range check as if the option had not been given, so it is
      // turned into -1, which that check refuses. Text that atoi reads as 0 goes the same way.
      if (config.payloadBytes <= 0) config.payloadBytes = -1;  // refused below
    }
    else if (option == "--nolt-size") config.noltSize = std::atoi(value);
    else if (option == "--sinv") config.sinvCount = std::atoi(value);
    else if (option == "--delay-ms") config.answerDelayMs = std::atoi(value);
    else if (option == "--fin-after-reply" && std::atoll(value) > 0)
      config.finAfterReplyBytes = static_cast<uint64_t>(std::atoll(value));
    else if (option == "--fin-reply-at-most" && std::atoll(value) > 0)
      config.finReplyAtMostBytes = static_cast<uint64_t>(std::atoll(value));
    else if (simSwitchOption(option, value, config.switching)) continue;
    else {
      std::fputs(kTunnelUsage, stderr);
      std::fputs(kSimSwitchUsage, stderr);
      return 2;
    }
  }
  // A transport of "tcp" needs no peer port, because the client connects to the port printed
  // below; the other kinds must name a UDP port from 1 to 65535.
  const bool udp = config.transport != "tcp";
  if ((udp && (config.peerPort <= 0 || config.peerPort > 65535)) || config.payloadBytes < 0 ||
      config.payloadBytes > 65000 || config.noltSize <= 0 || config.noltSize > 65000) {
    std::fputs(kTunnelUsage, stderr);
    return 2;
  }
  // The library's log level is set to 1 unless the variable exists; its value does not matter, so
  // even an empty one leaves the level alone.
  if (std::getenv("SIM_TUNNEL_VERBOSE") == nullptr) Vornex::Infra::setTouLogLevel(1);
  SimTunnelDevice device;
  std::string error;
  if (!device.bind(config, error)) {
    std::fprintf(stderr, "failed: %s\n", error.c_str());
    return 1;
  }
  // A write to a pipe or socket whose reader has gone then fails with an error instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("tunnel %s:%d\n", config.bindIp.c_str(), device.port());
  if (device.switcher().legPort() > 0) std::printf("switch %s:%d\n", config.bindIp.c_str(), device.switcher().legPort());
  // Output to a pipe is held back in a buffer, so without this flush a program waiting for the
  // port line could wait for good.
  std::fflush(stdout);
  // Commands are read on a thread of their own, since getline blocks while the device serves. The
  // end of input stops the device, which lets run return.
  std::thread input([&device] {
    std::string line;
    while (std::getline(std::cin, line)) device.command(line);
    device.stop();
  });
  // Detached, because a blocked getline cannot be woken for a join. The thread keeps a reference
  // to the device, which must therefore outlive it.
  input.detach();
  std::mutex outLock;
  // The sink writes and flushes one line under the lock, so lines from different threads cannot
  // mix and a reader sees each of them at once.
  device.run([&outLock](const std::string& line) {
    std::lock_guard<std::mutex> guard(outLock);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  std::fflush(stdout);
  // Leaves without running destructors, so the device stays in place under the input thread until
  // the process is gone. _Exit need not flush stdio, hence the flush just before.
  std::_Exit(0);  // the input thread may still wait on stdin
}

}  // namespace sim
