/*
 * Turns the STUN client's callback into a plain return value: the request runs synchronously,
 * onStunResult copies the answer into a Mapping on the caller's stack, and learnMappedAddress
 * reads it after releasing the client.
 */
#include "IcePunchStun.h"

#include "StunClient/StunClient.h"

#include <cstdio>
#include <cstring>

using namespace Vornex;
using namespace Vornex::DAZEzaruz;

namespace icepunch {

namespace {

struct Mapping {
    bool ok = false;
    Endpoint address;
};

void onStunResult(bool ok, StunResult* result, void* user) {
    Mapping* m = static_cast<Mapping*>(user);
    m->ok = ok && result != nullptr;
    if (m->ok) {
        m->address.ip = result->mappedIp;
        m->address.port = result->mappedPort;
    }
}

}  // namespace

bool learnMappedAddress(int fd, const Endpoint& server, int timeoutMs, Endpoint& mapped) {
    CStunClient* client = new CStunClient();
    Tou::StunConfig cfg;
    cfg.fd = fd;
    std::snprintf(cfg.serverIp, sizeof(cfg.serverIp), "%s", server.ip.c_str());
    cfg.serverPort = server.port;
    cfg.async = 0;   // the synchronous form: the handler runs before this returns
    cfg.timeoutMs = timeoutMs;
    Mapping m;
    cfg.handler = Tou::StunResultHandler::fromFunction(&onStunResult);
    // The handler writes through this pointer, so m must outlive the request; a local is enough
    // only while the request stays synchronous.
    cfg.user = &m;
    bool ran = client->setConfig(cfg) && client->sendBindingRequest();
    client->release();
    // If the handler never runs, m.ok keeps its initial false. On failure mapped is left as the
    // caller had it.
    if (!ran || !m.ok) return false;
    mapped = m.address;
    return true;
}

}  // namespace icepunch
