// The ICE agent: opens the extra sockets its NAT-value pair asks for, runs one
// punch session per candidate on its own NAT event driver, reads the punch
// messages of all its sockets, and reports the first connected session.
#pragma once

#include "ICEAgent/ICEAgent.h"
#include "ICEAgent/ICECandidatePlan.h"
#include "Infra3/Mutex.h"
#include "Memory/SharedPtr.h"

#include <cstdint>
#include <list>
#include <map>
#include <string>

namespace Vornex {
namespace DAZEzaruz {

class Address;
class CICESession;
class CNATEventDriver;
class CSCLink;
class CStunMSG;
class Socket;

class CICEAgent : public IICEAgent {
public:
    enum State { kCreated = 0, kChecking = 1, kConnected = 6, kFinished = 8, kAllEnded = 9 };
    enum { kMaxFdNum = 1256, kFdReserve = 256 };

    CICEAgent();
    // The lock of the process-wide count of extra sockets; built by the
    // library's load table.
    static Infra::CMutex& processLock();
    ~CICEAgent() override;

    void destroy() override;
    bool getVersion(Infra::VersionInfo& info) override;

    bool setConfig(const ICEConfig& cfg) override;
    bool setConnInfoHandler(const ConnInfoHandler& handler, void* user) override;
    bool startConnectCheck() override;
    bool enableByteInversion() override;
    bool isTooManyFds() override { return m_tooManyFds; }

    // The driver tick; false detaches it. The driver's own time is not used:
    // the checks' budgets run on the link clock, as every link kind's do.
    bool onTick(uint64_t driverNowMs);
    bool heartbeat(uint64_t now);

    // The extra sockets of all live agents (process-wide).
    static int globalFdCount();

    // Registered under interface id "ICEAgent", class id "Local".
    class CFactory : public IICEAgent::IFactory {
    public:
        CFactory();
        ~CFactory() override;
        const char* clsid() override;
        Component::IUnknown* create() override;
    };

private:
    bool reserveFds(unsigned count);
    void openExtraSockets(unsigned count, bool spaced);
    void makeSessions(const ICECandidateList& list);
    void addSession(const char* ip, int port, int socketIndex, int startIndex, unsigned timeoutMs,
                    unsigned staggerMs);
    void checkRound(uint64_t now);
    void recvMessage();
    void dispatchMessage(int socketIndex, const CStunMSG& msg, const Address& sender);
    bool isOwnSocket0Address(const char* ip, int port);
    int state();
    void setState(int state);

    std::map<int, Memory::SharedPtr<Socket>> m_sockets;
    ConnInfoHandler m_handler;
    void* m_user;
    ICEConfig m_config;
    ConnInfo m_result;
    int m_state;
    std::map<int, Memory::SharedPtr<CICESession>> m_sessions;
    Infra::CMutex m_lock;   // the state and the configuration step
    std::map<int, Memory::SharedPtr<CSCLink>> m_links;
    std::list<std::string> m_peerIps;
    int m_sessionCount;
    Memory::SharedPtr<CNATEventDriver> m_driver;
    bool m_invert;
    int m_mode;
    bool m_configured;
    bool m_tooManyFds;
    int m_ownFdCount;
    ICETuning m_tuning;     // read once, at construction
};

}  // namespace DAZEzaruz
}  // namespace Vornex
