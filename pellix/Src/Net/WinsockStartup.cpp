/*
 * Keeps the start-up result in a function-local static, so WSAStartup runs once even when threads
 * race for it, and a failure is remembered rather than retried.
 */
#include "Net/WinsockStartup.h"

#include "Net/NetLog.h"
#include "platform/winsock.h"

namespace Vornex {
namespace DAZEzaruz {

namespace {

struct WinsockStartup {
    WinsockStartup() : result(vxplat::WSAStartup(0x0202)) {
        if (result != 0) DAZ_LOG(kNetLogError, "WSAStartup failed, error:%d\n", result);
    }
    ~WinsockStartup() {
        if (result == 0) vxplat::WSACleanup();
    }
    int result;
};

}  // namespace

bool ensureWinsockStarted() {
    static WinsockStartup startup;
    return startup.result == 0;
}

}  // namespace DAZEzaruz
}  // namespace Vornex
