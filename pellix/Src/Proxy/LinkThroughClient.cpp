/*
 * Wraps a shared link client and forwards calls to it, adding only the bookkeeping that ties a
 * second try to the link-through thread. The constructor used fixes the kind, and the destructor
 * relies on it to undo just what was set up.
 */
#include "Proxy/LinkThroughClient.h"

#include "Client/LinkThroughSingleThread.h"

namespace Vornex {
namespace Tou {

CLinkThroughClient::CLinkThroughClient(const LinkThroughParam& param)
    : impl_(new CLinkThroughClientImpl(param)), kind_(kindFirstTry) {}

CLinkThroughClient::CLinkThroughClient(const LinkRetryParam& param)
    : impl_(new CLinkThroughClientImpl(param)), kind_(kindSecondTry) {
  // Without a thread instance the client is still built, but nothing here drives its heartbeat.
  if (CLinkThroughSingleThread* thread = CLinkThroughSingleThread::instance())
    thread->addClient(impl_);
}

CLinkThroughClient::~CLinkThroughClient() {
  // Must come before the reset, because removeClient needs the pointer to name the client.
  if (kind_ == kindSecondTry && impl_) {
    if (CLinkThroughSingleThread* thread = CLinkThroughSingleThread::instance())
      thread->removeClient(impl_);
  }
  impl_.reset();
}

LinkThroughResultSet CLinkThroughClient::getResult() { return impl_->getResultSet(); }

uint64_t CLinkThroughClient::getStartTime() const { return impl_->getStartTime(); }

std::string CLinkThroughClient::getP2pId() const { return impl_->getP2pId(); }

std::string CLinkThroughClient::getDeviceKey() const { return impl_->getDeviceKey(); }

Memory::SharedPtr<CProxyClientConfig> CLinkThroughClient::getConfig() const {
  return impl_->getConfig();
}

bool CLinkThroughClient::heartbeat() { return impl_->heartbeat(); }

}  // namespace Tou
}  // namespace Vornex
