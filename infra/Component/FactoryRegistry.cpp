#include "Component/Component.h"

#include "Component/ComponentError.h"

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
    return &byClass->second;
}

// The class id up to its first '.'.
std::string baseClassId(const char* clsid) {
    const char* dot = std::strchr(clsid, '.');
    return dot == nullptr ? std::string(clsid) : std::string(clsid, dot);
}

// The remote path: the component would be reached through a logged-in client
// of the server. No client factory exists in this library, so once the ids
// are known the client cannot be made.
IFactoryUnknown* remoteFactory(const char* iid, const ClassID& clsid) {
    FactoryRegistry& reg = registry();
    {
        Infra::CRecursiveMutexGuard guard(reg.lock);
        if (findEntry(reg, iid, clsid.clsid) == nullptr) return nullptr;
    }
    INFRA_LOG_ERROR("get factory failed, clsid: %s\n", baseClassId(clsid.clsid).c_str());
    setComponentError(componentClientNotFound);
    INFRA_LOG_ERROR("iid:%s, clsid:%s could not been got because clientInstance could not be created.\n", iid,
                    clsid.clsid);
    return nullptr;
}

} // namespace

bool registerFactory(IFactoryUnknown* factory, const char* iid) {
    const char* clsid = factory == nullptr ? nullptr : factory->clsid();
    if (iid == nullptr || clsid == nullptr) {
        INFRA_LOG_ERROR("registerFactory(): factory:%p iid:%s clsid:%s refused\n", static_cast<void*>(factory),
                        iid == nullptr ? "(null)" : iid, clsid == nullptr ? "(null)" : clsid);
        return false;
    }
    registerComponentErrors();
    FactoryRegistry& reg = registry();
    Infra::CRecursiveMutexGuard guard(reg.lock);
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
    if (byClass != byInterface->second.end() && byClass->second == factory) byClass->second = nullptr;
    return true;
}

IFactoryUnknown* CComponentHelper::getComponentFactory(const char* iid, const ClassID& clsid,
                                                       const ServerInfo& server, IClient** client) {
    if (client != nullptr) *client = nullptr;
    const bool clientRequest = iid != nullptr && std::strcmp(iid, "Client") == 0;
    if (!clientRequest && &server != &defaultServerInfo) return remoteFactory(iid, clsid);

    FactoryRegistry& reg = registry();
    Infra::CRecursiveMutexGuard guard(reg.lock);
    IFactoryUnknown** entry = findEntry(reg, iid, clsid.clsid);
    return entry == nullptr ? nullptr : *entry;
}

} // namespace Component
} // namespace Vornex
