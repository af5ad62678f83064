/*
 * Maps an interface id and a class id to a factory, and resolves a caller's request to one. A
 * local request is a single lookup under the registry lock. A request with a server first needs a
 * logged-in client, reused or newly made, and only then looks up the factory, so a failure at
 * either stage returns null and gives the client back. The registry stores plain factory pointers
 * and never deletes them, so a factory must stay alive while it is registered.
 */
#include "Component/Component.h"

#include "Component/ComponentError.h"
#include "Component/Client.h"
#include "Component/ClientFactory.h"

#include "Infra3/Mutex.h"
#include "Infra3/PrintLog.h"

#include <cstring>
#include <map>
#include <string>

namespace Vornex {
namespace Component {

const ClassID localClassID = {"Local"};
const ServerInfo defaultServerInfo = {};

namespace {

// Interface id -> class id -> factory. An unregistered factory leaves a
// null entry behind.
struct FactoryRegistry {
    Infra::CRecursiveMutex lock;
    std::map<std::string, std::map<std::string, IFactoryUnknown*>> factories;
};

FactoryRegistry& registry() {
    static FactoryRegistry instance;
    return instance;
}

// Finds the entry of (iid, clsid) under the registry lock. Null, with the
// component error set, when either id is unknown.
IFactoryUnknown** findEntry(FactoryRegistry& reg, const char* iid, const char* clsid) {
    // A null id is sent to the not-found path here, because find would build a std::string from
    // the null pointer.
    auto byInterface = iid == nullptr ? reg.factories.end() : reg.factories.find(iid);
    if (byInterface == reg.factories.end()) {
        setComponentError(componentInterfaceNotFound);
        return nullptr;
    }
    auto byClass = clsid == nullptr ? byInterface->second.end() : byInterface->second.find(clsid);
    if (byClass == byInterface->second.end()) {
        setComponentError(componentClassNotFound);
        return nullptr;
    }
    // Points into the map, so the caller must read it while still holding the lock. The factory
    // behind it may be null after unregisterFactory; the pair still counts as known.
    return &byClass->second;
}

void logDebug(const char* fmt, const char* iid, const char* clsid) {
    // fmt must take exactly two strings, the interface id first and the class id second.
    if (Infra::getLogLevel() >= Infra::logLevelDebug)
        Infra::logPrint(Infra::logLevelDebug, "Unknown", "Unknown", "", 0, "", fmt, iid, clsid);
}

// True when iid and clsid are registered (else the component error is set).
bool knownIds(const char* iid, const char* clsid) {
    FactoryRegistry& reg = registry();
    Infra::CRecursiveMutexGuard guard(reg.lock);
    return findEntry(reg, iid, clsid) != nullptr;
}

// The remote path: a logged-in client of the class for the server, reused
// from the client list or made by the client factory. Null, with a log line,
// when there is none.
IClient* remoteClient(const char* iid, const ClassID& clsid, const ServerInfo& server) {
    const char* iidText = iid != nullptr ? iid : "";
    const char* clsidText = clsid.clsid != nullptr ? clsid.clsid : "";
    IClient* client = CClientInstanceList::instance()->findAndGet(clsid, server);
    if (client != nullptr) {
        const int32_t state = client->m_internal->state.load();
        const char* failure = nullptr;
        // A reused client may not be ready: in these two states it has to log in before it can be
        // handed out.
        if (state == clientStateCreated || state == clientStateBroken) {
            if (!clientLogin(client)) failure = "iid:%s, clsid:%s could not been got because login failed.\n";
        } else if (state == clientStateLogined) {
            // Even a client marked as logged in is checked again; it logs in anew only when
            // clientUpdateBroken returns true. On failure the client obtained from the list is
            // given back below.
            if (clientUpdateBroken(client) && !clientLogin(client))
                failure = "iid:%s, clsid:%s could not been got because re-login failed.\n";
        } else {
            INFRA_LOG_ERROR("iid:%s, clsid:%s client state is unknown!\n", iidText, clsidText);
            safeRelease(client);
            return nullptr;
        }
        if (failure != nullptr) {
            safeRelease(client);
            logDebug(failure, iidText, clsidText);
            return nullptr;
        }
        return client;
    }

    // Checked before a client is made, so an unknown id fails without a login to the server. The
    // reuse path above skips this check and leaves it to the lookup in getComponentFactory.
    if (!knownIds(iid, clsid.clsid)) return nullptr;
    client = ClientFactory::createAndMakeClientObject(clsid, server);
    if (client == nullptr) {
        INFRA_LOG_ERROR("iid:%s, clsid:%s could not been got because clientInstance could not be created.\n",
                        iidText, clsidText);
        return nullptr;
    }
    if (!clientLogin(client)) {
        safeRelease(client);
        INFRA_LOG_WARN("iid:%s, clsid:%s could not been generated because login failed.\n", iidText, clsidText);
        return nullptr;
    }
    return client;
}

} // namespace

void prepareFactoryRegistry() { registry(); }

bool registerFactory(IFactoryUnknown* factory, const char* iid) {
    const char* clsid = factory == nullptr ? nullptr : factory->clsid();
    if (iid == nullptr || clsid == nullptr) {
        INFRA_LOG_ERROR("registerFactory(): factory:%p iid:%s clsid:%s refused\n", static_cast<void*>(factory),
                        iid == nullptr ? "(null)" : iid, clsid == nullptr ? "(null)" : clsid);
        return false;
    }
    // Runs ahead of the insertion, so once a factory is registered the codes set by failed lookups
    // have their texts.
    registerComponentErrors();
    FactoryRegistry& reg = registry();
    Infra::CRecursiveMutexGuard guard(reg.lock);
    // Creates a null entry for a new pair. A null entry, new or left by unregisterFactory, is
    // filled silently, as is one that already holds this factory; only a different factory brings
    // the warning.
    IFactoryUnknown*& entry = reg.factories[iid][clsid];
    if (entry != nullptr && entry != factory) {
        INFRA_LOG_WARN("registerFactory(): iid:%s clsid:%s factory:%p replaces factory:%p\n", iid, clsid,
                       static_cast<void*>(factory), static_cast<void*>(entry));
    }
    entry = factory;
    return true;
}

bool unregisterFactory(IFactoryUnknown* factory, const char* iid) {
    const char* clsid = factory == nullptr ? nullptr : factory->clsid();
    if (iid == nullptr || clsid == nullptr) return false;
    FactoryRegistry& reg = registry();
    Infra::CRecursiveMutexGuard guard(reg.lock);
    auto byInterface = reg.factories.find(iid);
    if (byInterface == reg.factories.end()) return true;
    auto byClass = byInterface->second.find(clsid);
    // If B has replaced A under the same pair, unregistering A leaves B in place and still returns
    // true, as it does for a pair that was never registered.
    if (byClass != byInterface->second.end() && byClass->second == factory) byClass->second = nullptr;
    return true;
}

IFactoryUnknown* CComponentHelper::getComponentFactory(const char* iid, const ClassID& clsid,
                                                       const ServerInfo& server, IClient** client) {
    // Cleared first, so the caller sees null on each path that returns early.
    if (client != nullptr) *client = nullptr;
    const bool clientRequest = iid != nullptr && std::strcmp(iid, "Client") == 0;
    IClient* remote = nullptr;
    // Compares addresses, not contents: a caller's own ServerInfo with every field zero still
    // takes the remote path. For the interface id "Client" the server is ignored.
    if (!clientRequest && &server != &defaultServerInfo) {
        remote = remoteClient(iid, clsid, server);
        if (remote == nullptr) return nullptr;
    }

    IFactoryUnknown* factory = nullptr;
    {
        FactoryRegistry& reg = registry();
        Infra::CRecursiveMutexGuard guard(reg.lock);
        IFactoryUnknown** entry = findEntry(reg, iid, clsid.clsid);
        if (entry == nullptr) {
            // The lookup's error is saved and stored again because releasing the client may run
            // code that changes this thread's slot. The registry lock is still held during that
            // release; being recursive, it lets the same thread enter the registry again.
            const int error = getComponentError();
            safeRelease(remote);
            setComponentError(error);
            return nullptr;
        }
        factory = *entry;
    }
    // From here on the registry lock is free, so the client calls do not hold up other lookups.
    if (remote != nullptr) propagateClientError(remote);
    if (client != nullptr) *client = remote;
    if (clientRequest) return clientFactoryWrapper(factory);
    clientGetAndMarkUsing(remote);
    return factory;
}

} // namespace Component
} // namespace Vornex
