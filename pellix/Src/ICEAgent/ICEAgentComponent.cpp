// The ICE agent as a component: the interface's default operations, the
// factory and its registration.
#include "ICEAgent/CICEAgent.h"

#include "Component/ComponentError.h"

namespace Vornex {
namespace DAZEzaruz {

namespace {
bool notImplemented() {
    Component::setComponentError(Component::componentNotImplemented);
    return false;
}
const char* const kInterfaceId = "ICEAgent";
}  // namespace

bool IICEAgent::setConfig(const ICEConfig&) { return notImplemented(); }
bool IICEAgent::setConnInfoHandler(const ConnInfoHandler&, void*) { return notImplemented(); }
bool IICEAgent::startConnectCheck() { return notImplemented(); }
bool IICEAgent::enableByteInversion() { return notImplemented(); }
bool IICEAgent::isTooManyFds() { return notImplemented(); }

CICEAgent::CFactory::CFactory() { Component::registerFactory(this, kInterfaceId); }
CICEAgent::CFactory::~CFactory() { Component::unregisterFactory(this, kInterfaceId); }
const char* CICEAgent::CFactory::clsid() { return Component::localClassID.clsid; }
Component::IUnknown* CICEAgent::CFactory::create() { return new CICEAgent(); }

void ensureICEAgentFactory() {
    // Built on first need; its destruction at exit unregisters it.
    static CICEAgent::CFactory factory;
    (void)factory;
}

IICEAgent* createICEAgent() {
    return Component::createComponent<IICEAgent>(kInterfaceId);
}

}  // namespace DAZEzaruz
}  // namespace Vornex
