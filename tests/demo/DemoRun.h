// Runs a demo program as a user does, its standard output and standard error
// apart, and waits for its end. No time limit of its own: the demos end by
// themselves when nothing moves (a transfer that stands still, a fetch with
// no byte, a link that does not come up each fail after a bound of their own).
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace demotest {

struct DemoRun {
    int exitCode = -1000;  // exit status 0..255, or -signal when killed
    std::string output;    // standard output
    std::string errors;    // standard error
};

DemoRun runDemo(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {});

// The lines of `text` that start with `prefix`.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix);

}  // namespace demotest
