/*
 * Runs each device query as a state machine that takes one step per tick, and caches the results.
 * A query asks the P2P server for a US address, asks that address for the device's information,
 * and turns to a LAN broadcast when either exchange fails or stays silent; a server request that
 * can't be built or sent ends the query at once. CDeviceInfoMgr::heartbeat drops expired results,
 * steps the pending queries and moves finished ones into the cache. A query has no lock of its own
 * and relies on the lock of the map that holds it.
 */
#include "LinkThrough/DeviceInfoMgr.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <vector>

#include "P2PSDK/BodyLog.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/DeviceAnswer.h"
#include "P2PSDK/DeviceInfo.h"
#include "P2PSDK/RequestNumber.h"
#include "P2PSDK/SigLog.h"
#include "P2PSDK/SignalExchange.h"
#include "P2PSDK/SignalCipher.h"
#include "P2PSDK/SignalMessage.h"
#include "P2PSDK/UsAddress.h"
#include "P2PSDK/XmlBody.h"
#include "Util/TimeOffset.h"

namespace Vornex {
namespace Tou {
namespace {

using DAZEzaruz::Address;
using DAZEzaruz::Socket;

const int kTextBufferSize = 8192;
// Counted from the broadcast, which goes out once per query: after a broadcast at 1000, the first
// tick at or after 1300 gives up.
const uint64_t kLanWaitMs = 300;
const int kUsDefaultPort = 8803;

std::atomic<CDeviceInfoMgr*> gManager{nullptr};

std::string fieldOf(const MsgKeyMap& body, int key) {
  auto it = body.find(key);
  return it == body.end() ? std::string() : it->second;
}

}  // namespace

CDeviceInfo::CDeviceInfo(const std::string& deviceId, int protoType)
    : serverSocket_(new Socket(1)), deviceId_(deviceId), cseq_(generateCSeq()),
      protoType_(protoType) {}

DeviceInfoSnapshot CDeviceInfo::snapshot() const {
  DeviceInfoSnapshot s;
  s.state = state_;
  s.errCode = errCode_;
  s.from = from_;
  s.cseq = cseq_;
  s.count401 = count401_;
  s.finishTime = finishTime_;
  s.info = info_;
  s.ps = ps_;
  return s;
}

// Each call does one step. Completion is told by the false return, not by state_, which finish
// leaves as it was. Finishing releases the sockets the steps use, so the caller must drop the
// query from its pending set and not step it again.
bool CDeviceInfo::heartbeat(const P2PServerInfo& server, uint64_t now, uint64_t timeoutMs) {
  switch (state_) {
    case deviceInfoSendOnline:
      lastSendTime_ = now;
      // The count stays 0 until waitOrResend asks for a resend, so resends leave phaseStart_ alone
      // and the time limit covers the phase as a whole.
      if (sendCount_ == 0) phaseStart_ = now;
      if (!sendRequest(server, dialectUrlPath(protoType_, urlServerInfo), server.svrAddr,
                       server.svrPort))
        return finish(now);
      state_ = deviceInfoWaitOnline;
      return true;

    case deviceInfoWaitOnline: {
      int c = readOnlineAnswer(server);
      if (c == 0) {
        // The next phase talks to the US address, so it starts afresh: the new socket and CSeq
        // keep late online answers from being taken for device information, and the zero count
        // makes the first send restart the phase clock.
        resendInterval_ = 1000;
        serverSocket_.reset(new Socket(1));
        sendCount_ = 0;
        cseq_ = generateCSeq();
        state_ = deviceInfoSendInfo;
      } else if (c == deviceInfoNothingYet) {
        waitOrResend(now, timeoutMs, deviceInfoSendOnline, deviceInfoOnlineTimeout,
                     "recv online srv timeout, cseq[%d], devId:%s\n");
      } else if (c == deviceInfo401 && count401_ < 2) {
        // recvResponse has already counted this 401 and passed the answer's date, if it had one,
        // to CTimeOffset, whose offset goes into the rebuilt request. The first 401 makes the
        // count 1 and is retried; the second makes it 2 and leads to the LAN.
        state_ = deviceInfoSendOnline;
      } else {
        toLan();
      }
      return true;
    }

    case deviceInfoSendInfo:
      lastSendTime_ = now;
      if (sendCount_ == 0) phaseStart_ = now;
      if (!sendRequest(server, dialectUrlPath(protoType_, urlDeviceInfo), usHost_, usPort_))
        return finish(now);
      state_ = deviceInfoWaitInfo;
      return true;

    case deviceInfoWaitInfo: {
      QueryResponse response;
      int r = recvResponse(response);
      // This error is carried into the LAN phase: if the broadcast brings nothing usable, it is
      // what the query ends with.
      if (r != 0) errCode_ = r;
      if (r == 0) {
        if (parseDeviceInfo(response.body, info_)) {
          from_ = 0;
          errCode_ = deviceInfoOk;
          state_ = deviceInfoDone;
        } else {
          errCode_ = deviceInfoDecodeFail;
          toLan();
        }
      } else if (r == deviceInfoNothingYet) {
        waitOrResend(now, timeoutMs, deviceInfoSendInfo, deviceInfoInfoTimeout,
                     "recv device info from server timeout, cseq[%d], devId:%s\n");
      } else {
        toLan();
      }
      return true;
    }

    case deviceInfoSendLan:
      return startLan(now);

    case deviceInfoWaitLan:
      return readLanAnswer(now);

    case deviceInfoDone:
      return finish(now);

    default:
      SIG_LOG(2, "unknown stat:%d, sn:%s\n", state_, encodeBase64Text(deviceId_).c_str());
      return finish(now);
  }
}

// Doubles the gap between sends until the phase runs out of time. With a first interval of 500 and
// a timeout of 3000, sends fall due at about 0, 500 and 1500; the next would be due at 3500, but
// the phase ends at 3000. The info phase starts with 1000 and so sends at about 0 and 1000.
// timeoutLine must take an int and then a string.
void CDeviceInfo::waitOrResend(uint64_t now, uint64_t timeoutMs, int sendState, int timeoutError,
                               const char* timeoutLine) {
  if (now < phaseStart_ + timeoutMs) {
    if (now >= lastSendTime_ + resendInterval_) {
      ++sendCount_;
      resendInterval_ *= 2;
      state_ = sendState;
    }
    return;
  }
  errCode_ = timeoutError;
  toLan();
  SIG_LOG(1, timeoutLine, cseq_, encodeBase64Text(deviceId_).c_str());
}

// Returns 0 once usHost_ and usPort_ are set for the info phase. ps_ is stored before the US field
// is checked, so it outlives a bad address and getDeviceInfo can still return it.
int CDeviceInfo::readOnlineAnswer(const P2PServerInfo& server) {
  QueryResponse response;
  int r = recvResponse(response);
  if (r != 0) {
    errCode_ = r;
    return r;
  }
  ps_ = fieldOf(response.body, msgKeyPS);
  std::string us = fieldOf(response.body, msgKeyUS);
  int read = readUsAddress(us, server.svrAddr, kUsDefaultPort, usHost_, usPort_);
  if (read == usAddressOk) return 0;
  if (read == usAddressEmpty)
    SIG_LOG(1, "empty us, cseq:%d\n", cseq_);
  else
    SIG_LOG(1, "invalid us[%s], cseq:%d\n", encodeBase64Text(us).c_str(), cseq_);
  errCode_ = deviceInfoBadUs;
  return deviceInfoBadUs;
}

// Serves both server phases, which differ in path and destination. The CSeq is not renewed here,
// so an answer to an earlier send of the same phase still counts.
bool CDeviceInfo::sendRequest(const P2PServerInfo& server, const char* path,
                              const std::string& host, int port) {
  QueryRequest request;
  request.cseq = cseq_;
  request.kind = SignalKind::DialectGet;
  request.url = std::string(path ? path : "") + deviceId_;
  request.useWsse = true;
  request.username = server.username;
  request.password = server.svrPassword;
  request.touType = server.clienType;
  SignalMessage message;
  std::vector<char> text(kTextBufferSize);
  int length = -1;
  if (fillRequest(request, message, CTimeOffset::getOffset(), protoType_))
    length = buildSignalMessage(&message, text.data(), kTextBufferSize, protoType_);
  std::string url = maskUrlForLog(request.url, protoType_);
  if (length <= 0) {
    SIG_LOG(1, "generate http msg fail, %s\n", url.c_str());
    errCode_ = deviceInfoBuildFail;
    return false;
  }
  SIG_LOG(4, "send Request[%d] %s to [%s]\n", cseq_, url.c_str(),
          maskAddressForLog(host, port).c_str());
  // Set before the send because recvResponse drops datagrams from any other endpoint.
  phaseAddress_ = Address(host.c_str(), static_cast<unsigned short>(port));
  if (sendToWithMode(*serverSocket_, text.data(), length, phaseAddress_, protoType_) > 0)
    return true;
  SIG_LOG(1, "send %s fail\n", url.c_str());
  errCode_ = deviceInfoSendFail;
  return false;
}

// Reads on past strays until a datagram from this phase's server carries the current CSeq, so one
// tick can clear several. An unparsable datagram from that server stops the search with
// deviceInfoParseFail, which sends the query to the LAN.
int CDeviceInfo::recvResponse(QueryResponse& response) {
  std::vector<char> buffer(kTextBufferSize);
  SignalMessage answer;
  for (;;) {
    Address from;
    int received = recvFromWithMode(*serverSocket_, buffer.data(), kTextBufferSize, from, 0,
                                    protoType_);
    if (received < 1) return deviceInfoNothingYet;
    if (!sameEndpoint(from, phaseAddress_)) continue;  // not from this phase's server
    if (parseSignalMessage(&answer, buffer.data(), received, protoType_) <= 0)
      return deviceInfoParseFail;
    if (answer.cseq == cseq_) break;  // else an answer to another request: dropped
  }
  response.status = answer.status;
  response.cseq = answer.cseq;
  response.reason = answer.reason;
  std::string body = answer.body && answer.contentLength > 0
                         ? std::string(answer.body, static_cast<size_t>(answer.contentLength))
                         : std::string();
  if (!body.empty()) parseXmlBody(body, response.body);

  if (answer.status == 401) {
    ++count401_;
    if (answer.date[0] != '\0') {
      SIG_LOG(2, "Response 401 with ServerTime[%s],cseq[%d],content[%s]\n", answer.date, cseq_,
              bodyForLog(body).c_str());
      CTimeOffset::updateOffset(answer.date);
    }
    return deviceInfo401;
  }
  if (answer.status == 200) {
    SIG_LOG(4, "Send Request[%d] Return %d %s\n", cseq_, 200, answer.reason);
    return deviceInfoOk;
  }
  SIG_LOG(1, "Request[%d] Return %d %s, content:%s\n", cseq_, answer.status, answer.reason,
          bodyForLog(body).c_str());
  if (answer.status == 403) return deviceInfo403;
  if (answer.status == 404) return deviceInfo404;
  return deviceInfoOtherStatus;
}

// The last source a query has, so a failure here ends it, with errCode_ still telling why the
// server phase failed. toLan has zeroed sendCount_, so the wait is timed from this broadcast.
bool CDeviceInfo::startLan(uint64_t now) {
  std::string did = encodeBase64Text(deviceId_);
  broadcastSocket_.reset(new Socket(1));
  Address local("0.0.0.0", 0);
  if (broadcastSocket_->bind(local) < 0 || broadcastSocket_->setOption(8, 1) < 0) {
    SIG_LOG(1, "get device info from device, create broadcast socket fail[%s]\n", did.c_str());
    state_ = deviceInfoDone;
    return finish(now);
  }
  std::string query = lanDeviceInfoQuery(protoType_, deviceId_);
  Address broadcast("255.255.255.255", deviceLanPort);
  if (query.empty() || sendToWithMode(*broadcastSocket_, query.data(),
                                      static_cast<int>(query.size()), broadcast, protoType_) <= 0) {
    SIG_LOG(2, "get device info from device send request fail[%s]\n", did.c_str());
    state_ = deviceInfoDone;
    return finish(now);
  }
  SIG_LOG(4, "[%s]try get info from device\n", did.c_str());
  lastSendTime_ = now;
  if (sendCount_ == 0) phaseStart_ = now;
  state_ = deviceInfoWaitLan;
  return true;
}

// Finishes on the first datagram that readDeviceAnswer accepts, whatever it says: a status other
// than 200, an empty body or one that can't be parsed leaves the server phase's error in place.
// info_ is written only after a successful parse.
bool CDeviceInfo::readLanAnswer(uint64_t now) {
  std::vector<char> buffer(kTextBufferSize);
  DeviceAnswer answer;
  bool answered = false;
  while (!answered) {
    Address from;
    int received = recvFromWithMode(*broadcastSocket_, buffer.data(), kTextBufferSize, from, 0,
                                    protoType_);
    if (received <= 0) break;
    answered = readDeviceAnswer(buffer.data(), received, protoType_, answer);  // else dropped
  }
  if (!answered) return now < phaseStart_ + kLanWaitMs ? true : finish(now);

  std::string did = encodeBase64Text(deviceId_);
  if (answer.status != 200) {
    SIG_LOG(1, "get device info from device fail,resp code:%d,did:%s\n", answer.status,
            did.c_str());
  } else if (answer.body.empty()) {
    SIG_LOG(1, "empty content device info[%s]\n", did.c_str());
  } else {
    MsgKeyMap body;
    parseXmlBody(answer.body, body);
    std::string info;
    if (parseDeviceInfo(body, info)) {
      info_ = info;
      from_ = 1;
      errCode_ = deviceInfoOk;
    } else {
      SIG_LOG(1, "parse device info from device fail,did[%s],content%s\n", did.c_str(),
              bodyForLog(answer.body).c_str());
    }
  }
  return finish(now);
}

// The object lives on in the cache, so its sockets are released here rather than with it.
// finishTime_ starts the cache life.
bool CDeviceInfo::finish(uint64_t now) {
  serverSocket_.reset();
  broadcastSocket_.reset();
  finishTime_ = now;
  SIG_LOG(4, "device[%s] info errcode:%d,from:%d,cseq:%d,info:%s\n",
          encodeBase64Text(deviceId_).c_str(), errCode_, from_, cseq_,
          encodeBase64Text(info_).c_str());
  return false;
}

namespace {
// The creation lock; its release (at exit or unload, in the load table's
// place) frees the manager too, once the threads that use it have stopped.
std::atomic<bool> gManagerReleased{false};
// The flag is raised before the pointer is taken, so an instance() call that finds null afterwards
// doesn't build a second manager.
struct ManagerLock {
  Infra::CMutex lock;
  ~ManagerLock() {
    gManagerReleased.store(true);
    delete gManager.exchange(nullptr);
  }
};
}  // namespace

// A function-local static is built on the first call and destroyed in reverse order of
// construction, so whoever calls this first decides how long the manager lives.
Infra::CMutex& CDeviceInfoMgr::creationLock() {
  static ManagerLock holder;
  return holder.lock;
}

// The first load avoids the lock once the manager exists; the second, under the lock, stops two
// threads that both saw null from each building one. The release store lets a reader of the
// pointer also see the finished object.
CDeviceInfoMgr* CDeviceInfoMgr::instance() {
  CDeviceInfoMgr* manager = gManager.load(std::memory_order_acquire);
  if (manager || gManagerReleased.load()) return manager;
  Infra::CMutexGuard guard(creationLock());
  manager = gManager.load(std::memory_order_acquire);
  if (!manager && !gManagerReleased.load()) {
    manager = new CDeviceInfoMgr;
    gManager.store(manager, std::memory_order_release);
  }
  return manager;
}

CDeviceInfoMgr::CDeviceInfoMgr() { server_.svrAddr = "0.0.0.0"; }

void CDeviceInfoMgr::setServerConfig(const P2PServerInfo& server) {
  if (&server == &server_) return;
  Infra::CReadWriteMutexGuard guard(configLock_, false);
  server_ = server;
}

// Looks in the cache alone, so a query still running answers like an unknown id. The cached ps is
// copied out for failed queries too, so the return value has to be checked.
int CDeviceInfoMgr::getDeviceInfo(const std::string& deviceId, std::string& out) {
  Infra::CReadWriteMutexGuard guard(cacheLock_, true);
  auto it = cache_.find(deviceId);
  if (it == cache_.end()) return deviceInfoNothingYet;
  out = it->second->getPs();
  return it->second->errCode();
}

// An entry that finished at 1000 is removed from 301000 on; nextDueMs returns that same time,
// which fits the >= below. configLock_ is taken inside cacheLock_, and heartbeat takes it inside
// pendingLock_; keep that order.
void CDeviceInfoMgr::removeExpired(uint64_t now) {
  Infra::CReadWriteMutexGuard guard(cacheLock_, false);
  for (auto it = cache_.begin(); it != cache_.end();) {
    uint64_t life;
    {
      Infra::CReadWriteMutexGuard config(configLock_, true);
      life = cacheLifeMs_;
    }
    if (now >= it->second->finishTime() + life)
      it = cache_.erase(it);
    else
      ++it;
  }
}

uint64_t CDeviceInfoMgr::nextDueMs(uint64_t now) {
  {
    Infra::CMutexGuard guard(pendingLock_);
    if (!pending_.empty()) return now;
  }
  uint64_t life;
  {
    Infra::CReadWriteMutexGuard config(configLock_, true);
    life = cacheLifeMs_;
  }
  uint64_t due = UINT64_MAX;
  Infra::CReadWriteMutexGuard guard(cacheLock_, true);
  for (const auto& entry : cache_) due = std::min(due, entry.second->finishTime() + life);
  return due;
}

void CDeviceInfoMgr::heartbeat(uint64_t now) {
  removeExpired(now);
  P2PServerInfo server;
  {
    Infra::CReadWriteMutexGuard guard(configLock_, true);
    server = server_;
  }
  // Finished queries wait here so that pendingLock_ is released before cacheLock_ is taken. A new
  // result replaces an older one for the same device.
  std::list<QueryPtr> finished;
  {
    Infra::CMutexGuard guard(pendingLock_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      uint64_t timeout;
      {
        Infra::CReadWriteMutexGuard config(configLock_, true);
        timeout = requestTimeoutMs_;
      }
      if (!it->second->heartbeat(server, now, timeout)) {
        finished.push_back(it->second);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  Infra::CReadWriteMutexGuard guard(cacheLock_, false);
  for (const QueryPtr& query : finished) cache_[query->getDeviceId()] = query;
}

void CDeviceInfoMgr::addQueryForTest(const std::string& deviceId, int protoType) {
  Infra::CMutexGuard guard(pendingLock_);
  pending_[deviceId] = QueryPtr(new CDeviceInfo(deviceId, protoType));
}

// Pending is searched first, so a repeated query shows its progress rather than its older cached
// result.
bool CDeviceInfoMgr::snapshotForTest(const std::string& deviceId, DeviceInfoSnapshot& out) {
  {
    Infra::CMutexGuard guard(pendingLock_);
    auto it = pending_.find(deviceId);
    if (it != pending_.end()) {
      out = it->second->snapshot();
      return true;
    }
  }
  Infra::CReadWriteMutexGuard guard(cacheLock_, true);
  auto it = cache_.find(deviceId);
  if (it == cache_.end()) return false;
  out = it->second->snapshot();
  return true;
}

}  // namespace Tou
}  // namespace Vornex
