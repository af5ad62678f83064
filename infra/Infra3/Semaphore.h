// CSemaphore: counting semaphore, maximum count 0x7fffffff.
#pragma once

namespace vxplat {
class Semaphore;
}

namespace Vornex {
namespace Infra {

class CSemaphore {
public:
    explicit CSemaphore(int initialCount = 0);
    ~CSemaphore();
    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;

    // 0 when a count was taken, -1 otherwise (time-out or error).
    int pend();
    int pend(unsigned int ms);
    int tryPend();
    // 0 on success, -1 when the count would pass the maximum.
    int post();

private:
    vxplat::Semaphore* m_handle;
};

}  // namespace Infra
}  // namespace Vornex
