/*
 * Counts through one heap-allocated platform semaphore, owned from constructor to destructor; the
 * three waits differ only in the limit they pass, and boolean results become 0 or -1.
 */
#include "Infra3/Semaphore.h"

#include "Infra3/Assert.h"
#include "platform/sync.h"

#include <climits>

namespace Vornex {
namespace Infra {

namespace {
constexpr long kMaximumCount = 0x7fffffff;
}

CSemaphore::CSemaphore(int initialCount) : m_handle(nullptr) {
    // A negative count allocates nothing and leaves the handle null, which the assertion below
    // tests.
    if (initialCount >= 0 && initialCount <= kMaximumCount)
        m_handle = new vxplat::Semaphore(initialCount, kMaximumCount);
    INFRA_ASSERT_TEXT(m_handle != nullptr, "m_internal->m_handle");
}

CSemaphore::~CSemaphore() { delete m_handle; }

int CSemaphore::pend() { return m_handle->wait(vxplat::kInfinite) ? 0 : -1; }

// Other limits above INT_MAX are clamped, as a plain cast would turn them negative: 0x80000000
// becomes 2147483647 ms.
int CSemaphore::pend(unsigned int ms) {
    // 0xFFFFFFFF is the customary "no limit".
    const int timeout = ms == 0xFFFFFFFFu ? vxplat::kInfinite
                        : ms > static_cast<unsigned>(INT_MAX) ? INT_MAX
                                                              : static_cast<int>(ms);
    return m_handle->wait(timeout) ? 0 : -1;
}

int CSemaphore::tryPend() { return m_handle->wait(0) ? 0 : -1; }

int CSemaphore::post() { return m_handle->release() ? 0 : -1; }

}  // namespace Infra
}  // namespace Vornex
