/*
 * Holds the process-wide list of clients and ends their lives. Lookups walk the list under its
 * lock, while a client that loses its last reference or sits idle is first unlinked under the lock
 * and then closed and destroyed outside it. A timer owned by the list runs the idle sweep, so the
 * list's destructor must stop the timer before its members go.
 */
#include "Component/ClientFactory.h"

#include "Infra3/Assert.h"
#include "Infra3/ExitReleased.h"
#include "Infra3/PrintLog.h"
#include "Infra3/Timer.h"

#include <atomic>
#include <cstdlib>

namespace Vornex {
namespace Component {

namespace {

std::atomic<CClientInstanceList*> g_list{nullptr};

// Must run without the list lock, since close and destroy are the client's own code and may take
// long or call back into the list.
void closeAndDestroy(IClient* client) {
    client->close();
    client->destroy();
}

}  // namespace

CClientInstanceList* CClientInstanceList::instance() {
    static Infra::CMutex creationLock;
    CClientInstanceList* list = g_list.load();
    if (list != nullptr) return list;
    Infra::CMutexGuard guard(creationLock);
    // Checked again under the lock, because another thread may have made the list between the
    // first load and here.
    list = g_list.load();
    if (list == nullptr) {
        list = new CClientInstanceList;
        g_list.store(list);
        if (Infra::atModuleExit(&CClientInstanceList::release) != 0) INFRA_LOG_INFO("atexit failed!\n");
    }
    return list;
}

void CClientInstanceList::release() { delete g_list.exchange(nullptr); }

CClientInstanceList::CClientInstanceList() : m_timer(new Infra::CTimer("ClientCheck")) {
    // The callback may run at once on another thread; the lock and the list are declared before
    // m_timer and so are already built.
    m_timer->start(Infra::TimerCallback::fromMember<&CClientInstanceList::removeIdleClientInstance>(this), 0, 60, 0,
                   60000);
}

CClientInstanceList::~CClientInstanceList() {
    // Waits for a running sweep, which would otherwise go on using the lock and list while they
    // are destroyed.
    m_timer->stopAndWait();
    delete m_timer;
}

void CClientInstanceList::add(IClient* client) {
    if (client == nullptr) return;
    Infra::CRecursiveMutexGuard guard(m_lock);
    m_clients.push_back(client);
}

IClient* CClientInstanceList::findUsable(const ClassID& clsid, const ServerInfo& server) {
    Infra::CRecursiveMutexGuard guard(m_lock);
    for (IClient* client : m_clients)
        if (!clientIsBroken(client) && clientIsSameAs(client, clsid, server)) return client;
    return nullptr;
}

// Unlike findUsable, this does not skip broken clients.
IClient* CClientInstanceList::findAndGet(const ClassID& clsid, const ServerInfo& server) {
    Infra::CRecursiveMutexGuard guard(m_lock);
    for (IClient* client : m_clients)
        if (clientIsSameAs(client, clsid, server)) return static_cast<IClient*>(finishGetInstance(client));
    return nullptr;
}

// Compares addresses without touching the client; null gives false, as add never lists it.
bool CClientInstanceList::contains(IClient* client) {
    Infra::CRecursiveMutexGuard guard(m_lock);
    for (IClient* listed : m_clients)
        if (listed == client) return true;
    return false;
}

int CClientInstanceList::releaseClientInstance(IClient* client) {
    INFRA_ASSERT_TEXT(client != nullptr, "client != NULL");
    int count;
    {
        Infra::CRecursiveMutexGuard guard(m_lock);
        count = decreaseRefCount(client);
        // Unlinked under the same lock as the count drop, so no later lookup can return a client
        // at 0. For a client the sweep already took out, remove does nothing.
        if (count == 0) m_clients.remove(client);
    }
    if (count == 0) closeAndDestroy(client);
    return count;
}

void CClientInstanceList::removeIdleClientInstance(unsigned long /*parameter*/) {
    std::list<IClient*> idle;
    {
        Infra::CRecursiveMutexGuard guard(m_lock);
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            // A client with two or more references is in use by someone and stays, however long it
            // has been inactive.
            if (clientIsIdle(*it) && referenceCount(*it) <= 1) {
                idle.push_back(*it);
                it = m_clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (IClient* client : idle) {
        INFRA_ASSERT_TEXT(client != nullptr, "client != NULL");
        // The count is dropped rather than assumed to be 0: a reference taken since the scan keeps
        // the client alive, though unlisted, and its later release through releaseClientInstance
        // destroys it.
        if (decreaseRefCount(client) == 0) closeAndDestroy(client);
    }
}

}  // namespace Component
}  // namespace Vornex
