#pragma once

namespace zrl {

// Network engine of a service library instance. The programs only pass its
// address on; it carries no behaviour of its own here.
class DNetEngine {
public:
    DNetEngine() = default;
    DNetEngine(const DNetEngine&) = delete;
    DNetEngine& operator=(const DNetEngine&) = delete;
};

}  // namespace zrl
