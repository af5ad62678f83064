#include "LeftBehind.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "lab/LabFiles.h"
#include "lab/NetLab.h"

namespace demotest {

std::vector<pid_t> processesInGroup(pid_t group, const std::string& name, long long startedBy) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid <= 0) continue;
        // "pid (comm) state ppid pgrp ...": comm may hold spaces, its ')' is the last.
        const std::string stat = labfiles::readFile("/proc/" + std::string(entry->d_name) + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state, skipped;
        long ppid = 0, pgrp = 0;
        long long started = 0;
        rest >> state >> ppid >> pgrp;
        // Fields 6 to 21, then 22: the start time.
        for (int field = 6; field <= 21; ++field) rest >> skipped;
        rest >> started;
        // A zombie has ended: an orphaned one waits for init to reap it
        // (python3 may be a shell shim whose forks outlive its exec).
        if (state != "Z" && (group < 0 || pgrp == group) && (name.empty() || stat.substr(open + 1, close - open - 1) == name) &&
            (startedBy < 0 || started <= startedBy)) {
            found.push_back(pid);
        }
    }
    closedir(proc);
    return found;
}

std::string leftBehind(pid_t demo, long long endedTick) {
    std::string left;
    int code = 0;
    const std::string pid = std::to_string(demo);
    std::istringstream names(stuntest::captureCommand("ip netns list 2>/dev/null", &code));
    for (std::string line; std::getline(names, line);) {
        if (line.rfind("vxst" + pid + "x", 0) == 0 || line.rfind("vxstchk" + pid + "x", 0) == 0) {
            left += "namespace " + line + "\n";
        }
    }
    const std::string folders = stuntest::captureCommand("ls -d /tmp/e2elab-" + pid + "-* 2>/dev/null", &code);
    if (!folders.empty()) left += "folders " + folders;
    for (pid_t process : processesInGroup(demo, "", endedTick)) {
        std::string command = labfiles::readFile("/proc/" + std::to_string(process) + "/cmdline");
        for (char& c : command) c = c == '\0' ? ' ' : c;
        left += "process " + std::to_string(process) + ": " + command + "\n";
    }
    // The lab's steps run in process groups of their own (a fetch's curls
    // among them): any process that names the demo's namespaces or folders.
    for (pid_t process : processesInGroup(-1, "", endedTick)) {
        std::string command = labfiles::readFile("/proc/" + std::to_string(process) + "/cmdline");
        for (char& c : command) c = c == '\0' ? ' ' : c;
        if (::getpgid(process) != demo && (command.find("vxst" + pid + "x") != std::string::npos ||
                                           command.find("/tmp/e2elab-" + pid + "-") != std::string::npos)) {
            left += "process " + std::to_string(process) + " (a group of its own): " + command + "\n";
        }
    }
    return left;
}

}  // namespace demotest
