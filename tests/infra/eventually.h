// Waiting in tests without tight timing: a condition gets up to
// kNoProgressMs, so a slow, shared machine can catch up (only a hang takes
// that long); a fixed short pause gives another thread the chance to do what
// it must not be able to do yet.
#pragma once

#include <chrono>
#include <thread>

#include "progress.h"

namespace testsupport {

template <class Cond>
bool eventually(Cond cond) {
    using namespace std::chrono_literals;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNoProgressMs);
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms))
        if (cond()) return true;
    return cond();
}

inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace testsupport
