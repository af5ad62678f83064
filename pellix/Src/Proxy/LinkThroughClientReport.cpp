// The traversal report of a link client that leaves without a tunnel (its
// port was released, or the login goes while it still negotiates).
#include "Proxy/LinkThroughClient.h"

namespace Vornex {
namespace Tou {

void CLinkThroughClient::reportTraversalInfo(const TraversalCallback& plain,
                                             const TraversalExCallback& extended, int linkType) {
  CP2PTraversalInfoHandler handler(plain, extended);
  LinkThroughResult result;
  impl_->getTraversalInfo(linkType, result);
  handler.update(result, linkType);
  handler.reportTraversalInfoEx();
}

}  // namespace Tou
}  // namespace Vornex
