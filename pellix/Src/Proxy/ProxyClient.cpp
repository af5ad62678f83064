/*
 * Passes a login's calls on to the implementation object that it creates in its constructor and
 * deletes in its destructor, so that object lives exactly as long as the facade. Null texts and a
 * null callback are replaced once, at construction; the later calls hand their pointers on as
 * received. Results come back unchanged, and no locking or state is added on this level.
 */
#include "Proxy/ProxyClient.h"

#include "Net/LibraryVersion.h"
#include "P2PSDK/SigLog.h"
#include "Proxy/ProxyClientImpl.h"

namespace Vornex {
namespace Tou {
namespace {

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

void logVersions() {
  SIG_LOG(4, "VeVOride version information: major[%u]minor[%u]revision[%u]type[%s] built in %s\r\n",
          6u, 7u, 15u, "Beta", __DATE__);
  const Infra::VersionInfo& v = DAZEzaruz::libraryVersion();
  SIG_LOG(4,
          "DAZEzaruz version information: major[%d]minor[%d]revision[%d]svnversion[%d] built in "
          "[%04d-%02d-%02d %02d:%02d:%02d]\r\n",
          v.majorVersion, v.minorVersion, v.revision, v.sourceRevision, v.buildDate.year,
          v.buildDate.month, v.buildDate.day, v.buildDate.hour, v.buildDate.minute,
          v.buildDate.second);
}

}  // namespace

// The callback is dereferenced only when given; otherwise a default-constructed one takes its
// place, so the implementation always receives an object. The versions are logged only after the
// implementation has been built.
CProxyClient::CProxyClient(const char* svrIp, int svrPort, const char* svrPassword,
                           const ProxyEventCallback* eventCallback, const char* clientName,
                           const char* username, const char* uuid, int protoType)
    : impl_(new CProxyClientImpl(orEmpty(svrIp), svrPort, orEmpty(svrPassword),
                                 eventCallback != nullptr ? *eventCallback : ProxyEventCallback(),
                                 orEmpty(clientName), orEmpty(username), orEmpty(uuid),
                                 protoType)) {
  logVersions();
}

CProxyClient::~CProxyClient() {
  delete impl_;
  impl_ = nullptr;
}

// Ports added here lead to the device's own loopback address. localPort goes through as a pointer,
// so the implementation can both read the requested port and write one back.
bool CProxyClient::addPort(const char* deviceId, uint16_t remotePort, uint16_t* localPort,
                           const char* devUser, const char* devPassword, const char* randsalt,
                           const char* devVersion, const char* prefix, int portOption,
                           int oldFlow) {
  return impl_->addPortEx(deviceId, "127.0.0.1", remotePort, localPort, devUser, devPassword,
                          randsalt, devVersion, prefix, portOption, oldFlow);
}

bool CProxyClient::deletePort(uint16_t localPort) { return impl_->deletePort(localPort); }

int CProxyClient::channelState(uint16_t localPort, ChannelLinkDesc* linkDesc) {
  return impl_->channelState(localPort, linkDesc);
}

int CProxyClient::serverState() { return impl_->serverState(); }

int CProxyClient::getState(const char* deviceId, unsigned timeoutMs) {
  // The empty prefix sits between the device id and the timeout; getDeviceInfo below likewise puts
  // it before its timeout.
  return impl_->getState(deviceId, "", timeoutMs);
}

bool CProxyClient::getDeviceInfo(const char* deviceId, int size, char* buffer, int timeoutMs) {
  return impl_->getDeviceInfo(deviceId, size, buffer, "", timeoutMs);
}

}  // namespace Tou
}  // namespace Vornex
