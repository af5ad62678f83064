/*
 * Answers a login's questions about its server and devices, and carries its asynchronous
 * signalling. The blocking device queries ask the login's P2P server first, take the US address
 * from its answer and put a second request there; device information can fall back to a LAN
 * broadcast. The asynchronous path sends through one owned UDP client and passes the answers to
 * the owner, and a clock offset learned from an answer goes into later requests. The client must
 * not be used once release has ended it.
 */
#include "P2PSDK/P2PClient.h"

#include <cstring>
#include <vector>

#include "Client/ReportRecords.h"
#include "Infra3/Time.h"
#include "P2PSDK/BodyLog.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/FieldText.h"
#include "P2PSDK/DeviceAnswer.h"
#include "P2PSDK/DeviceInfo.h"
#include "P2PSDK/ExchangeClock.h"
#include "P2PSDK/RequestNumber.h"
#include "P2PSDK/SigLog.h"
#include "P2PSDK/SignalCipher.h"
#include "P2PSDK/SignalExchange.h"
#include "P2PSDK/UsAddress.h"
#include "Util/TimeOffset.h"

namespace Vornex {
namespace Tou {
namespace {

using DAZEzaruz::Address;
using DAZEzaruz::Socket;

const int kTextBufferSize = 8192;
const int kLanQueryMs = 300;
const int kLanFirstWaitMs = 200;
const int kLanWaitStepMs = 100;

std::string text(const char* value) { return value ? std::string(value) : std::string(); }

// Every request of this client: a GET-like query with WSSE of the login.
QueryRequest loginQuery(const P2PServerInfo& server, int protoType, int path,
                        const std::string& tail) {
  QueryRequest request;
  request.kind = SignalKind::DialectGet;
  request.url = text(dialectUrlPath(protoType, path)) + tail;
  request.useWsse = true;
  request.username = server.username;
  request.password = server.svrPassword;
  request.touType = server.clienType;
  return request;
}

std::string md5Text(const std::string& value) { return calcMd5Str(value.data(), value.size()); }

// The report details carry the host as its MD5 text, followed by the readable port.
std::string whereText(const std::string& host, int port) {
  return md5Text(host) + ":" + std::to_string(port);
}

void reportApi(const char* api, uint64_t startMs, int errCode, const std::string& detail,
               const std::string& did) {
  CReportP2pApi record;
  record.api = api;
  record.startTimeMs = startMs;
  record.errCode = errCode;
  record.detail = detail;
  record.did = did;
  record.report();
}

std::string bodyOf(const SignalMessage& message) {
  if (!message.body || message.contentLength <= 0) return std::string();
  return std::string(message.body, static_cast<size_t>(message.contentLength));
}

}  // namespace

IP2PClient* createP2PClient(INotify* owner, int protoType) {
  if (!owner) return nullptr;
  return new CP2PClientImpl(owner, protoType);
}

CP2PClientImpl::CP2PClientImpl(INotify* owner, int protoType)
    : owner_(owner), udpClient_(new CUdpClient(this)), protoType_(protoType) {}

CP2PClientImpl::~CP2PClientImpl() { delete udpClient_; }

// Closing the UDP client ends this object too: the close leads to onClose, which deletes it. No
// member may be used after this call.
void CP2PClientImpl::release() { udpClient_->close(); }

void CP2PClientImpl::onClose() {
  // The owner is told while the client still exists, so the owner must outlive it. The delete has
  // to stay the last statement.
  owner_->onEvent(0);
  delete this;
}

// Only status 200 counts as online. A server that answers but refuses the login is also false, and
// just the report tells the cases apart: 20204 for 401, 20203 for the rest, with status 0 handled
// as no answer.
bool CP2PClientImpl::isServerOnline(const P2PServerInfo& server, int timeoutMs) {
  uint64_t start = Infra::monotonicMilliseconds();
  QueryRequest request = loginQuery(server, protoType_, urlServerProbe, std::string());
  QueryResponse response;
  HttpQuery(SocketPtr(), request, server.svrAddr.c_str(), server.svrPort, response, protoType_,
            timeoutMs);
  std::string where = whereText(server.svrAddr, server.svrPort);
  if (response.status == 200) {
    SIG_LOG(4, "server is online\n");
    return true;
  }
  if (response.status == 0) {
    reportApi("serveronline", start, 20203, "server offline," + where, std::string());
    return false;
  }
  SIG_LOG(4, "server is offline\n");
  if (response.status == 401)
    reportApi("serveronline", start, 20204, "auth fail," + where, std::string());
  else
    reportApi("serveronline", start, 20203,
              "server response " + std::to_string(response.status) + "," + where, std::string());
  return false;
}

// A missing US field is treated like an empty one. Use host and port only when this returns true.
bool CP2PClientImpl::readUs(const QueryResponse& response, const P2PServerInfo& server, int cseq,
                            std::string& host, int& port) {
  auto field = response.body.find(msgKeyUS);
  std::string us = field == response.body.end() ? std::string() : field->second;
  int result = readUsAddress(us, server.svrAddr, 0, host, port);
  if (result == usAddressEmpty)
    SIG_LOG(1, "%p empty us, cseq:%d\n", static_cast<void*>(this), cseq);
  else if (result != usAddressOk)
    SIG_LOG(1, "%p invalid us[%s], cseq:%d\n", static_cast<void*>(this),
            encodeBase64Text(us).c_str(), cseq);
  return result == usAddressOk;
}

// The P2P server first names the device's US server, which is then probed for the device. Only the
// probe can give 3 or 2; the first step gives 0 for 401 or 403 and 4 for other failures, including
// a 200 without a usable US address. Both queries get the full timeoutMs, so it is not a limit for
// the whole call.
int CP2PClientImpl::isDeviceOnline(const P2PServerInfo& server, const char* deviceId,
                                   int timeoutMs) {
  uint64_t start = Infra::monotonicMilliseconds();
  std::string id = text(deviceId);
  QueryRequest request = loginQuery(server, protoType_, urlServerInfo, id);
  QueryResponse response;
  HttpQuery(SocketPtr(), request, server.svrAddr.c_str(), server.svrPort, response, protoType_,
            timeoutMs);
  if (response.status == 0) {
    SIG_LOG(1, "%p device info online p2psrv fail,cseq:%d\n", static_cast<void*>(this),
            request.cseq);
    return 4;
  }
  std::string where = whereText(server.svrAddr, server.svrPort);
  if (response.status != 200) {
    if (response.status == 401 || response.status == 403) {
      reportApi("p2psrv", start, 20204, "auth fail," + where, md5Text(id));
      SIG_LOG(1, "%p server auth fail, cseq:%d\n", static_cast<void*>(this), request.cseq);
      return 0;
    }
    reportApi("p2psrv", start, 20203, "response " + std::to_string(response.status) + "," + where,
              md5Text(id));
    SIG_LOG(1, "%p request fail, resp code:%d, cseq:%d\n", static_cast<void*>(this),
            response.status, request.cseq);
    return 4;
  }
  std::string host;
  int port = 0;
  if (!readUs(response, server, request.cseq, host, port)) return 4;

  QueryRequest probe = loginQuery(server, protoType_, urlDeviceProbe, id);
  QueryResponse probeResponse;
  HttpQuery(SocketPtr(), probe, host.c_str(), port, probeResponse, protoType_, timeoutMs);
  if (probeResponse.status == 200) {
    SIG_LOG(4, "%p device is online, cseq:%d\n", static_cast<void*>(this), probe.cseq);
    return 3;
  }
  // Only a 404 is read as an offline device. Other statuses say nothing about the device and give
  // 4, so a 401 here gives 4 and not the 0 of the first step.
  if (probeResponse.status == 404) {
    reportApi("deviceonline", start, 20205, "device offline," + whereText(host, port), md5Text(id));
    SIG_LOG(2, "%p device is offline, cseq:%d\n", static_cast<void*>(this), probe.cseq);
    return 2;
  }
  reportApi("deviceonline", start, 20203,
            "server response " + std::to_string(probeResponse.status) + "," + whereText(host, port),
            md5Text(id));
  SIG_LOG(1, "%p request fail, resp code:%d, cseq:%d\n", static_cast<void*>(this),
          probeResponse.status, probe.cseq);
  return 4;
}

bool CP2PClientImpl::getDeviceInfo(const P2PServerInfo& server, const char* deviceId,
                                   int bufferSize, char* buffer, const char* pid, int timeoutMs) {
  std::string key = makeDeviceKey(text(deviceId), text(pid));
  // Both routes look the device up by this key, so an empty one is refused before anything is
  // sent.
  if (!buffer || key.empty()) {
    SIG_LOG(1, "%p Invalid parameter\n", static_cast<void*>(this));
    return false;
  }
  if (getFromServer(server, key, bufferSize, buffer, timeoutMs)) return true;
  SIG_LOG(2, "%p Get DeviceInfo From Server fail,did[%s]\n", static_cast<void*>(this),
          encodeBase64Text(key).c_str());
  // The LAN route has a fixed budget of its own; timeoutMs applies to the server route alone.
  return getFromDevice(key, bufferSize, buffer, kLanQueryMs);
}

// Runs up to three exchanges: the US lookup, the information request, and one repeat of that
// request after a 401. Each gets the full timeoutMs. The caller's buffer is handed on only at the
// end, after a 200.
bool CP2PClientImpl::getFromServer(const P2PServerInfo& server, const std::string& key,
                                   int bufferSize, char* buffer, int timeoutMs) {
  QueryRequest request = loginQuery(server, protoType_, urlServerInfo, key);
  QueryResponse response;
  if (!HttpQuery(SocketPtr(), request, server.svrAddr.c_str(), server.svrPort, response,
                 protoType_, timeoutMs)) {
    SIG_LOG(1, "%p device info online p2psrv fail,cseq:%d\n", static_cast<void*>(this),
            request.cseq);
    return false;
  }
  std::string host;
  int port = 0;
  if (!readUs(response, server, request.cseq, host, port)) return false;

  const char* path = dialectUrlPath(protoType_, urlDeviceInfo);
  // The lookup's request is reused with its credentials. The new CSeq keeps a late answer to the
  // lookup from being taken for this one, since sendInfoDeviceReq matches on the number.
  request.url = text(path) + key;
  request.cseq = generateCSeq();
  SignalMessage message;
  if (!fillRequest(request, message, CTimeOffset::getOffset(), protoType_)) {
    SIG_LOG(1, "%p generate info device request fail,cseq[%d]\n", static_cast<void*>(this),
            request.cseq);
    return false;
  }
  SIG_LOG(4, "%p Send Request[%d] to %s %s%s\n", static_cast<void*>(this), request.cseq,
          maskAddressForLog(host, port).c_str(), text(path).c_str(),
          encodeBase64Text(key).c_str());

  std::vector<char> reply(kTextBufferSize);
  if (!sendInfoDeviceReq(host.c_str(), port, message, reply.data(), kTextBufferSize, timeoutMs))
    return false;
  SignalMessage answer;
  if (parseSignalMessage(&answer, reply.data(), static_cast<int>(std::strlen(reply.data())),
                         protoType_) <= 0) {
    SIG_LOG(1, "%p parse response fail,cseq[%d]\n", static_cast<void*>(this), request.cseq);
    return false;
  }
  // A 401 with a date is answered by one repeat that uses the server's own time as the created
  // time. Without a date, or after a second 401, the status check below ends the call with false.
  if (answer.status == 401 && answer.date[0] != '\0') {
    SIG_LOG(2, "%p device info request[%d], return 401 with server time[%s]\n",
            static_cast<void*>(this), request.cseq, answer.date);
    copyCut(message.wsse.created, answer.date);
    // The WSSE digest covers the created time, so it must be computed after that field is
    // replaced.
    calcWsseDigest(message.wsse, server.svrPassword.c_str());
    CTimeOffset::updateOffset(answer.date);
    // The length is taken with strlen, so the first answer is wiped before the buffer is used
    // again.
    std::fill(reply.begin(), reply.end(), '\0');
    if (!sendInfoDeviceReq(host.c_str(), port, message, reply.data(), kTextBufferSize, timeoutMs))
      return false;
    if (parseSignalMessage(&answer, reply.data(), static_cast<int>(std::strlen(reply.data())),
                           protoType_) <= 0) {
      SIG_LOG(1, "%p parse response fail,cseq[%d]\n", static_cast<void*>(this), request.cseq);
      return false;
    }
  }
  std::string body = bodyOf(answer);
  if (answer.status != 200) {
    SIG_LOG(1, "%p device info request[%d], username[%s], return resp_code[%d], resp_content[%s]\n",
            static_cast<void*>(this), request.cseq, server.username.c_str(), answer.status,
            bodyForLog(body).c_str());
    return false;
  }
  SIG_LOG(4, "%p device info request[%d] return 200 OK\n", static_cast<void*>(this), request.cseq);
  if (!parseDeviceInfo(body.c_str(), buffer, bufferSize)) return false;
  SIG_LOG(4, "%p Get DeviceInfo From Server Success, cseq:%d\n", static_cast<void*>(this),
          request.cseq);
  return true;
}

bool CP2PClientImpl::sendInfoDeviceReq(const char* ip, int port, const SignalMessage& message,
                                       char* reply, int replySize, int timeoutMs) {
  std::vector<char> request(kTextBufferSize);
  int length = buildSignalMessage(&message, request.data(), kTextBufferSize, protoType_);
  if (length <= 0) {
    SIG_LOG(1, "%p generate info device request fail,cseq[%d]\n", static_cast<void*>(this),
            message.cseq);
    return false;
  }
  // A timeoutMs of 0 or less sends nothing and is reported as a time-out.
  int result = timeoutMs > 0 ? sendRecvRequest(SocketPtr(), request.data(), length, ip, port,
                                               reply, replySize, timeoutMs, protoType_,
                                               message.cseq)
                             : static_cast<int>(exchangeTimeout);
  if (result == exchangeSuccess) return true;
  if (result == exchangeCreateSocketFail)
    SIG_LOG(1, "%p info device create socket fail,cseq[%d]\n", static_cast<void*>(this),
            message.cseq);
  else if (result == exchangeSendFail)
    SIG_LOG(1, "%p send device info fail,cseq:%d\n", static_cast<void*>(this), message.cseq);
  else
    SIG_LOG(1, "%p device info request[%d] timeout\n", static_cast<void*>(this), message.cseq);
  return false;
}

// Takes the first datagram that reads as a device answer. Its status is judged after the loop, so
// a first answer other than 200 ends the search and no further answer is awaited.
bool CP2PClientImpl::getFromDevice(const std::string& key, int bufferSize, char* buffer,
                                   int timeoutMs) {
  std::string query = lanDeviceInfoQuery(protoType_, key);
  std::string did = encodeBase64Text(key);
  if (!buffer || query.empty()) {
    SIG_LOG(1, "%p Invalid parameter\n", static_cast<void*>(this));
    return false;
  }
  Socket socket(1);
  Address local("0.0.0.0", 0);
  if (socket.bind(local) < 0 || socket.setOption(8, 1) < 0) {
    SIG_LOG(1, "%p device info from device create socket fail,did[%s]\n",
            static_cast<void*>(this), did.c_str());
    return false;
  }
  Address broadcast("255.255.255.255", deviceLanPort);
  std::vector<char> answerText(kTextBufferSize);
  DeviceAnswer answer;
  bool answered = false;
  int elapsed = 0;
  int wait = kLanFirstWaitMs;
  // Each round broadcasts again and listens 100 ms longer. With timeoutMs 1000 the rounds listen
  // 200, 300 and 400 ms while elapsed goes from 0 to 300, 700 and 1200; with the 300 from
  // getDeviceInfo there is one round of 200 ms.
  while (!answered && elapsed < timeoutMs) {
    if (sendToWithMode(socket, query.data(), static_cast<int>(query.size()), broadcast,
                       protoType_) < 1)
      return false;
    ExchangeClock& clock = exchangeClock();
    // The deadline is fixed for the round, so unrelated datagrams use up its time and do not
    // extend it.
    uint64_t deadline = clock.nowMs() + static_cast<uint64_t>(wait);
    for (uint64_t now = clock.nowMs(); !answered && now < deadline; now = clock.nowMs()) {
      // The loop condition now < deadline keeps this unsigned subtraction from wrapping.
      if (!clock.waitReadable(socket, static_cast<unsigned>(deadline - now))) continue;
      Address from;
      int received =
          recvFromWithMode(socket, answerText.data(), kTextBufferSize, from, 0, protoType_);
      // Anything that is no answer is dropped and the wait goes on.
      if (received > 0) answered = readDeviceAnswer(answerText.data(), received, protoType_, answer);
    }
    if (answered) break;
    wait += kLanWaitStepMs;
    elapsed += wait;
  }
  if (!answered) {
    SIG_LOG(1, "%p device info from device timeout,did[%s]\n", static_cast<void*>(this),
            did.c_str());
    return false;
  }
  if (answer.status != 200) {
    SIG_LOG(1, "%p Get DeviceInfo From Device fail, resp_len[%d], resp_code[%d], did[%s]\n",
            static_cast<void*>(this), answer.parsed, answer.status, did.c_str());
    return false;
  }
  if (answer.body.empty()) {
    SIG_LOG(1, "%p empty content,did[%s]\n", static_cast<void*>(this), did.c_str());
    return false;
  }
  if (!parseDeviceInfo(answer.body.c_str(), buffer, bufferSize)) {
    SIG_LOG(1, "%p parse device info from device fail,did[%s]\n", static_cast<void*>(this),
            did.c_str());
    return false;
  }
  SIG_LOG(4, "%p Get DeviceInfo From Device Success,did[%s]\n", static_cast<void*>(this),
          did.c_str());
  return true;
}

// A CSeq of 0 is replaced in message itself, so the caller can match the answer that later reaches
// onResponse. True means the datagram was sent, not that the server received it.
bool CP2PClientImpl::sendRequest(const P2PServerInfo& server, P2PMessage& message,
                                 bool useWsse) {
  std::string request;
  int kind = message.body.empty() ? SignalKind::DialectGet : SignalKind::DialectPost;
  if (!buildP2PMessageText(server, message, useWsse, kind, protoType_, serverTimeOffset_.load(),
                           request))
    return false;
  Address to(server.svrAddr.c_str(), static_cast<unsigned short>(server.svrPort));
  return udpClient_->sendTo(request.data(), static_cast<unsigned>(request.size()), to,
                            protoType_) >= 0;
}

// Handles one datagram per call. Those from an address this client has not sent to, and those that
// do not parse, are dropped without telling the owner.
void CP2PClientImpl::onReadable() {
  std::vector<char> buffer(kTextBufferSize);
  Address from;
  int received = udpClient_->recvFrom(buffer.data(), kTextBufferSize, from, protoType_);
  if (received <= 0 || !udpClient_->sentTo(from)) return;
  SignalResponse response;
  if (!readSignalResponse(buffer.data(), received, protoType_, response)) return;
  response.requestId.clear();
  // learnServerDate works on a plain int, so the atomic is copied out and written back. The store
  // comes before the owner's call, so a request sent from inside onResponse already uses the new
  // offset, as a repeat after a 401 needs.
  int offset = serverTimeOffset_.load();
  learnServerDate(response, offset);
  serverTimeOffset_.store(offset);
  owner_->onResponse(response);
}

}  // namespace Tou
}  // namespace Vornex
