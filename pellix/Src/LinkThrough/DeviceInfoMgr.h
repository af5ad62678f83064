// The process-wide cache of device-information queries that run in the
// background: each CDeviceInfo asks the P2P server for the device's US
// server, asks that server for the information, falls back to a LAN
// broadcast, and is kept 300000 ms after it finished. Queries advance only
// on CDeviceInfoMgr::heartbeat ticks (the NAT prober's thread). The library
// adds no query; tests add them with addQueryForTest.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Infra3/Mutex.h"
#include "Infra3/ReadWriteMutex.h"
#include "Memory/SharedPtr.h"
#include "Net/Address.h"
#include "Net/Socket.h"
#include "P2PSDK/LinkRecords.h"
#include "P2PSDK/QueryRequest.h"

namespace Vornex {
namespace Tou {

enum DeviceInfoState : int {
  deviceInfoSendOnline = 0,
  deviceInfoWaitOnline,
  deviceInfoSendInfo,
  deviceInfoWaitInfo,
  deviceInfoSendLan,
  deviceInfoWaitLan,
  deviceInfoDone
};

enum DeviceInfoError : int {
  deviceInfoOk = 0,
  deviceInfoNothingYet,      // also: unknown id
  deviceInfoOnlineTimeout,
  deviceInfoBadUs,
  deviceInfoInfoTimeout,
  deviceInfoDecodeFail,
  deviceInfo401,
  deviceInfo403,
  deviceInfo404,
  deviceInfoOtherStatus,
  deviceInfoParseFail,
  deviceInfoBuildFail,
  deviceInfoSendFail
};

// What a test may look at of one query.
struct DeviceInfoSnapshot {
  int state = 0;
  int errCode = 0;
  int from = 0;
  int cseq = 0;
  int count401 = 0;
  uint64_t finishTime = 0;
  std::string info;
  std::string ps;
};

class CDeviceInfo {
 public:
  // A fresh CSeq, a first resend interval of 500 ms and the server socket.
  CDeviceInfo(const std::string& deviceId, int protoType);
  CDeviceInfo(const CDeviceInfo&) = delete;
  CDeviceInfo& operator=(const CDeviceInfo&) = delete;

  // One step; true while in progress, false once finished.
  bool heartbeat(const P2PServerInfo& server, uint64_t now, uint64_t timeoutMs);
  bool sendRequest(const P2PServerInfo& server, const char* path, const std::string& host,
                   int port);
  // One answer of the current phase: 0 (200), 1 nothing, 6 (401), 7, 8, 9, 10.
  int recvResponse(QueryResponse& response);

  std::string getDeviceId() const { return deviceId_; }
  std::string getPs() const { return ps_; }
  int errCode() const { return errCode_; }
  uint64_t finishTime() const { return finishTime_; }
  DeviceInfoSnapshot snapshot() const;

 private:
  typedef Memory::SharedPtr<DAZEzaruz::Socket> SocketPtr;

  int readOnlineAnswer(const P2PServerInfo& server);
  // The resend rule of a waiting server phase; back to `sendState`.
  void waitOrResend(uint64_t now, uint64_t timeoutMs, int sendState, int timeoutError,
                    const char* timeoutLine);
  bool startLan(uint64_t now);
  bool readLanAnswer(uint64_t now);
  bool finish(uint64_t now);
  void toLan() {
    sendCount_ = 0;
    state_ = deviceInfoSendLan;
  }

  SocketPtr serverSocket_;
  SocketPtr broadcastSocket_;
  std::string info_;
  std::string deviceId_;
  std::string usHost_;
  int usPort_ = 0;
  uint64_t finishTime_ = 0;
  uint64_t lastSendTime_ = 0;
  uint64_t phaseStart_ = 0;
  uint64_t resendInterval_ = 500;
  int sendCount_ = 0;
  int state_ = deviceInfoSendOnline;
  int errCode_ = deviceInfoNothingYet;
  int cseq_ = 0;
  int count401_ = 0;
  int from_ = 0;
  std::string ps_;
  int protoType_ = 0;
  DAZEzaruz::Address phaseAddress_;  // where the current phase's requests went
};

class CDeviceInfoMgr {
 public:
  // Made on first use; freed with its creation lock at exit or unload, null
  // from then on.
  static CDeviceInfoMgr* instance();
  // Guards the singleton's creation; built by the library's load table.
  static Infra::CMutex& creationLock();
  CDeviceInfoMgr();
  CDeviceInfoMgr(const CDeviceInfoMgr&) = delete;
  CDeviceInfoMgr& operator=(const CDeviceInfoMgr&) = delete;

  void setServerConfig(const P2PServerInfo& server);
  // The cached entry's ps into `out` and its errCode; 1, `out` unchanged,
  // for an unknown id.
  int getDeviceInfo(const std::string& deviceId, std::string& out);
  void removeExpired(uint64_t now);
  void heartbeat(uint64_t now);
  // The earliest time a heartbeat has work: `now` while a query runs, else
  // when the oldest cached entry expires; UINT64_MAX when there is none.
  uint64_t nextDueMs(uint64_t now);

  // Internal, for tests only: starts a query for the device.
  void addQueryForTest(const std::string& deviceId, int protoType);
  // The query of that id, pending or cached; false when there is none.
  bool snapshotForTest(const std::string& deviceId, DeviceInfoSnapshot& out);

 private:
  typedef Memory::SharedPtr<CDeviceInfo> QueryPtr;

  std::map<std::string, QueryPtr> cache_;
  Infra::CReadWriteMutex cacheLock_;
  std::map<std::string, QueryPtr> pending_;
  Infra::CMutex pendingLock_;
  uint64_t cacheLifeMs_ = 300000;
  uint64_t requestTimeoutMs_ = 3000;
  P2PServerInfo server_;
  Infra::CReadWriteMutex configLock_;
};

}  // namespace Tou
}  // namespace Vornex
