/*
 * Implements the life of a component object: construction with one reference, naming by
 * finishCreate or finishGetInstance, counting, and destruction by the last release. Naming has to
 * wait for the finish calls, because the run-time type is complete only after the derived
 * constructors have run.
 */
#include "Component/Component.h"

#include "Component/Client.h"
#include "Component/ClientFactory.h"
#include "Component/ComponentBookkeeping.h"
#include "Component/ComponentError.h"
#include "Component/UnknownInternal.h"

#include "Infra3/Assert.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace Vornex {
namespace Component {

namespace {

std::string runtimeTypeName(const IUnknown& object) {
    const char* mangled = typeid(object).name();
    int status = 0;
    // The result is allocated with malloc, hence the free after the copy into name; if demangling
    // fails, the mangled name is used.
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && readable != nullptr ? readable : mangled;
    std::free(readable);
    return name;
}

}  // namespace

// Counted under the empty name until it is named.
IUnknown::IUnknown() : m_internal(new Internal) { censusAdd(std::string(), 1); }

IUnknown::~IUnknown() {
    // Reads the stored name, since typeid in this destructor would yield IUnknown. The inner block
    // makes the guard leave typeLock before m_internal, which contains it, is deleted.
    std::string typeName;
    {
        Infra::CMutexGuard guard(m_internal->typeLock);
        typeName = m_internal->typeName;
    }
    censusAdd(typeName, -1);
    delete m_internal;
}

long IUnknown::addRef() {
    m_internal->made.store(1);
    return long(m_internal->refCount.fetch_add(1) + 1);
}

long IUnknown::release() {
    ComponentOwnerList* const owners = m_internal->owners;
    // Taken before the decrement, so a thread holding this lock cannot see the count reach 0 with
    // the object still listed.
    if (owners != nullptr) owners->lock.enter();
    const long count = long(m_internal->refCount.fetch_sub(1) - 1);
    if (count == 0 && !m_internal->instanceName.empty()) {
        // Copied because destroying the object also frees m_internal; after that only locals may
        // be used.
        const std::string name = m_internal->instanceName;
        destroyComponent(this, name.c_str(), m_internal->named != 0);
    } else if (count == 0) {
        if (owners != nullptr) {
            owners->objects.remove(this);
            owners->lock.leave();
        }
        destroy();
        return count;
    }
    if (owners != nullptr) owners->lock.leave();
    return count;
}

namespace {

// Gives the object its run-time type name once, moving its census count
// from the empty name to it.
void nameObject(IUnknown* object, IUnknown::Internal* internal) {
    Infra::CMutexGuard guard(internal->typeLock);
    // Without this return a second finish call would move the census count twice.
    if (!internal->typeName.empty()) return;
    internal->typeName = runtimeTypeName(*object);
    censusMove(std::string(), internal->typeName);
}

}  // namespace

IUnknown* finishCreate(IUnknown* object) {
    if (object == nullptr) {
        setComponentError(componentCreateFailed);
        return nullptr;
    }
    nameObject(object, object->m_internal);
    if (object->m_internal->owners == nullptr) object->m_internal->made.store(1);
    return object;
}

IUnknown* finishGetInstance(IUnknown* object) {
    if (object == nullptr) {
        setComponentError(componentGetInstanceFailed);
        return nullptr;
    }
    nameObject(object, object->m_internal);
    // exchange returns the earlier mark. The first hand-out finds 0 and passes on the construction
    // reference, count 1; the next finds 1 and raises it to 2. Objects with an owner list gain no
    // reference here.
    if (object->m_internal->owners == nullptr && object->m_internal->made.exchange(1) != 0) object->addRef();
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
    // An object brought to 0 here stays alive, and a later release would reach -1 and not destroy
    // it either.
    return int(object->m_internal->refCount.fetch_sub(1) - 1);
}

} // namespace Component
} // namespace Vornex
