#pragma once
// Child programs for the two-process tests: a port that was free a moment
// ago, and a program run under `timeout` whose standard output is collected.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace nolttest {

// type: SOCK_STREAM or SOCK_DGRAM; a port on 127.0.0.1.
inline int freePort(int type = SOCK_STREAM) {
    int s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

struct Process {
    FILE *pipe = nullptr;
    std::string out;
    // Collects the output and answers the exit code (-1 when killed).
    int finish() {
        char buf[512];
        while (fgets(buf, sizeof(buf), pipe) != nullptr) out += buf;
        int status = pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Standard error is dropped; the program is stopped after 300 s.
inline Process startProcess(const std::string &program, const std::string &args) {
    std::string cmd = "timeout 300 " + program + " " + args + " 2>/dev/null";
    return Process{popen(cmd.c_str(), "r"), {}};
}

}  // namespace nolttest
