// The client factory and the client instance list of the remote path.
//
// A factory of clients registers under the interface id "Client":
//   registerFactory(&myClientFactory, "Client");   // an IClient::IFactory
// Then a lookup with a server (not defaultServerInfo) reuses or makes a
// logged-in client of that class and server:
//   IClient* client = nullptr;
//   IFactoryUnknown* f = CComponentHelper::getComponentFactory("Widget", ClassID{"abc"}, server, &client);
//   ... make the object with f, later safeRelease(object) and safeRelease(client).
//
// Locks: creates are serialised by clientFactoryLock(); the list has its own
// recursive lock, never held while a client is closed or destroyed. The idle
// sweep runs on a timer worker ("ClientCheck", every 60 ms of the timer clock).
#pragma once

#include "Component/Client.h"

#include "Infra3/Mutex.h"
#include "Infra3/ThreadLocal.h"

#include <list>

namespace Vornex {
namespace Infra {
class CTimer;
}

namespace Component {

// Wraps a factory registered under "Client": lists the clients it makes.
class IClientFactoryWrap : public IClient::IFactory {
public:
    explicit IClientFactoryWrap(IClient::IFactory* original) : m_original(original) {}

    const char* clsid() override;
    // A usable listed client of the same class and server (not for "Local")
    // with one more reference, or a new listed client that is kept.
    IClient* create(const ServerInfo& server) override;
    // As create, but a new client is not kept (the idle sweep may take it)
    // and carries one more reference.
    IClient* createAndMake(const ServerInfo& server);

private:
    IClient* make(const ServerInfo& server, bool keep);

    IClient::IFactory* m_original;
};

// The wrapper of a factory registered under "Client", made on first request
// and kept until exit. Ends the process for a factory that is not an
// IClient::IFactory.
IClientFactoryWrap* clientFactoryWrapper(IFactoryUnknown* factory);

class ClientFactory {
public:
    // A new or reused client of the class (up to its first ".") for server,
    // not kept. Null, with the component error 0x10030002 (no factory) or
    // 0x10030003 (the factory made none) and an error line.
    static IClient* createAndMakeClientObject(const ClassID& clsid, const ServerInfo& server);
    // Gives one reference back through the list; ends the process for null.
    static int releaseClientObject(IClient* client);
};

class CClientInstanceList {
public:
    // Made on first use, with its sweep timer started; destroyed at exit
    // (clients still listed are left alone).
    static CClientInstanceList* instance();

    void add(IClient* client);
    // The first listed client of the class and server that is not broken; no reference taken.
    IClient* findUsable(const ClassID& clsid, const ServerInfo& server);
    // The first listed client of the class and server, through finishGetInstance.
    IClient* findAndGet(const ClassID& clsid, const ServerInfo& server);
    // Drops one reference; at 0 the client leaves the list and is closed and
    // destroyed. The new count.
    int releaseClientInstance(IClient* client);
    // The sweep: idle clients with at most one reference are closed and destroyed.
    void removeIdleClientInstance(unsigned long parameter);
    // Whether the client is listed.
    bool contains(IClient* client);

private:
    CClientInstanceList();
    ~CClientInstanceList();
    static void release();

    Infra::CRecursiveMutex m_lock;
    std::list<IClient*> m_clients;
    Infra::CTimer* m_timer;
};

// Serialises the creates of every client factory.
Infra::CRecursiveMutex& clientFactoryLock();
// The per-thread slot of propagateClientError.
Infra::CThreadLocal& clientErrorSlot();

}  // namespace Component
}  // namespace Vornex
