// PellixDll's load-time table: the process-wide objects that exist before the
// first export runs, built in one fixed order when the library is loaded.
//
// Each object is still built by its own first-use accessor (a local static or
// a once-guarded accessor with its creation lock), which registers its
// release as it builds it; static users of the core libraries and any use
// before load has finished stay safe. This table only calls the accessors in
// order, from the library's first constructor. The releases run, at unload or
// exit, in the reverse order of registration: after every object built later
// on first use, and this table's entries exactly backwards.
//
// The logger's state comes first, so it outlives every entry and the lines
// their releases log.

#include "LoadTableObserver.h"

#include "Client/LinkThroughSingleThread.h"
#include "Client/P2PIceHistory.h"
#include "Client/P2PPortBlocks.h"
#include "Client/StateNameRegistry.h"
#include "Component/ClientFactory.h"
#include "Component/ComponentBookkeeping.h"
#include "Component/Component.h"
#include "Component/ComponentError.h"
#include "ICEAgent/CICEAgent.h"
#include "Infra3/PrintLog.h"
#include "Infra3/ThreadLocal.h"
#include "Infra3/Time.h"
#include "Infra3/TouLog.h"
#include "LinkThrough/DeviceInfoMgr.h"
#include "LinkThrough/MultiStunClient.h"
#include "Memory/PacketManager.h"
#include "Net/LibraryVersion.h"
#include "Net/NATEventDriver.h"
#include "Net/WinsockStartup.h"
#include "P2PSDK/StaticTable.h"
#include "P2PSDK/UdpClient.h"
#include "PTCP/NoltChannelHandler.h"
#include "PTCP/P2pChannelMng.h"
#include "PTCP/PhonyTcpReactor.h"
#include "PTCP/PhonyTcpTimerThread.h"
#include "Proxy/ProxyThreadPool.h"

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dsoHandle);
extern "C" void* __dso_handle;

#pragma weak pellixLoadTableObserver

namespace {

using namespace Vornex;

struct LoadEntry {
    int order;
    const char* object;
    // Null: nothing to build here (a compile-time constant, or an object
    // built with an earlier entry); its slot stays reserved.
    void (*build)();
};

// The order is the contract: later entries may rely on earlier ones at
// unload, never the reverse.
const LoadEntry kEntries[] = {
    {1, "text 6.6.11: lowest peer version for switching a TCP-relay link to P2P", nullptr},
    {2, "text 6.0.10005: bound of that test above major 5", nullptr},
    {3, "creation lock of the NAT-probing singleton", [] { Tou::CMultiStunClient::creationLock(); }},
    {4, "text p2p of the proxy channel client's reports", nullptr},
    {5, "lock of the signalling field-name tables (constant-initialised)", nullptr},
    {6, "signalling field name to field id map", [] { Tou::prepareStaticTable(); }},
    {7, "creation lock of the device-information manager", [] { Tou::CDeviceInfoMgr::creationLock(); }},
    {8, "creation lock of the link-through thread", [] { Tou::CLinkThroughSingleThread::creationLock(); }},
    {9, "creation lock of the proxy worker thread pool", [] { Tou::CProxyThreadPool::creationLock(); }},
    {10, "channel manager's lock and its table of channels", [] { Tou::CP2pChannelMng::size(); }},
    {11, "channel manager's table of channels (built with entry 10)", nullptr},
    {12, "creation lock of the state-name registry", [] { Tou::CStateNameRegistry::creationLock(); }},
    {13, "text 6.7.0: lowest peer version for the second local-address form", nullptr},
    {14, "link client's per-key flags (ICE history)", [] { Tou::prepareIceHistoryMap(); }},
    {15, "lock of the link client's per-key flags", [] { Tou::prepareIceHistoryLock(); }},
    {16, "next local bind port per device and port", [] { Tou::preparePortBlockMap(); }},
    {17, "lock of the next local bind ports", [] { Tou::preparePortBlockLock(); }},
    {18, "first local bind port of the link client (10000)", [] { Tou::preparePortBlockNextStart(); }},
    {19, "last local bind port of the link client (20000)", [] { Tou::preparePortBlockEnd(); }},
    {20, "creation lock of the UDP-client thread", [] { Tou::CUdpClientSingleThread::creationLock(); }},
    {21, "creation lock of the nolt channel handler manager", [] { Tou::CNoltChannelHandlerManager::creationLock(); }},
    {22, "creation lock of the PTCP reactor thread", [] { Tou::CPhonyTcpReactor::creationLock(); }},
    {23, "creation lock of the PTCP timer thread", [] { Tou::CPhonyTcpTimer::creationLock(); }},
    {24, "touLog callback, empty", [] { Infra::initTouLogCallback(); }},
    {25, "version record DAZEzaruz 5.3.4", [] { DAZEzaruz::libraryVersion(); }},
    {26, "Winsock start-up", [] { DAZEzaruz::ensureWinsockStarted(); }},
    {27, "ICE agent's process-wide lock", [] { DAZEzaruz::CICEAgent::processLock(); }},
    {28, "creation lock of the NAT event driver", [] { DAZEzaruz::CNATEventDriverInstance::creationLock(); }},
    {29, "last-error slot", [] { Infra::getLastError(); }},
    {30, "time base", [] { Infra::initPerformanceQueryCount(); }},
    {31, "minSysTime 2000-01-01", nullptr},
    {32, "maxSysTime 2038-01-01", nullptr},
    {33, "lock of the packet memory-error notification",
     [] { Memory::setMemoryErrorNotify(Memory::MemoryErrorDelegate()); }},
    {34, "component factory registry and its lock", [] { Component::prepareFactoryRegistry(); }},
    {35, "component factory registry's lock (built with entry 34)", nullptr},
    {36, "lock of the component instance counts", [] { Component::prepareComponentCensusLock(); }},
    {37, "component instance counts", [] { Component::prepareComponentCensus(); }},
    {38, "map of created components", [] { Component::prepareComponentMap(); }},
    {39, "lock of the map of created components", [] { Component::prepareComponentMapLock(); }},
    {40, "component error slot", [] { Component::getComponentError(); }},
    {41, "packet allocator hooks", [] { Memory::getPacketHooks(); }},
    {42, "client factory's lock", [] { Component::clientFactoryLock(); }},
    {43, "client-factory error slot", [] { Component::clientErrorSlot(); }},
};

void tell(int event, const LoadEntry& entry) {
    if (pellixLoadTableObserver != nullptr) pellixLoadTableObserver(event, entry.order, entry.object);
}

void releasedMarker(void* entry) { tell(pellixLoadEntryReleased, *static_cast<const LoadEntry*>(entry)); }

// Highest priority: before every other static initialiser of the library.
__attribute__((constructor(101))) void runLoadTable() {
    Infra::prepareLogger();
    for (const LoadEntry& entry : kEntries) {
        if (entry.build == nullptr) continue;
        // Registered before the entry's own release, so it runs just after it.
        __cxa_atexit(&releasedMarker, const_cast<LoadEntry*>(&entry), &__dso_handle);
        entry.build();
        tell(pellixLoadEntryBuilt, entry);
    }
}

}  // namespace
