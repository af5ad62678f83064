#include "QuitSignals.h"

#include <QSocketNotifier>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// [0] read by the event loop, [1] written by the handler.
int g_wakePair[2] = {-1, -1};

// Only an async-signal-safe write: the event loop does the rest.
void onSignal(int) {
    const int saved = errno;
    const char byte = 1;
    if (write(g_wakePair[1], &byte, 1) < 0) {
        // Pair full: a wake-up is pending already.
    }
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, g_wakePair) != 0) return;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    notifier_ = new QSocketNotifier(g_wakePair[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QuitSignals::drain);
}

QuitSignals::~QuitSignals() {
    if (notifier_ == nullptr) return;
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    delete notifier_;
    close(g_wakePair[0]);
    close(g_wakePair[1]);
    g_wakePair[0] = g_wakePair[1] = -1;
}

void QuitSignals::drain() {
    char bytes[16];
    while (read(g_wakePair[0], bytes, sizeof bytes) > 0) {
    }
    emit received();
}
