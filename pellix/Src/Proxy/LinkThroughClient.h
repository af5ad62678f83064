// CLinkThroughClient: the proxy layer's hold on a link client. Kind 0 (the
// link of a newly mapped port) is driven by the login's event driver through
// heartbeat; kind 1 (the second P2P try of a link switch) is handed to the
// process-wide link-through thread at construction and taken back from it
// when the wrapper goes.
#pragma once

#include <cstdint>
#include <string>

#include "Client/LinkThroughClientImpl.h"
#include "Client/P2PTraversalInfoHandler.h"
#include "Memory/SharedPtr.h"

namespace Vornex {
namespace Tou {

class CLinkThroughClient {
 public:
  enum : int { kindFirstTry = 0, kindSecondTry = 1 };

  // Kind 0: starts the enabled link kinds at once.
  explicit CLinkThroughClient(const LinkThroughParam& param);
  // Kind 1: starts the P2P try and adds it to the link-through thread.
  explicit CLinkThroughClient(const LinkRetryParam& param);
  ~CLinkThroughClient();
  CLinkThroughClient(const CLinkThroughClient&) = delete;
  CLinkThroughClient& operator=(const CLinkThroughClient&) = delete;

  void setSharedTunnel(uint8_t shared) { sharedTunnel_ = shared; }
  uint8_t isSharedTunnel() const { return sharedTunnel_; }
  int getKind() const { return kind_; }

  // The result set, copied under the link client's result lock.
  LinkThroughResultSet getResult();
  uint64_t getStartTime() const;
  std::string getP2pId() const;
  std::string getDeviceKey() const;
  Memory::SharedPtr<CProxyClientConfig> getConfig() const;
  // One step of every running kind; false once none runs.
  bool heartbeat();
  // Reports the link client's traversal record for the type (5: the client
  // chooses) once through a handler of its own; empty callbacks: nothing.
  void reportTraversalInfo(const TraversalCallback& plain, const TraversalExCallback& extended,
                           int linkType);
  // The link client itself (its traversal record, tests).
  const Memory::SharedPtr<CLinkThroughClientImpl>& getImpl() const { return impl_; }

 private:
  Memory::SharedPtr<CLinkThroughClientImpl> impl_;
  int kind_;
  uint8_t sharedTunnel_ = 0;
};

}  // namespace Tou
}  // namespace Vornex
