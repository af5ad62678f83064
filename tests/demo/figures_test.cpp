// pellix_demo's figures and what it shows while a round runs, as a user runs
// it with `--socat` (root only: the demo builds its layout in network
// namespaces). One table of runs, each row held to the same properties:
// - every rate the demo prints is curl's own: the fetch's bytes over its
//   time from the request sent to the last byte (time_total -
//   time_pretransfer, both on the curl line the demo prints for round 1), for
//   the tunnel and for socat alike; never the time the programs took to start;
// - a round that lasts (PELLIX_DEMO_SERVE_KBPS paces the device's HTTP
//   server) shows its progress, bytes and rate, on standard error when that
//   is a terminal, written over in place and wiped at the end; never when it
//   is a file, and never on standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "DemoRun.h"
#include "E2eLab.h"
#include "ProcessRunner.h"
#include "TempAppDir.h"

namespace {

using demotest::DemoRun;

// The demo with its standard error on a terminal of the test's (a pseudo
// terminal whose other end the test reads until the demo ended).
DemoRun runOnTerminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
{
    DemoRun run;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return run;
    const std::string terminal = ::ptsname(master);
    vxtest::TempAppDir dir;
    const pid_t pid = vxtest::startProcess(PELLIX_DEMO_PATH, args, env, dir.path(), dir / "out.txt", terminal, true);
    int status = 0;
    for (bool reaped = pid <= 0; !reaped;) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 100) > 0) {
            char chunk[4096];
            const ssize_t got = ::read(master, chunk, sizeof chunk);
            if (got > 0) {
                run.errors.append(chunk, static_cast<size_t>(got));
                continue;
            }
            ::usleep(20000);  // no writer left: the demo is ending
        }
        reaped = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    // What the demo wrote last.
    for (pollfd ready{master, POLLIN, 0}; ::poll(&ready, 1, 0) > 0;) {
        char chunk[4096];
        const ssize_t got = ::read(master, chunk, sizeof chunk);
        if (got <= 0) break;
        run.errors.append(chunk, static_cast<size_t>(got));
    }
    ::close(master);
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    run.output = vxtest::readFile(dir / "out.txt");
    return run;
}

// bytes * 8 / (total - request sent) in Mbit/s from a curl line the demo
// printed ("curl 0: exit 0, http 200, N bytes, request sent P s, first
// byte F s, total T s, ..."); -1 when the line says no such figures.
double curlsOwnMbit(const std::string& line)
{
    const size_t curl = line.find("curl 0: ");
    unsigned long long bytes = 0;
    double sent = 0, total = 0;
    if (curl == std::string::npos ||
        std::sscanf(line.c_str() + curl,
                    "curl 0: exit 0, http 200, %llu bytes, request sent %lf s, first byte %*f s, total %lf s", &bytes,
                    &sent, &total) != 3 ||
        total <= sent) {
        return -1;
    }
    return static_cast<double>(bytes) * 8 / (total - sent) / 1e6;
}

struct FiguresCase {
    const char* name;
    bool terminal;     // standard error on a terminal
    const char* kBps;  // PELLIX_DEMO_SERVE_KBPS ("": not paced)
    bool progress;     // the progress shows
};

TEST(DemoFigures, RatesAreCurlsOwnAndALongRoundShowsItsProgress)
{
    const std::string reason = e2e::E2eLab::skipReason(PELLIXMAP_PATH, "pellixmap is not built");
    if (!reason.empty()) GTEST_SKIP() << reason;
    const std::vector<FiguresCase> cases = {
        {"not paced", false, "", false},
        // 1 MiB at 256 KiB/s: each fetch lasts 4 s at least.
        {"paced, standard error a file", false, "256", false},
        {"paced, standard error a terminal", true, "256", true},
    };
    const std::vector<std::string> args = {"--kinds", "p2p", "--bytes", "1048576", "--socat"};
    for (const FiguresCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> env;
        if (*c.kBps != '\0') env["PELLIX_DEMO_SERVE_KBPS"] = c.kBps;
        const DemoRun run = c.terminal ? runOnTerminal(args, env) : demotest::runDemo(PELLIX_DEMO_PATH, args, env);
        EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;

        const std::vector<std::string> tunnel = demotest::linesStartingWith(run.output, "[p2p] curl 0: ");
        const std::vector<std::string> socat = demotest::linesStartingWith(run.output, "[p2p] socat: curl 0: ");
        const std::vector<std::string> rates = demotest::linesStartingWith(run.output, "[p2p] rates from request to last byte");
        ASSERT_EQ(tunnel.size(), 1u) << run.output;
        ASSERT_EQ(socat.size(), 1u) << run.output;
        ASSERT_EQ(rates.size(), 1u) << run.output;
        double tunnelMbit = -1, socatMbit = -1;
        ASSERT_EQ(std::sscanf(rates[0].c_str(),
                              "[p2p] rates from request to last byte (curl's timing): through the tunnel %lf Mbit/s, "
                              "through socat beside the device %lf Mbit/s",
                              &tunnelMbit, &socatMbit),
                  2)
            << rates[0];
        for (const auto& [shown, line] : {std::make_pair(tunnelMbit, tunnel[0]), std::make_pair(socatMbit, socat[0])}) {
            const double own = curlsOwnMbit(line);
            ASSERT_GT(own, 0) << line;
            // The shown figure has one decimal; curl's times have six.
            EXPECT_NEAR(shown, own, 0.051 + own * 1e-3) << line << "\n" << rates[0];
        }

        const bool shown = run.errors.find("\r[p2p] round 1, through the tunnel: ") != std::string::npos &&
                           run.errors.find("\r[p2p] round 1, through socat: ") != std::string::npos &&
                           run.errors.find(" of 1.0 MiB, ") != std::string::npos;
        EXPECT_EQ(shown, c.progress) << run.errors;
        if (c.progress) {
            // Wiped at the end: the last thing standard error shows is an empty line.
            EXPECT_EQ(run.errors.substr(run.errors.rfind('\r')), "\r\033[K") << run.errors;
        } else {
            EXPECT_EQ(run.errors.find("MiB"), std::string::npos) << run.errors;
        }
        EXPECT_EQ(run.output.find("MiB"), std::string::npos) << run.output;
    }
}

}  // namespace
