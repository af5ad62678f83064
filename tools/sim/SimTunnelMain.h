#pragma once

namespace sim {
// simdevice's tunnel mode (argv holds "--tunnel KIND" and its options).
int runTunnelDevice(int argc, char** argv);
}  // namespace sim
