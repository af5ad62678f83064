#pragma once
// The component model: component classes implement interfaces derived from
// IUnknown, are made by factories registered under an interface id and a
// class id, and are reference-counted.
//
//   IFactoryUnknown* f = CComponentHelper::getComponentFactory("StunClient", localClassID,
//                                                              defaultServerInfo, &client);
//   or, in one step: IStunClient* s = createComponent<IStunClient>("StunClient");
//   ... use it, then safeRelease(s).

#include "Infra3/VersionInfo.h"

#include <cstdint>
#include <string>

namespace Vornex {
namespace Component {

struct ComponentOwnerList;

// Base of every component object. A new object holds one reference; the
// release that brings the count to 0 destroys it (through destroyComponent
// when it has an instance name). Objects are counted by type name in the
// census of Component/ComponentBookkeeping.h from construction to
// destruction; finishCreate and finishGetInstance name them.
class IUnknown {
public:
    IUnknown();
    virtual ~IUnknown();
    IUnknown(const IUnknown&) = delete;
    IUnknown& operator=(const IUnknown&) = delete;

    // Deletes the object.
    virtual void destroy() = 0;
    // Fills info with the component's name and version.
    virtual bool getVersion(Infra::VersionInfo& info) = 0;
    // Marks the object made; the new count.
    virtual long addRef();
    // The new count; the object is destroyed when it reaches 0.
    virtual long release();

    struct Internal;

private:
    friend IUnknown* finishCreate(IUnknown* object);
    friend IUnknown* finishGetInstance(IUnknown* object);
    friend int decreaseRefCount(IUnknown* object);
    friend long referenceCount(const IUnknown* object);
    friend bool addComponentInstance(IUnknown* object, const char* name, const std::string (&texts)[3]);
    friend bool joinComponentOwnerList(IUnknown* object, ComponentOwnerList* owners);

    Internal* m_internal;
};

// Base of every factory.
class IFactoryUnknown {
public:
    virtual ~IFactoryUnknown() {}
    // The class id text of the objects it makes.
    virtual const char* clsid() = 0;
};

// The factory type of an interface: makes new objects of it.
template <class Interface>
class TComponentFactory : public IFactoryUnknown {
public:
    virtual IUnknown* create() = 0;
};

// Selects a class.
struct ClassID {
    const char* clsid;
};
// Class id "Local": a component made in this process.
extern const ClassID localClassID;

// Describes a remote server for the remote path. Passing defaultServerInfo
// itself (that very instance, every field zero) asks for no remote server.
// The fields mean nothing to this library: it copies them into a client's
// record and compares the ones marked "same" to find a client to reuse
// (clientIsSameAs). A null text counts as the empty text.
struct ServerInfo {
    const char* field1 = nullptr;  // same
    uint32_t field2 = 0;  // same
    const char* field3 = nullptr;  // same
    const char* field4 = nullptr;  // same
    const char* field5 = nullptr;  // same
    uint8_t field6 = 0;  // same
    uint8_t field7 = 0;  // same
    uint16_t field8 = 0;
    const char* field9 = nullptr;  // same
    const char* field10 = nullptr;  // same
    const char* field11 = nullptr;  // same
    const char* field12 = nullptr;
    uint32_t field13 = 0;  // same
    const char* field14 = nullptr;  // same
    uint8_t field15 = 0;  // same
    uint8_t field16 = 0;  // flags: bit 0 same; bits 2 to 7 kept as a number
    uint16_t field17 = 0;  // same
    uint32_t field18 = 0;  // same
    uint32_t field19 = 0;
    const char* field20 = nullptr;  // same
    const char* field21 = nullptr;  // same
    const char* field22 = nullptr;
    const char* field23 = nullptr;  // same
    uint8_t field24 = 0;  // same
};
extern const ServerInfo defaultServerInfo;

// A logged-in client of a remote server (Component/Client.h).
class IClient;

class CComponentHelper {
public:
    // The factory registered for (iid, class id): null, with the component
    // error 0x10030000 (unknown interface id) or 0x10030001 (unknown class
    // id) in the calling thread's slot, or null without an error for a
    // factory that was unregistered. *client (when client is not null)
    // receives the client of the remote path (null on the local path): the
    // caller gives it back with safeRelease together with the object made.
    // The interface id "Client" yields the client-factory wrapper of the
    // factory registered under it (Component/ClientFactory.h).
    static IFactoryUnknown* getComponentFactory(const char* iid, const ClassID& clsid, const ServerInfo& server,
                                                IClient** client);
};

// Builds the (empty) factory registry; the library's load table calls it.
void prepareFactoryRegistry();

// Registers factory under iid and its class id (and the error texts, on the
// first call). A factory already registered under the pair is replaced,
// with a warning. False for a null factory, interface id or class id.
bool registerFactory(IFactoryUnknown* factory, const char* iid);
// Empties the entry of (iid, factory's class id) when it still holds this
// factory; a factory that replaced it stays registered.
bool unregisterFactory(IFactoryUnknown* factory, const char* iid);

// Completes an object made by a factory: null sets 0x1003000D.
IUnknown* finishCreate(IUnknown* object);
// Completes an object handed out again: null sets 0x1003000E; an object
// already made gains a reference.
IUnknown* finishGetInstance(IUnknown* object);

long safeAddRef(IUnknown* object);
// 0 for null; a client goes to ClientFactory::releaseClientObject, any
// other object to IUnknown::release.
long safeRelease(IUnknown* object);
// Decrements the count without destroying anything; the new count.
int decreaseRefCount(IUnknown* object);
// Destroys an object whose last reference went; when named is true it is
// first taken out of its entry under name in the map of named components
// (Component/ComponentBookkeeping.h), which must hold it (an assertion).
// False, nothing done, for a null object.
bool destroyComponent(IUnknown* object, const char* name, bool named);
// The current count (the client list's idle sweep reads it).
long referenceCount(const IUnknown* object);

// Creation as callers do it: look the factory up, make the object, finish
// it and convert it to Interface. Null when any step fails (a factory of
// another interface, or an object not of Interface, counts as failure).
template <class Interface>
Interface* createComponent(const char* iid, const ClassID& clsid = localClassID) {
    IFactoryUnknown* found = CComponentHelper::getComponentFactory(iid, clsid, defaultServerInfo, nullptr);
    TComponentFactory<Interface>* factory = dynamic_cast<TComponentFactory<Interface>*>(found);
    if (factory == nullptr) return nullptr;
    IUnknown* object = finishCreate(factory->create());
    Interface* typed = dynamic_cast<Interface*>(object);
    if (typed == nullptr) safeRelease(object);
    return typed;
}

} // namespace Component
} // namespace Vornex
