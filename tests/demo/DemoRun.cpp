#include "DemoRun.h"

#include <sys/wait.h>

#include <cerrno>

#include "ProcessRunner.h"
#include "TempAppDir.h"

namespace demotest {

DemoRun runDemo(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
    vxtest::TempAppDir dir;
    DemoRun run;
    const int pid = vxtest::startProcess(program, args, env, dir.path(), dir / "out.txt", dir / "err.txt");
    if (pid <= 0) return run;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) run.exitCode = -WTERMSIG(status);
    run.output = vxtest::readFile(dir / "out.txt");
    run.errors = vxtest::readFile(dir / "err.txt");
    return run;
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
