// The P2P client of a login: is the P2P server online, is a device online,
// and a device's information from its US server or, failing that, from the
// device itself by a LAN broadcast. The queries are synchronous on the
// caller's thread, each with sockets of its own. The asynchronous path
// (sendRequest and the answers read by onReadable) goes through the owned
// CUdpClient.
#pragma once

#include <atomic>
#include <string>

#include "P2PSDK/LinkRecords.h"
#include "P2PSDK/P2PSDKChannelClient.h"
#include "P2PSDK/QueryRequest.h"
#include "P2PSDK/SignalMessage.h"
#include "P2PSDK/UdpClient.h"

namespace Vornex {
namespace Tou {

// The owner of a P2P client. Event 0: the client is being destroyed.
class INotify {
 public:
  virtual ~INotify() {}
  virtual void onEvent(int type) { (void)type; }
  virtual void onRequest(const P2PMessage& message) { (void)message; }
  virtual void onResponse(const SignalResponse& response) { (void)response; }
};

class IP2PClient {
 public:
  // Ends the client: the owner gets onEvent(0) before this returns.
  virtual void release() = 0;
  virtual bool isServerOnline(const P2PServerInfo& server, int timeoutMs) = 0;
  // 3 online, 2 offline, 0 credentials refused, 4 any other failure.
  virtual int isDeviceOnline(const P2PServerInfo& server, const char* deviceId,
                             int timeoutMs) = 0;
  virtual bool sendRequest(const P2PServerInfo& server, P2PMessage& message, bool useWsse) = 0;
  // The device information (JSON text) into `buffer` of `bufferSize` bytes.
  virtual bool getDeviceInfo(const P2PServerInfo& server, const char* deviceId, int bufferSize,
                             char* buffer, const char* pid, int timeoutMs) = 0;
  virtual bool getFromServer(const P2PServerInfo& server, const std::string& key,
                             int bufferSize, char* buffer, int timeoutMs) = 0;
  virtual bool getFromDevice(const std::string& key, int bufferSize, char* buffer,
                             int timeoutMs) = 0;

 protected:
  virtual ~IP2PClient() {}
};

// Null for a null owner.
IP2PClient* createP2PClient(INotify* owner, int protoType);

// Deleter for an owner that keeps its client in a smart pointer.
struct P2PDeleter {
  void operator()(IP2PClient* client) const {
    if (client) client->release();
  }
};

class CP2PClientImpl : public IP2PClient, public IUdpClientNotify {
 public:
  CP2PClientImpl(INotify* owner, int protoType);

  void release() override;
  bool isServerOnline(const P2PServerInfo& server, int timeoutMs) override;
  int isDeviceOnline(const P2PServerInfo& server, const char* deviceId, int timeoutMs) override;
  bool sendRequest(const P2PServerInfo& server, P2PMessage& message, bool useWsse) override;
  bool getDeviceInfo(const P2PServerInfo& server, const char* deviceId, int bufferSize,
                     char* buffer, const char* pid, int timeoutMs) override;
  bool getFromServer(const P2PServerInfo& server, const std::string& key, int bufferSize,
                     char* buffer, int timeoutMs) override;
  bool getFromDevice(const std::string& key, int bufferSize, char* buffer,
                     int timeoutMs) override;

  void onReadable() override;
  void onClose() override;

  // One device-information request with up to three sends (waits 500 ms,
  // 1000 ms, then the rest); only the answer from ip:port with the
  // message's CSeq counts. The reply is NUL-terminated.
  bool sendInfoDeviceReq(const char* ip, int port, const SignalMessage& message, char* reply,
                         int replySize, int timeoutMs);

  CUdpClient* udpClient() { return udpClient_; }
  int serverTimeOffset() const { return serverTimeOffset_; }

 private:
  ~CP2PClientImpl() override;
  // The US server of an online answer; false (logged) when missing or invalid.
  bool readUs(const QueryResponse& response, const P2PServerInfo& server, int cseq,
              std::string& host, int& port);

  INotify* owner_;
  CUdpClient* udpClient_;
  std::atomic<int> serverTimeOffset_{0};
  int protoType_;
};

}  // namespace Tou
}  // namespace Vornex
