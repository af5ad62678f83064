#include "Component/Component.h"

#include "Component/Client.h"
#include "Component/ClientFactory.h"

#include "Component/ComponentError.h"

#include "Infra3/Assert.h"

#include <atomic>
#include <cstdint>

namespace Vornex {
namespace Component {

struct IUnknown::Internal {
    std::atomic<int64_t> refCount{1};
    // Set once the object has been completed or referenced again.
    std::atomic<int32_t> made{0};
};

IUnknown::IUnknown() : m_internal(new Internal) {}

IUnknown::~IUnknown() { delete m_internal; }

long IUnknown::addRef() {
    m_internal->made.store(1);
    return long(m_internal->refCount.fetch_add(1) + 1);
}

long IUnknown::release() {
    const long count = long(m_internal->refCount.fetch_sub(1) - 1);
    if (count == 0) destroy();
    return count;
}

IUnknown* finishCreate(IUnknown* object) {
    if (object == nullptr) {
        setComponentError(componentCreateFailed);
        return nullptr;
    }
    object->m_internal->made.store(1);
    return object;
}

IUnknown* finishGetInstance(IUnknown* object) {
    if (object == nullptr) {
        setComponentError(componentGetInstanceFailed);
        return nullptr;
    }
    if (object->m_internal->made.exchange(1) != 0) object->addRef();
    return object;
}

long safeAddRef(IUnknown* object) { return object == nullptr ? 0 : object->addRef(); }

long safeRelease(IUnknown* object) {
    if (object == nullptr) return 0;
    IClient* client = dynamic_cast<IClient*>(object);
    if (client != nullptr) return ClientFactory::releaseClientObject(client);
    return object->release();
}

long referenceCount(const IUnknown* object) { return long(object->m_internal->refCount.load()); }

int decreaseRefCount(IUnknown* object) {
    INFRA_ASSERT_TEXT(object != nullptr, "object");
    return int(object->m_internal->refCount.fetch_sub(1) - 1);
}

} // namespace Component
} // namespace Vornex
