#include "StepTrace.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "lab/LabSteps.h"

namespace linkdemo {

namespace {

// Steps are told from the thread that runs them (a round's fetch runs in a
// thread of its own while the main thread follows its bytes): one lock.
std::mutex g_lock;
FILE* g_steps = nullptr;
int g_signal = 0;     // 0 once sent, or when none was asked for
std::string g_at;     // the text of the step it is sent at (set before any step)

const char kFetched[] = "fetched ";

// The asked signal, once: a terminal's to the process group, kill(1)'s to the demo.
void sendAsked()
{
    const int signal = g_signal;
    g_signal = 0;
    ::kill(signal == SIGINT || signal == SIGQUIT ? -::getpgrp() : ::getpid(), signal);
}

void traceStep(stuntest::LabStepKind kind, const std::string& step)
{
    std::lock_guard<std::mutex> hold(g_lock);
    const std::string line = (kind == stuntest::LabStepKind::make ? "make " : "remove ") + step;
    if (g_steps != nullptr) {
        std::fprintf(g_steps, "%s\n", line.c_str());
        std::fflush(g_steps);
    }
    if (g_signal != 0 && g_at.rfind(kFetched, 0) != 0 && line.find(g_at) != std::string::npos) {
        sendAsked();
    }
}

int signalNamed(const std::string& name)
{
    if (name == "INT") return SIGINT;
    if (name == "QUIT") return SIGQUIT;
    if (name == "TERM") return SIGTERM;
    return name == "HUP" ? SIGHUP : 0;
}

}  // namespace

void traceFetched(uint64_t bytes)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_signal != 0 && g_at.rfind(kFetched, 0) == 0 &&
        bytes >= std::strtoull(g_at.c_str() + sizeof(kFetched) - 1, nullptr, 10)) {
        sendAsked();
    }
}

void traceLabSteps()
{
    if (const char* path = std::getenv("PELLIX_DEMO_STEPS")) {
        g_steps = std::fopen(path, "ae");
    }
    if (const char* at = std::getenv("PELLIX_DEMO_SIGNAL_AT")) {
        const std::string text = at;
        const size_t space = text.find(' ');
        if (space != std::string::npos) {
            g_signal = signalNamed(text.substr(0, space));
            g_at = text.substr(space + 1);
        }
    }
    if (g_steps != nullptr || g_signal != 0) {
        stuntest::setLabStepWatcher(traceStep);
    }
}

}  // namespace linkdemo
