// CPortResource: the mapped ports of one login. For each local port the
// device it leads to (PortKey) and its listening socket, and the way back
// from the socket's descriptor to the port. The three maps change together
// under one lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Infra3/Mutex.h"
#include "Memory/SharedPtr.h"
#include "Net/Socket.h"

namespace Vornex {
namespace Tou {

struct PortKey {
  std::string deviceKey;
  std::string remoteIp;     // device-side address, "127.0.0.1" or "::1"
  uint16_t remotePort = 0;  // the device's TCP port
};

class CPortResource {
 public:
  typedef Memory::SharedPtr<DAZEzaruz::Socket> SocketPtr;

  void add(uint16_t localPort, const PortKey& key, const SocketPtr& socket);
  bool isMapped(uint16_t localPort);
  // False without a log for an unknown port; logged when its socket entry
  // is empty.
  bool getFd(uint16_t localPort, int& fd);
  // By descriptor; logs the first map that lacks the entry.
  bool get(int fd, uint16_t& localPort, PortKey& key, SocketPtr& socket);
  bool getKey(uint16_t localPort, PortKey& key);
  // Drops the port's entries; the listening socket closes with its last
  // holder.
  void remove(uint16_t localPort);
  // Drops everything (the login ends).
  void clear();

 private:
  Infra::CMutex lock_;
  std::map<uint16_t, PortKey> keys_;
  std::map<uint16_t, SocketPtr> sockets_;
  std::map<int, uint16_t> ports_;
};

}  // namespace Tou
}  // namespace Vornex
