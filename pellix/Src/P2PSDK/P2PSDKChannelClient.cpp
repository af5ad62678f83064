/*
 * Builds signalling requests, sends them over UDP or TCP on a shared socket and turns the answers
 * into records that callers fetch later. A received text is parsed and ends in a bounded queue,
 * from which the oldest is taken first; a 401 with a date can also correct the clock offset for
 * later requests. The UDP path remembers where requests went and filters senders by that list,
 * while the TCP path cuts a byte stream into messages. The lock covers just the queue.
 */
#include "P2PSDK/P2PSDKChannelClient.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "P2PSDK/Common.h"
#include "P2PSDK/IsoTime.h"
#include "P2PSDK/QueryRequest.h"
#include "P2PSDK/RequestNumber.h"
#include "P2PSDK/SigLog.h"
#include "P2PSDK/SignalCipher.h"
#include "P2PSDK/SignalMessage.h"
#include "P2PSDK/XmlBody.h"
#include "Util/TimeOffset.h"

namespace Vornex {
namespace Tou {
namespace {

using DAZEzaruz::Address;

const int kTextBufferSize = 8192;
const unsigned kTcpSendBudgetMs = 3000;

std::string endpointText(Address& address) {
  const char* ip = address.getIp();
  return std::string(ip ? ip : "") + ":" + std::to_string(address.getPort());
}

}  // namespace

// A text that does not parse leaves response as it was, because the reset comes after the parse.
bool readSignalResponse(const char* text, int length, int protoType, SignalResponse& response) {
  SignalMessage message;
  if (parseSignalMessage(&message, text, length, protoType) <= 0) return false;
  response = SignalResponse();
  response.cseq = static_cast<uint32_t>(message.cseq);
  response.status = static_cast<uint32_t>(message.status);
  response.reason = message.reason;
  response.requestId = message.pcsRequestId;
  // Only a 401 keeps its date, the one status learnServerDate acts on.
  if (message.status == 401) response.date = message.date;
  if (message.contentLength > 0)
    parseXmlBody(std::string(message.body, static_cast<size_t>(message.contentLength)),
                 response.body);
  return true;
}

CP2PSDKChannelClient::CP2PSDKChannelClient(Memory::SharedPtr<DAZEzaruz::Socket> socket,
                                           int protoType)
    : socket_(socket), protoType_(protoType), stream_(protoType) {}

CP2PSDKChannelClient::~CP2PSDKChannelClient() = default;

// An empty sub uses the path as the URL unchanged. With sub "a" and path "b" the URL is a slash,
// the dialect's device prefix and then "/a/b". The output text is assigned only on success.
bool buildP2PMessageText(const P2PServerInfo& server, P2PMessage& message, bool useWsse,
                         int kind, int protoType, int offsetSeconds, std::string& text) {
  QueryRequest request;
  if (message.sub.empty()) {
    request.url = message.path;
  } else {
    const char* device = dialectUrlPath(protoType, urlDevicePrefix);
    if (!device) return false;
    request.url = std::string("/") + device + "/" + message.sub + "/" + message.path;
  }
  while (message.cseq == 0) message.cseq = static_cast<uint32_t>(generateCSeq());
  // 0 stands for a message without a number, so the loop above draws until it gets another value.
  // The number stays in message for matching the answer.
  request.cseq = static_cast<int>(message.cseq);
  request.kind = kind;
  request.useWsse = useWsse;
  request.username = server.username;
  request.password = server.svrPassword;
  request.pcsRequestId = message.requestId;
  request.touType = server.clienType;
  request.body = message.body;

  SignalMessage signal;
  std::string bodyText;
  if (!fillRequestBody(request, signal, bodyText, protoType, offsetSeconds)) return false;
  std::vector<char> buffer(kTextBufferSize);
  int length = buildSignalMessage(&signal, buffer.data(), kTextBufferSize, protoType);
  if (length <= 0) return false;
  text.assign(buffer.data(), static_cast<size_t>(length));
  return true;
}

// The offset is the local clock minus the server's: 1000 here and 940 there give 60. A date that
// reads as 0, or a difference beyond the int range, leaves it unchanged.
void learnServerDate(const SignalResponse& response, int& offset) {
  if (response.status != 401 || response.date.empty()) return;
  int64_t serverTime = parseIsoTime(response.date.c_str());
  if (serverTime != 0) {
    int64_t value = CTimeOffset::nowSeconds() - serverTime;
    if (value <= INT32_MAX && value >= INT32_MIN) offset = static_cast<int>(value);
  }
  CTimeOffset::updateOffset(response.date.c_str());
}

bool CP2PSDKChannelClient::generateRequest(const P2PServerInfo& server, P2PMessage& message,
                                           bool useWsse, int kind, std::string& text) {
  return buildP2PMessageText(server, message, useWsse, kind, protoType_, timeOffset_, text);
}

// A missing socket fails here, so both senders may dereference socket_ once this has returned
// true.
bool CP2PSDKChannelClient::requestText(const P2PServerInfo& server, P2PMessage& message,
                                       bool useWsse, int kindWithoutBody, int kindWithBody,
                                       std::string& text) {
  int kind = message.body.empty() ? kindWithoutBody : kindWithBody;
  if (socket_ && generateRequest(server, message, useWsse, kind, text)) return true;
  SIG_LOG(1, "generateRequest fail\n");
  return false;
}

bool CP2PSDKChannelClient::sendRequest(const P2PServerInfo& server, P2PMessage& message,
                                       bool useWsse) {
  std::string text;
  if (!requestText(server, message, useWsse, SignalKind::DialectGet, SignalKind::DialectPost, text))
    return false;
  Address to(server.svrAddr.c_str(), static_cast<unsigned short>(server.svrPort));
  // Remembered before the send, so that even an immediate answer finds its sender on the list.
  rememberDestination(to);
  return sendToWithMode(*socket_, text.data(), static_cast<int>(text.size()), to, protoType_) >= 0;
}

bool CP2PSDKChannelClient::sendTcpRequest(const P2PServerInfo& server, P2PMessage& message,
                                          bool useWsse) {
  std::string text;
  if (!requestText(server, message, useWsse, SignalKind::Get, SignalKind::Post, text))
    return false;
  int length = static_cast<int>(text.size());
  // Only a complete send counts; a part sent within the budget is a failure.
  if (sendWithMode(*socket_, text.data(), length, kTcpSendBudgetMs, protoType_) == length)
    return true;
  SIG_LOG(1, "Send Tcp Request Failed\n");
  return false;
}

// Keeps each endpoint once, the latest at the back. Sending to A, B and A again leaves B, A, so B
// is the first to go when the list is too long.
void CP2PSDKChannelClient::rememberDestination(const Address& to) {
  Address copy(to);
  std::string key = endpointText(copy);
  destinations_.erase(std::remove(destinations_.begin(), destinations_.end(), key),
                      destinations_.end());
  destinations_.push_back(key);
  if (destinations_.size() > static_cast<size_t>(rememberedDestinations))
    destinations_.pop_front();
}

bool CP2PSDKChannelClient::isRememberedSender(Address& from) {
  return std::find(destinations_.begin(), destinations_.end(), endpointText(from)) !=
         destinations_.end();
}

// A full queue gives up its oldest answer for the new one. fetch_add returns the previous count,
// so only the first drop is logged.
void CP2PSDKChannelClient::queueAnswer(SignalResponse&& response) {
  Infra::CMutexGuard guard(queueLock_);
  if (queue_.size() >= static_cast<size_t>(maxQueuedAnswers)) {
    queue_.pop_front();
    if (overflowed_.fetch_add(1) == 0)
      SIG_LOG(2, "answer queue full (%d), the oldest answers are dropped\n", maxQueuedAnswers);
  }
  queue_.push_back(std::move(response));
}

void CP2PSDKChannelClient::recvResponse() {
  if (!socket_) return;
  std::vector<char> buffer(kTextBufferSize);
  Address from;
  int length = recvFromWithMode(*socket_, buffer.data(), kTextBufferSize, from, 0, protoType_);
  if (length <= 0) return;
  // The sender is checked before parsing, so a datagram from an address that was not asked changes
  // neither the clock offset nor the queue.
  if (!isRememberedSender(from)) {
    foreignDropped_.fetch_add(1);
    const char* ip = from.getIp();
    SIG_LOG(4, "drop answer from %s, not asked\n",
            maskAddressForLog(ip ? ip : "", from.getPort()).c_str());
    return;
  }
  SignalResponse response;
  if (!readSignalResponse(buffer.data(), length, protoType_, response)) return;
  response.requestId.clear();
  learnServerDate(response, timeOffset_);
  queueAnswer(std::move(response));
}

// Leaves judging the sender to the caller, who gets its address in from. Unlike recvResponse it
// keeps the requestId and learns nothing from the date.
bool CP2PSDKChannelClient::recvResponseFrom(Address& from) {
  if (!socket_) return false;
  std::vector<char> buffer(kTextBufferSize);
  int length = recvFromWithMode(*socket_, buffer.data(), kTextBufferSize, from, 0, protoType_);
  if (length <= 0) return false;
  SignalResponse response;
  if (!readSignalResponse(buffer.data(), length, protoType_, response)) return false;
  response.date.clear();
  queueAnswer(std::move(response));
  return true;
}

void CP2PSDKChannelClient::recvTcpResponse() {
  if (!socket_) return;
  // Reading no more than the stream's free space means feed can take all that was received.
  int room = stream_.freeSpace();
  if (room <= 0) return;
  std::vector<char> buffer(static_cast<size_t>(room));
  int length = socket_->recv(buffer.data(), room, 0);
  if (length <= 0) return;
  std::vector<std::string> messages;
  stream_.feed(buffer.data(), length, messages);
  // One read may complete several messages or none. One that does not parse is skipped, and those
  // after it are still queued.
  for (const std::string& text : messages) {
    SignalResponse response;
    if (!readSignalResponse(text.data(), static_cast<int>(text.size()), protoType_, response))
      continue;
    response.requestId.clear();
    learnServerDate(response, timeOffset_);
    queueAnswer(std::move(response));
  }
}

// Does not wait for an answer: an empty queue gives false and leaves response unchanged.
bool CP2PSDKChannelClient::popResponse(SignalResponse& response) {
  Infra::CMutexGuard guard(queueLock_);
  if (queue_.empty()) return false;
  response = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

}  // namespace Tou
}  // namespace Vornex
