#pragma once

namespace zrl {

// Timer manager of a service library instance. The programs only pass its
// address on; it carries no behaviour of its own here.
class DTimerMgr {
public:
    DTimerMgr() = default;
    DTimerMgr(const DTimerMgr&) = delete;
    DTimerMgr& operator=(const DTimerMgr&) = delete;
};

}  // namespace zrl
