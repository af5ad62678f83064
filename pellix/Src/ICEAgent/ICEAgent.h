// The ICE agent component: punches a UDP path through NAT to a peer whose
// candidates and NAT values the link layer learnt through signalling, and
// reports the first path on which the handshake completes as a ConnInfo.
//
// Calling order: create, setConfig, setConnInfoHandler, optionally
// enableByteInversion, startConnectCheck; then wait for the handler, which
// runs once on the agent's own event-driver thread; release. An agent runs once.
#pragma once

#include "Component/Component.h"
#include "ICEAgent/ICETypes.h"
#include "Utils/Delegate.h"

namespace Vornex {
namespace DAZEzaruz {

// The handler: (ok, the path when ok, the user pointer).
typedef Utils::TDelegate<void(bool, ConnInfo*, void*)> ConnInfoHandler;

class IICEAgent : public Component::IUnknown {
public:
    // Operations a class does not implement set the component error
    // 0x10030010 and return false.
    virtual bool setConfig(const ICEConfig& cfg);
    virtual bool setConnInfoHandler(const ConnInfoHandler& handler, void* user);
    virtual bool startConnectCheck();
    virtual bool enableByteInversion();
    virtual bool isTooManyFds();

    // Fills buf with len random bytes (each 0..254); len must be at least 8.
    static bool generateID(char* buf, unsigned len);

    // The factory type of the interface.
    typedef Component::TComponentFactory<IICEAgent> IFactory;
};

// Registers the "ICEAgent" factory (class id "Local") once per process; it is
// unregistered at exit. Call before the first lookup.
void ensureICEAgentFactory();

// A new agent made through the component registry; null when no factory is
// registered. Give it back with release().
IICEAgent* createICEAgent();

}  // namespace DAZEzaruz
}  // namespace Vornex
