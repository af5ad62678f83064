// What of a pellix_demo run is left once it ended: its namespaces (NatLab's
// names carry the demo's pid, the start-up check's probe as well), its lab
// folders, the processes of its process group and those of the lab's steps
// (groups of their own) that name its namespaces or folders.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace demotest {

// The ids of the processes in process group `group` whose name is `name`
// ("" for any) that started by `startedBy` (clock ticks since boot; -1: any),
// zombies left out (they have ended); every group's with `group` -1.
std::vector<pid_t> processesInGroup(pid_t group, const std::string& name, long long startedBy = -1);

// One line per thing left by the demo with pid `demo`, reaped at `endedTick`
// (DemoRun::endedTick): "namespace vxst123x0s", ...; "" when nothing.
std::string leftBehind(pid_t demo, long long endedTick);

}  // namespace demotest
