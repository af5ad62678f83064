#pragma once
// Small helpers of the suites that run the library on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <thread>

namespace nolttest {

inline sockaddr_in loopback(uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Polls a condition every 5 ms for up to `ms` milliseconds of real time.
template <class Pred>
bool eventually(Pred pred, int ms = 2000) {
    for (int waited = 0; waited < ms; waited += 5) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace nolttest
