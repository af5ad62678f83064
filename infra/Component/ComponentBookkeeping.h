// The component framework's process-wide bookkeeping, which nothing in the
// library reads: the type census (live objects by type name) and the map of
// named components, with the owner list an object may belong to. Built when
// the library loads (each part also on first use) and released at unload;
// after that nothing is counted or filed.
//
//   addComponentInstance(object, "camera-1", {"a", "b", "c"});   // named
//   safeRelease(object);          // the last release: destroyComponent
//   componentTypeCount("Vornex::DAZEzaruz::CStunClient");        // live ones
#pragma once

#include "Infra3/Mutex.h"

#include <list>
#include <string>

namespace Vornex {
namespace Component {

class IUnknown;

// The library's load table builds them, in this order.
void prepareComponentCensusLock();
void prepareComponentCensus();
void prepareComponentMap();
void prepareComponentMapLock();

// The census count of a type name ("" holds the objects not yet named, by
// finishCreate or finishGetInstance); 0 for a name never counted.
long componentTypeCount(const std::string& typeName);

// One object filed under an instance name, with three texts of its own.
struct ComponentInstance {
    IUnknown* object = nullptr;
    std::string texts[3];
};
struct ComponentMapEntry {
    std::list<ComponentInstance> instances;
    long count = 0;
};

// Files the object under name (its instance name from now on, named flag
// set), so that its last release goes through destroyComponent. False for
// a null object or name, or an object that already has an instance name.
bool addComponentInstance(IUnknown* object, const char* name, const std::string (&texts)[3]);
// A copy of the entry for name; false when there is none.
bool componentMapEntry(const std::string& name, ComponentMapEntry& out);

// A group of objects an object may belong to: its last release takes the
// lock and removes it from the list before destroying it.
struct ComponentOwnerList {
    Infra::CMutex lock;
    std::list<IUnknown*> objects;
};
// Adds the object to owners (under its lock) and records it as its owner
// list; false for a null argument or an object that has one already.
bool joinComponentOwnerList(IUnknown* object, ComponentOwnerList* owners);

}  // namespace Component
}  // namespace Vornex
