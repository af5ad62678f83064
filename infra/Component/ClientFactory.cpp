/*
 * Turns registered client factories into ones that share clients. Each factory gets one cached
 * wrapper, whose two create calls meet in make: it looks in the client instance list for a usable
 * match, and otherwise has the original factory build a client, gives it a record and lists it.
 * ClientFactory is the entry by class id, finding the wrapper and reporting failures as component
 * errors.
 */
#include "Component/ClientFactory.h"

#include "Component/ComponentError.h"

#include "Infra3/Assert.h"
#include "Infra3/PrintLog.h"

#include <cstring>
#include <map>

namespace Vornex {
namespace Component {

namespace {

// The match is exact, so "Local.1" counts as remote.
bool isLocal(const char* clsid) { return clsid != nullptr && std::strcmp(clsid, "Local") == 0; }

struct WrapperCache {
    Infra::CMutex lock;
    std::map<IFactoryUnknown*, IClientFactoryWrap*> wrappers;
    // Deletes the wrappers alone; the factories they point to are not owned here.
    ~WrapperCache() {
        for (auto& entry : wrappers) delete entry.second;
    }
};

WrapperCache& wrapperCache() {
    static WrapperCache cache;
    return cache;
}

}  // namespace

Infra::CRecursiveMutex& clientFactoryLock() {
    static Infra::CRecursiveMutex lock;
    return lock;
}

Infra::CThreadLocal& clientErrorSlot() {
    static Infra::CThreadLocal slot;
    return slot;
}

IClientFactoryWrap* clientFactoryWrapper(IFactoryUnknown* factory) {
    if (factory == nullptr) return nullptr;
    WrapperCache& cache = wrapperCache();
    Infra::CMutexGuard guard(cache.lock);
    // The lookup inserts a null entry for a new factory, and the reference lets the assignment
    // below fill it in place.
    IClientFactoryWrap*& wrapper = cache.wrappers[factory];
    if (wrapper == nullptr) {
        IClient::IFactory* original = dynamic_cast<IClient::IFactory*>(factory);
        INFRA_ASSERT_TEXT(original != nullptr, "m_original != NULL");
        wrapper = new IClientFactoryWrap(original);
    }
    return wrapper;
}

const char* IClientFactoryWrap::clsid() { return m_original->clsid(); }

IClient* IClientFactoryWrap::create(const ServerInfo& server) { return make(server, true); }

IClient* IClientFactoryWrap::createAndMake(const ServerInfo& server) { return make(server, false); }

// The factory lock is held from the search to the add, so two threads asking for the same server
// cannot both miss and build a client. It is taken before the list's own lock; keep that order. It
// is recursive, so a factory may create another client on the same thread.
IClient* IClientFactoryWrap::make(const ServerInfo& server, bool keep) {
    Infra::CRecursiveMutexGuard guard(clientFactoryLock());
    CClientInstanceList* list = CClientInstanceList::instance();
    const char* clsid = m_original->clsid();
    const ClassID wanted = {clsid};
    const bool remote = !isLocal(clsid);
    if (remote) {
        IClient* found = list->findUsable(wanted, server);
        if (found != nullptr) {
            // The reference is for the caller. A reused client keeps its own keep setting,
            // whatever was asked for, and the thread's client error is not updated.
            found->addRef();
            return found;
        }
    }
    IClient* client = m_original->create(server);
    if (client == nullptr) return nullptr;
    clientCreateInternal(client, clsid, server, keep);
    if (keep) {
        // Marked as used from the start, so clientGetAndMarkUsing releases nothing for a kept
        // client.
        client->m_internal->inUse.store(1);
    } else {
        finishCreate(client);
        // This extra reference is the one the first clientGetAndMarkUsing gives back.
        safeAddRef(client);
    }
    if (remote) {
        // The original factory may itself have listed a match while creating. That is just logged;
        // the new client is still added and returned.
        IClient* other = list->findUsable(wanted, server);
        if (other != nullptr) {
            INFRA_LOG_ERROR("this:%p remote client instance:%p has been in CClientInstanceList already.\n",
                            static_cast<void*>(this), static_cast<void*>(other));
        }
    }
    list->add(client);
    propagateClientError(client);
    return client;
}

IClient* ClientFactory::createAndMakeClientObject(const ClassID& clsid, const ServerInfo& server) {
    const std::string base = baseClassId(clsid.clsid);
    IFactoryUnknown* found =
        CComponentHelper::getComponentFactory("Client", ClassID{base.c_str()}, defaultServerInfo, nullptr);
    // The cast gives null both for a missing factory and for one that is not a wrapper, so one
    // branch handles both.
    IClientFactoryWrap* wrapper = dynamic_cast<IClientFactoryWrap*>(found);
    if (wrapper == nullptr) {
        INFRA_LOG_ERROR("get factory failed, clsid: %s\n", base.c_str());
        setComponentError(componentClientNotFound);
        return nullptr;
    }
    IClient* client = wrapper->createAndMake(server);
    if (client == nullptr) {
        INFRA_LOG_ERROR("create client failed, clsid: %s\n", base.c_str());
        setComponentError(componentClientNotExist);
    }
    return client;
}

int ClientFactory::releaseClientObject(IClient* client) {
    INFRA_ASSERT_TEXT(client != nullptr, "client != NULL");
    return CClientInstanceList::instance()->releaseClientInstance(client);
}

}  // namespace Component
}  // namespace Vornex
