// Runs a demo program as a user does, its standard output and standard error
// apart, and waits for its end. No time limit of its own: the demos end by
// themselves when nothing moves (a transfer that stands still, a fetch with
// no byte, a link that does not come up each fail after a bound of their own).
// The program runs in a process group of its own, as a shell starts a job:
// a test can send the group what a terminal's Ctrl-C sends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vxtest {
class TempAppDir;
}

namespace demotest {

struct DemoRun {
    int exitCode = -1000;  // exit status 0..255, or -signal when killed
    // When it was reaped, in clock ticks since boot (as /proc/PID/stat's
    // start times): a process started later is none of its own, though it
    // may have its pid (pids are reused quickly on a busy machine).
    long long endedTick = 0;
    std::string output;    // standard output
    std::string errors;    // standard error
};

class DemoProcess {
public:
    DemoProcess(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {});
    ~DemoProcess();
    DemoProcess(const DemoProcess&) = delete;
    DemoProcess& operator=(const DemoProcess&) = delete;

    // The program's pid, also its process group's id; -1 when it did not start.
    pid_t pid() const { return m_pid; }
    // Its standard output so far.
    std::string outputSoFar() const;
    // Polls every 20 ms until `done` holds (true) or the program ended (false).
    bool waitWhileRunning(const std::function<bool()>& done);
    // A signal to the whole process group (SIGINT: the terminal's Ctrl-C).
    void signalGroup(int signal) const;
    // Waits for the end; what it printed and its exit.
    DemoRun finish();

private:
    std::unique_ptr<vxtest::TempAppDir> m_dir;
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = 0;
};

DemoRun runDemo(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {});

// The lines of `text` that start with `prefix`.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix);

}  // namespace demotest
