/*
 * Stores and looks up the mapped ports of a login, with each call taking the lock for its whole
 * length. Lookups copy their results out, so no caller holds a reference into the maps. The accept
 * path starts from a descriptor and goes through ports_ to the port, then to its socket and key;
 * the other lookups start from the port.
 */
#include "Proxy/ProxyClientPortResource.h"

#include "P2PSDK/SigLog.h"

namespace Vornex {
namespace Tou {

void CPortResource::add(uint16_t localPort, const PortKey& key, const SocketPtr& socket) {
  Infra::CMutexGuard guard(lock_);
  keys_[localPort] = key;
  sockets_[localPort] = socket;
  // A port may be added with a null socket: it then counts as mapped, but no descriptor leads back
  // to it and getFd returns false.
  if (socket) ports_[socket->getFd()] = localPort;
}

bool CPortResource::isMapped(uint16_t localPort) {
  Infra::CMutexGuard guard(lock_);
  return keys_.count(localPort) != 0 || sockets_.count(localPort) != 0;
}

bool CPortResource::getFd(uint16_t localPort, int& fd) {
  Infra::CMutexGuard guard(lock_);
  auto it = sockets_.find(localPort);
  if (it == sockets_.end()) return false;
  if (!it->second) {
    SIG_LOG(1, "socket with port [%d] is not exist.\r\n", localPort);
    return false;
  }
  fd = it->second->getFd();
  return true;
}

bool CPortResource::get(int fd, uint16_t& localPort, PortKey& key, SocketPtr& socket) {
  Infra::CMutexGuard guard(lock_);
  auto port = ports_.find(fd);
  if (port == ports_.end()) {
    SIG_LOG(1, "can not find fd [%d]\r\n", fd);
    return false;
  }
  auto sock = sockets_.find(port->second);
  if (sock == sockets_.end()) {
    SIG_LOG(1, "can not find socket with port [%d]\r\n", port->second);
    return false;
  }
  auto k = keys_.find(port->second);
  if (k == keys_.end()) {
    SIG_LOG(1, "can not find key with port [%d]\r\n", port->second);
    return false;
  }
  // Written only after all three lookups succeeded, so a false return leaves the caller's
  // variables untouched.
  localPort = port->second;
  key = k->second;
  socket = sock->second;
  return true;
}

bool CPortResource::getKey(uint16_t localPort, PortKey& key) {
  Infra::CMutexGuard guard(lock_);
  auto it = keys_.find(localPort);
  if (it == keys_.end()) {
    SIG_LOG(1, "key with port [%d] is not exist.\r\n", localPort);
    return false;
  }
  key = it->second;
  return true;
}

void CPortResource::remove(uint16_t localPort) {
  SocketPtr released;  // closed after the lock is left
  // Declared after released, so it is destroyed first and the lock is free when the socket
  // reference goes.
  Infra::CMutexGuard guard(lock_);
  auto sock = sockets_.find(localPort);
  if (sock != sockets_.end()) {
    released = sock->second;
    if (released) ports_.erase(released->getFd());
    sockets_.erase(sock);
  }
  keys_.erase(localPort);
}

void CPortResource::clear() {
  Infra::CMutexGuard guard(lock_);
  keys_.clear();
  sockets_.clear();
  ports_.clear();
}

}  // namespace Tou
}  // namespace Vornex
