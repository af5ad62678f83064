#pragma once
// Child programs for the two-process tests: a port that was free a moment
// ago, and a program whose output is collected.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace nolttest {

// type: SOCK_STREAM or SOCK_DGRAM; a port on 127.0.0.1 that was free a
// moment ago, for a child to bind. It comes from below the kernel's
// ephemeral range (32768 and up): a port the kernel hands out meanwhile, to
// any connect of any test running beside this one, would take it from the
// child before it binds. A port is handed out once per process: two calls
// in a row would otherwise both find a port free that no child has bound
// yet, and two pairs of children would meet on it.
inline int freePort(int type = SOCK_STREAM) {
    static unsigned state = static_cast<unsigned>(getpid()) * 2654435761u;
    static std::set<int> handedOut;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        state = state * 1103515245u + 12345u;
        const int port = 20000 + static_cast<int>((state >> 8) % 12000);
        if (handedOut.count(port) != 0) continue;
        int s = socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        if (s >= 0) close(s);
        if (free) {
            handedOut.insert(port);
            return port;
        }
    }
    return 0;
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

// Standard error is collected too (a failure says why). No time limit of
// its own: a transfer that stands still ends the program (nolt breaks a
// connection whose peer is silent for 60 s; the side channel's reads are
// bounded), however long a slow one takes.
inline Process startProcess(const std::string &program, const std::string &args) {
    std::string cmd = program + " " + args + " 2>&1";
    return Process{popen(cmd.c_str(), "r"), {}};
}

}  // namespace nolttest
