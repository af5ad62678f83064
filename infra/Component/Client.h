// The remote path's client: IClient, a component logged in to a remote
// server, its client record and the helpers that drive it. Clients are made
// by factories registered under the interface id "Client" and kept in the
// client instance list (Component/ClientFactory.h).
#pragma once

#include "Component/Component.h"

#include "Infra3/SignalTemplate.h"
#include "Infra3/Time.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Vornex {
namespace Component {

enum ClientState { clientStateCreated = 0, clientStateLogined = 1, clientStateBroken = 2 };

// A client is idle after this long without activity (state 0, not kept).
constexpr uint64_t kClientIdleMs = 300000;

// What clientCreateInternal records about a client.
struct ClientRecord {
    std::string clsid;
    // The ServerInfo fields: texts copied (null as empty), the flag byte
    // split into its bit 0 and its bits 2 to 7.
    std::string text1, text3, text4, text5, text9, text10, text11, text12, text14, text20, text21, text22, text23;
    uint32_t number2 = 0, number13 = 0, number18 = 0, number19 = 0;
    uint8_t byte6 = 0, byte7 = 0, byte15 = 0, byte24 = 0;
    uint16_t short8 = 0, short17 = 0;
    bool flagBit0 = false;
    uint8_t flagHighBits = 0;

    std::atomic<int32_t> state{clientStateCreated};
    Infra::CTime loginTime;
    std::atomic<uint64_t> lastActivity{0};  // milliseconds of the timer clock
    uint8_t keep = 0;
    std::atomic<int32_t> inUse{0};
    Infra::TSignal1<int> signal{8};  // nothing attaches to it
    int errorCode = -1;
};

class IClient : public IUnknown {
public:
    IClient() : m_internal(nullptr) {}
    ~IClient() override { delete m_internal; }

    // True when the connection to the server broke (called with null).
    virtual bool isBroken(void* detail) = 0;
    // True on success (called with null and 0).
    virtual bool login(const void* data, int length) = 0;
    // Called before destroy when the last reference goes.
    virtual void close() = 0;
    // Reads the last error code into code; code keeps its value when none.
    virtual void getLastError(int& code) = 0;

    // Makes clients of one class for a server.
    class IFactory : public IFactoryUnknown {
    public:
        virtual IClient* create(const ServerInfo& server) = 0;
    };

    ClientRecord* m_internal;  // made by clientCreateInternal
};

// Gives client its record (it must have none yet): the class id, a copy of
// the server, state 0, last activity now, keep as given, error code -1.
void clientCreateInternal(IClient* client, const char* clsid, const ServerInfo& server, bool keep);

// Each of these ends the process for a null client or one without a record.
bool clientIsCreated(IClient* client);
bool clientIsLogined(IClient* client);
bool clientIsBroken(IClient* client);
// Logs in; on success records the login time and sets state 1. The result
// of the login.
bool clientLogin(IClient* client);
// Asks whether the connection broke and sets state 2 when it did.
bool clientUpdateBroken(IClient* client);
// The class ids up to their first "." are the same name and every compared
// server field equals the client's copy.
bool clientIsSameAs(IClient* client, const ClassID& clsid, const ServerInfo& server);
// Marks the client in use; the first mark gives back one reference. Nothing for null.
void clientGetAndMarkUsing(IClient* client);
// State 0, not kept, and more than kClientIdleMs since the last activity.
bool clientIsIdle(IClient* client);

// Stores the client's last error in the calling thread's client error slot.
void propagateClientError(IClient* client);
// The calling thread's client error (0 until something is stored).
int getClientError();

// The class id text up to its first "." (all of it when it has none).
std::string baseClassId(const char* clsid);

}  // namespace Component
}  // namespace Vornex
