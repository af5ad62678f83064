// The private record behind every IUnknown, and the census calls the object
// makes. Only the component framework's own sources include it.
#pragma once

#include "Component/Component.h"
#include "Infra3/Mutex.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Vornex {
namespace Component {

struct IUnknown::Internal {
    std::atomic<int64_t> refCount{1};
    // Set once the object has been completed or referenced again.
    std::atomic<int32_t> made{0};
    // Passed to destroyComponent with the instance name.
    int32_t named = 0;
    std::string instanceName;  // empty unless filed by addComponentInstance
    ComponentOwnerList* owners = nullptr;
    std::string typeName;  // the run-time type name, filled once under typeLock
    Infra::CMutex typeLock;
};

// The type census (ComponentBookkeeping.cpp): a count moves from one name to
// another, or changes under one.
void censusMove(const std::string& from, const std::string& to);
void censusAdd(const std::string& typeName, long delta);

}  // namespace Component
}  // namespace Vornex
