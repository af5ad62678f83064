#pragma once
// The STUN client: learns the public (mapped) address of a UDP socket that the
// link layer owns, by Binding Requests to one configured server, and reports
// the outcome once through the configured handler.
#include <cstdint>
#include <functional>

#include "Component/Component.h"
#include "Component/ComponentError.h"
#include "Infra3/Mutex.h"
#include "Memory/SharedPtr.h"
#include "Net/Address.h"
#include "Net/Socket.h"
#include "Net/NATEventDriver.h"
#include "P2PSDK/StunConfig.h"
#include "StunClient/SCLink.h"
#include "StunClient/StunResult.h"

namespace Vornex {
namespace DAZEzaruz {

// The component interface the link layer drives. Operations a class does not
// implement set the component error 0x10030010 and return false.
class IStunClient : public Component::IUnknown {
public:
    virtual bool setConfig(const Tou::StunConfig& config);
    virtual bool sendBindingRequest();
};

class CStunClient : public IStunClient {
public:
    enum State { stateIdle = 0, stateConfigured, stateBinding, stateSendFailed, stateTimedOut, stateMapped };

    // Registered under interface id "StunClient", class id "Local".
    class CFactory : public Component::TComponentFactory<IStunClient> {
    public:
        CFactory();
        ~CFactory() override;
        const char* clsid() override;
        Component::IUnknown* create() override;
    };

    CStunClient();
    ~CStunClient() override;

    void destroy() override;
    bool getVersion(Infra::VersionInfo& info) override;
    bool setConfig(const Tou::StunConfig& config) override;
    bool sendBindingRequest() override;

    // The tick, driven every 10 ms: true while the binding runs.
    bool heartbeat(uint64_t nowMs);

    // Where a synchronous binding reads the time (monotonic milliseconds by
    // default); an asynchronous one takes the event driver's time.
    void setClock(std::function<uint64_t()> clock);

private:
    int getState();
    void setState(int state);
    bool sendBindingRequestAsyn();
    bool sendBindingRequestSync();
    void sendMessage();
    void recvMessage();
    void report(bool ok);
    void rememberTransaction(const CStunMSG& request);
    bool isOwnTransaction(const CStunMSG& response) const;

    // Transaction ids of the requests of the running binding that a response
    // may answer: each retry has its own id, and a slow server may answer an
    // earlier one.
    static const int kRememberedRequests = 16;

    Memory::SharedPtr<Socket> m_socket;
    Tou::StunConfig m_config;
    StunResult m_result;
    Address m_server;
    Memory::SharedPtr<CSCLink> m_link;
    Infra::CMutex m_lock;
    int m_state;
    uint64_t m_lastSend;
    uint64_t m_start;
    Memory::SharedPtr<CNATEventDriver> m_driver;
    std::function<uint64_t()> m_clock;
    unsigned char m_requestIds[kRememberedRequests][kStunTransactionIdSize];
    int m_requestCount;
};

// Builds and registers the process's STUN client factory once; the link layer
// calls it before its first lookup.
void ensureStunClientFactory();

}  // namespace DAZEzaruz
}  // namespace Vornex
