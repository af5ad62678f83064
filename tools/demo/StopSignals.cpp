/*
 * Records the first stop signal in one atomic that the handler sets and the rest of the program
 * polls.
 */
#include "StopSignals.h"

#include <signal.h>

#include <atomic>
#include <initializer_list>

namespace linkdemo {

namespace {

std::atomic<int> g_signal{0};

void noteSignal(int signal)
{
    int none = 0;
    // Succeeds only while the value is 0, so SIGTERM after SIGINT leaves SIGINT.
    g_signal.compare_exchange_strong(none, signal);
}

}  // namespace

void catchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    // Lets restartable system calls resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaction(signal, &action, nullptr);
    }
}

int stopSignal()
{
    return g_signal.load();
}

const char* stopSignalName(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    }
    return "a signal";
}

}  // namespace linkdemo
