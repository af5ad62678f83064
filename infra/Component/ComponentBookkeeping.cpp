/*
 * Keeps two process-wide tables, each under its own lock: live object counts by type name, and
 * named objects by instance name. Construction, naming and destruction of an object drive the
 * counts. A named object enters the map through addComponentInstance and leaves it in
 * destroyComponent, which its last release calls. The tables are fetched at each use and skipped
 * when get() yields null, so an object released after they are gone is still destroyed.
 */
#include "Component/ComponentBookkeeping.h"

#include "Component/Component.h"
#include "Component/UnknownInternal.h"
#include "Infra3/Assert.h"
#include "Infra3/ExitReleased.h"

#include <map>

namespace Vornex {
namespace Component {

namespace {

Infra::TExitReleased<Infra::CMutex> g_censusLock;
Infra::TExitReleased<std::map<std::string, long>> g_census;
Infra::TExitReleased<std::map<std::string, ComponentMapEntry>> g_componentMap;  // s_componentMap
Infra::TExitReleased<Infra::CMutex> g_componentMapLock;

}  // namespace

void prepareComponentCensusLock() { g_censusLock.get(); }
void prepareComponentCensus() { g_census.get(); }
void prepareComponentMap() { g_componentMap.get(); }
void prepareComponentMapLock() { g_componentMapLock.get(); }

void censusMove(const std::string& from, const std::string& to) {
    Infra::CMutex* lock = g_censusLock.get();
    std::map<std::string, long>* census = g_census.get();
    if (lock == nullptr || census == nullptr) return;
    Infra::CMutexGuard guard(*lock);
    // A missing name starts at 0, so naming the first object of a type takes the empty name from 1
    // to 0 and the type from 0 to 1. Names that fall back to 0 stay in the table.
    if (from != to) {
        --(*census)[from];
        ++(*census)[to];
    }
}

void censusAdd(const std::string& typeName, long delta) {
    Infra::CMutex* lock = g_censusLock.get();
    std::map<std::string, long>* census = g_census.get();
    if (lock == nullptr || census == nullptr) return;
    Infra::CMutexGuard guard(*lock);
    (*census)[typeName] += delta;
}

long componentTypeCount(const std::string& typeName) {
    Infra::CMutex* lock = g_censusLock.get();
    std::map<std::string, long>* census = g_census.get();
    if (lock == nullptr || census == nullptr) return 0;
    Infra::CMutexGuard guard(*lock);
    auto found = census->find(typeName);
    return found == census->end() ? 0 : found->second;
}

bool addComponentInstance(IUnknown* object, const char* name, const std::string (&texts)[3]) {
    if (object == nullptr || name == nullptr) return false;
    std::map<std::string, ComponentMapEntry>* map = g_componentMap.get();
    Infra::CMutex* lock = g_componentMapLock.get();
    if (map == nullptr || lock == nullptr) return false;
    IUnknown::Internal* internal = object->m_internal;
    Infra::CMutexGuard guard(*lock);
    // Tested under the map lock, so when two threads file the same object one succeeds and the
    // other gets false with the map unchanged.
    if (!internal->instanceName.empty()) return false;
    internal->instanceName = name;
    internal->named = 1;
    // Objects may share a name. Two filed under "camera-1" give a count of 2; destroying both
    // brings it to 0 but leaves the entry, so componentMapEntry still returns true, with an empty
    // list.
    ComponentMapEntry& entry = (*map)[name];
    ComponentInstance instance;
    instance.object = object;
    for (int i = 0; i < 3; ++i) instance.texts[i] = texts[i];
    entry.instances.push_back(instance);
    ++entry.count;
    return true;
}

bool componentMapEntry(const std::string& name, ComponentMapEntry& out) {
    std::map<std::string, ComponentMapEntry>* map = g_componentMap.get();
    Infra::CMutex* lock = g_componentMapLock.get();
    if (map == nullptr || lock == nullptr) return false;
    Infra::CMutexGuard guard(*lock);
    auto found = map->find(name);
    if (found == map->end()) return false;
    // The copy holds plain object pointers and adds no references, so an object in it may be
    // destroyed while the caller still has the copy.
    out = found->second;
    return true;
}

bool joinComponentOwnerList(IUnknown* object, ComponentOwnerList* owners) {
    if (object == nullptr || owners == nullptr) return false;
    Infra::CMutexGuard guard(owners->lock);
    if (object->m_internal->owners != nullptr) return false;
    object->m_internal->owners = owners;
    // The list takes no reference either: membership does not keep the object alive.
    owners->objects.push_back(object);
    return true;
}

bool destroyComponent(IUnknown* object, const char* name, bool named) {
    if (object == nullptr) return false;
    std::map<std::string, ComponentMapEntry>* map = g_componentMap.get();
    Infra::CMutex* lock = g_componentMapLock.get();
    if (named && map != nullptr && lock != nullptr) {
        Infra::CMutexGuard guard(*lock);
        auto pi = map->find(name != nullptr ? name : "");
        INFRA_ASSERT_TEXT(pi != map->end(), "pi != s_componentMap.end()");
        std::list<ComponentInstance>& instances = pi->second.instances;
        auto pj = instances.begin();
        while (pj != instances.end() && pj->object != object) ++pj;
        INFRA_ASSERT_TEXT(pj != instances.end(), "pj != (*pi).second.instances.end()");
        instances.erase(pj);
        --pi->second.count;
    }
    // The map lock was given up at the end of the block above, so a destructor that releases other
    // named components can take it again.
    object->destroy();
    return true;
}

}  // namespace Component
}  // namespace Vornex
