/*
 * Turns numeric states into fixed log texts, using tables filled once in a lazily created
 * singleton on the heap. A caller fetches the singleton through instance(), which may be null, and
 * a getter then passes its own table to the shared lookup(). Nothing writes the tables after
 * construction, so lookups need no lock; the creation lock serves only the first build. At module
 * exit the object is deleted and a flag keeps it from being built again.
 */
#include "Client/StateNameRegistry.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Infra3/ExitReleased.h"
#include "Infra3/Mutex.h"

namespace Vornex {
namespace Tou {

namespace {

// Stored with release order and read with acquire order, so a thread that sees the pointer also
// sees the filled tables.
std::atomic<CStateNameRegistry*> g_registry{nullptr};
// Tells the two meanings of a null pointer apart: not built yet, or already released.
std::atomic<bool> g_released{false};

// At exit or library unload, after everything built later.
void releaseRegistry() {
    // Set before the pointer is cleared, so a thread that finds the null left by the next line
    // also finds the flag and does not build a second registry.
    g_released.store(true);
    // A pointer obtained earlier from instance() is dead from here on, so callers should fetch it
    // for each use and not keep it.
    delete g_registry.exchange(nullptr);
}

}  // namespace

// A function-local static is built on the first call, and the language makes that thread-safe, so
// the lock is ready however early it is needed.
Infra::CMutex& CStateNameRegistry::creationLock() {
    static Infra::CMutex lock;
    return lock;
}

CStateNameRegistry* CStateNameRegistry::instance() {
    CStateNameRegistry* registry = g_registry.load(std::memory_order_acquire);
    // The usual path ends here without a lock. After release it returns null the same way.
    if (registry != nullptr || g_released.load()) return registry;
    Infra::CMutexGuard guard(creationLock());
    // Read again because another thread may have built the registry while this one waited. Relaxed
    // order is enough, since the mutex already orders the two threads.
    registry = g_registry.load(std::memory_order_relaxed);
    if (registry == nullptr && !g_released.load()) {
        registry = new CStateNameRegistry();
        g_registry.store(registry, std::memory_order_release);
        // Reached only by the thread that built the registry, so the release is registered once.
        Infra::atModuleExit(releaseRegistry);
    }
    return registry;
}

// The keys are the numbers the state machines use, and each table has its own meaning for them: 3
// is "direct channel Stun Success" in one and "Session Conn Fail" in another. Some tables have
// gaps, such as 5 for sessions and 16 to 18 for relay channels; a lookup of those returns false.
CStateNameRegistry::CStateNameRegistry()
    : m_proxy{{0, "Proxy Unauthorized"}, {1, "Proxy Forbidden"}, {2, "Proxy Offline"}, {3, "Proxy Online"}},
      m_p2pChannel{{0, "p2p channel Init"}, {1, "p2p channel Active"}, {2, "p2p channel NonExist"}},
      m_directChannel{{0, "direct channel Init"},
                      {1, "direct channel Wait Stun"},
                      {2, "direct channel Stun Start"},
                      {3, "direct channel Stun Success"},
                      {4, "direct channel Stun Fail"},
                      {5, "direct channel Wait Ice"},
                      {6, "direct channel Ice Start"},
                      {7, "direct channel Ice Success"},
                      {8, "direct channel Ice Thread Fail"},
                      {9, "direct channel Ice Fail"},
                      {10, "direct channel Dev Pwd Auth Fail"},
                      {11, "direct channel Dev Pwd Salt Invalid"},
                      {12, "direct channel Dev Ip Invalid"},
                      {13, "direct channel Server Auth Fail"},
                      {14, "direct channel Limited Device"},
                      {15, "direct channel Device Office"},
                      {16, "direct channel Exception"},
                      {17, "direct channel Finish"}},
      m_proxyChannel{{0, "proxy channel Init"}, {1, "proxy channel Disconnect"}, {2, "proxy channel Conn Success"}},
      m_p2pClient{{0, "p2p client Init"},         {1, "p2p client Config"},    {2, "p2p client OffLine"},
                  {3, "p2p client Login"},        {4, "p2p client Unauthorized"}, {5, "p2p client Forbidden"},
                  {6, "p2p client Online"}},
      m_session{{0, "Session Init"},
                {1, "Session Conn"},
                {2, "Session Conn RepeatId"},
                {3, "Session Conn Fail"},
                {4, "Session Conn Timeout"},
                {6, "Session Conn Success"},
                {7, "Session DisConnect"},
                {8, "Session Delay DisConnect"}},
      m_relayChannel{{0, "relay channel Init"},
                     {1, "relay channel GetRelayStart"},
                     {2, "relay channel GetRelaySuccess"},
                     {3, "relay channel GetRelayFail"},
                     {4, "relay channel GetRelayTimeout"},
                     {5, "relay channel AgentStart"},
                     {6, "relay channel AgentSuccess"},
                     {7, "relay channel AgentFail"},
                     {8, "relay channel AgentTimeout"},
                     {9, "relay channel StunStart"},
                     {10, "relay channel StunSuccess"},
                     {11, "relay channel StunFail"},
                     {12, "relay channel BindTokenStart"},
                     {13, "relay channel BindTokenSuccess"},
                     {14, "relay channel BindTokenFail"},
                     {15, "relay channel BindTokenTimeout"},
                     {19, "relay channel StartTokenTimeout"},
                     {20, "relay channel IceWaitConfig"},
                     {21, "relay channel IceStart"},
                     {22, "relay channel IceSucess"},
                     {23, "relay channel IceThread Fail"},
                     {24, "relay channel IceFail"}},
      m_localChannel{{0, "local channel Init"},    {1, "local channel Wait"},    {2, "local channel Success"},
                     {3, "local channel Fail"},    {4, "local channel Timeout"}, {5, "local channel DevPwdAuthFail"}},
      m_ptcpChannel{{0, "ptcp channel Init"},
                    {1, "ptcp channel Conn Start"},
                    {2, "ptcp channel Conn Fail"},
                    {3, "ptcp channel Conn Success"},
                    {4, "ptcp channel Disconnect"}},
      m_tcpLink{{0, "tcp link Init"},
                {1, "tcp link GetAgentStart"},
                {2, "tcp link GetAgentSuccess"},
                {3, "tcp link ConnectStart"},
                {4, "tcp link ConnectSuccess"},
                {5, "tcp link AgentBindStart"},
                {6, "tcp link AgentBindSuccess"},
                {7, "tcp link CalcDevPwdFail"},
                {8, "tcp link WaitAgentTimeout"},
                {9, "tcp link Unauthorized"},
                {10, "tcp link Forbidden"},
                {11, "tcp link DeviceOffline"},
                {12, "tcp link InternalErr"},
                {13, "tcp link ConnAgentTimeout"},
                {14, "tcp link WaitBindTimeout"},
                {15, "tcp link Disconnect"}} {}

// Also returns true when the name was cut. With size 8, "Session Init" leaves the eight characters
// "Session " and no terminator; with size 32 the 12 characters are followed by 20 zeros. A caller
// that wants a terminated string should therefore pass one less than the length of its zeroed
// buffer.
bool CStateNameRegistry::lookup(const NameTable& table, int state, char* buffer, unsigned size) {
    auto found = table.find(state);
    // A null buffer is answered like an unknown state, before anything is written.
    if (found == table.end() || buffer == nullptr) return false;
    strncpy(buffer, found->second.c_str(), size);
    return true;
}

bool CStateNameRegistry::getDirectChannelStateName(int state, char* buffer, unsigned size) const {
    return lookup(m_directChannel, state, buffer, size);
}

// State 5 has no entry, so it returns false although 4 and 6 are known.
bool CStateNameRegistry::getSessionStateName(int state, char* buffer, unsigned size) const {
    return lookup(m_session, state, buffer, size);
}

bool CStateNameRegistry::getRelayStateName(int state, char* buffer, unsigned size) const {
    return lookup(m_relayChannel, state, buffer, size);
}

bool CStateNameRegistry::getLocalStateName(int state, char* buffer, unsigned size) const {
    return lookup(m_localChannel, state, buffer, size);
}

bool CStateNameRegistry::getPtcpChannelStateName(int state, char* buffer, unsigned size) const {
    return lookup(m_ptcpChannel, state, buffer, size);
}

// Knows 0 to 15 without gaps; a negative or larger state returns false.
bool CStateNameRegistry::getTcpLinkStateName(int state, char* buffer, unsigned size) const {
    return lookup(m_tcpLink, state, buffer, size);
}

}  // namespace Tou
}  // namespace Vornex
