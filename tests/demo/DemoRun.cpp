/*
 * Starts a program in a temporary directory with its two output streams going to separate files,
 * and turns its end into a DemoRun. Waiting happens either by polling in waitWhileRunning or by
 * blocking in finish; both share m_status and m_reaped, so a child reaped by the first is not
 * waited for again by the second. The output files live in m_dir, so they must be read while the
 * DemoProcess exists.
 */
#include "DemoRun.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "ProcessRunner.h"
#include "TempAppDir.h"

namespace demotest {

DemoProcess::DemoProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env)
    : m_dir(new vxtest::TempAppDir) {
    m_pid = vxtest::startProcess(program, args, env, m_dir->path(), *m_dir / "out.txt", *m_dir / "err.txt", true);
}

DemoProcess::~DemoProcess() {
    // A test that stopped early: the demo removes its layout on Ctrl-C.
    if (m_pid > 0 && !m_reaped) {
        signalGroup(SIGINT);
        finish();
    }
}

std::string DemoProcess::outputSoFar() const { return vxtest::readFile(*m_dir / "out.txt"); }

bool DemoProcess::waitWhileRunning(const std::function<bool()>& done) {
    while (m_pid > 0 && !m_reaped) {
        if (done()) return true;
        const pid_t ended = waitpid(m_pid, &m_status, WNOHANG);
        // A waitpid error other than EINTR also counts as the end, or the loop would never stop.
        if (ended == m_pid || (ended < 0 && errno != EINTR)) m_reaped = true;
        else usleep(20 * 1000);
    }
    // Asked once more, since the program may have written the awaited output just before it ended.
    return done();
}

void DemoProcess::signalGroup(int signal) const {
    // A negative pid addresses the group. After reaping, the id may belong to another process,
    // hence the check.
    if (m_pid > 0 && !m_reaped) ::kill(-m_pid, signal);
}

DemoRun DemoProcess::finish() {
    DemoRun run;
    if (m_pid <= 0) return run;
    while (!m_reaped) {
        const pid_t ended = waitpid(m_pid, &m_status, 0);
        if (ended == m_pid || (ended < 0 && errno != EINTR)) m_reaped = true;
    }
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    // 12.34 s since boot at 100 ticks per second gives 1234.
    run.endedTick = (static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) * sysconf(_SC_CLK_TCK) /
                    1000000000LL;
    if (WIFEXITED(m_status)) run.exitCode = WEXITSTATUS(m_status);
    else if (WIFSIGNALED(m_status)) run.exitCode = -WTERMSIG(m_status);
    run.output = outputSoFar();
    run.errors = vxtest::readFile(*m_dir / "err.txt");
    return run;
}

DemoRun runDemo(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
    DemoProcess process(program, args, env);
    return process.finish();
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    }
    return found;
}

}  // namespace demotest
