/*
 * Runs a signalling query over UDP: text out, matching answer in, with repeated sends while none
 * arrives. HttpQuery draws the number, builds the text and hands it to sendRecvRequest; a 401
 * carrying a Date goes to onResponse401, which signs the same request with the server's time and
 * sends it through sendRecvRequestAuth. Both paths wait in awaitAnswer, which accepts a datagram
 * by sender and CSeq. The mode argument is the ProtoType, used for the cipher as well as for
 * parsing. Queries share the process-wide clock offset, which such a 401 updates and later queries
 * read.
 */
#include "P2PSDK/SignalExchange.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "P2PSDK/BodyLog.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/ExchangeClock.h"
#include "P2PSDK/RequestNumber.h"
#include "P2PSDK/SigLog.h"
#include "P2PSDK/SignalCipher.h"
#include "P2PSDK/XmlBody.h"
#include "Util/TimeOffset.h"

namespace Vornex {
namespace Tou {
namespace {

using DAZEzaruz::Address;
using DAZEzaruz::Socket;

const int kFirstWaitMs = 500;
const int kPasses = 3;
const int kAuthAttempts = 3;
const int kAuthStepMs = 200;
const int kTextBufferSize = 8192;

std::atomic<uint64_t> gDroppedAnswers{0};

// The exchange's socket: the caller's, or a datagram socket of its own.
bool ensureSocket(SocketPtr& socket, const Address& to) {
  // The socket is a by-value argument of both send functions, so one made here belongs to that
  // call alone; with a null socket each resend after a 401 gets a new one.
  if (socket) return true;
  socket.reset(new Socket(1));
  if (socket->createSocket(to) < 0) return false;
  socket->setConnected(true);
  return true;
}

// Parses into a scratch record just to compare the CSeq; the accepted text is parsed again further
// up.
bool answersRequest(const char* text, int length, int protoType, int cseq) {
  SignalMessage message;
  return parseSignalMessage(&message, text, length, protoType) > 0 && message.cseq == cseq;
}

// Waits up to waitMs for the answer from `to` to request `cseq`; other
// datagrams are dropped and the wait goes on. Text bytes, or 0.
int awaitAnswer(Socket& socket, const Address& to, char* answer, int answerSize, int waitMs,
                int mode, int cseq) {
  ExchangeClock& clock = exchangeClock();
  // The deadline is fixed once, so unwanted datagrams cannot stretch the wait.
  uint64_t deadline = clock.nowMs() + static_cast<uint64_t>(waitMs);
  for (;;) {
    uint64_t now = clock.nowMs();
    if (now >= deadline) return 0;
    if (!clock.waitReadable(socket, static_cast<unsigned>(deadline - now))) continue;
    Address from;
    int received = recvFromWithMode(socket, answer, answerSize, from, 0, mode);
    if (received <= 0) continue;  // nothing after all, or a datagram that does not decipher
    // A rejected datagram has already overwritten the answer buffer, so its content counts only
    // after a positive return.
    if (sameEndpoint(from, to) && answersRequest(answer, received, mode, cseq)) return received;
    gDroppedAnswers.fetch_add(1);
    const char* ip = from.getIp();
    SIG_LOG(4, "drop answer from %s, want cseq[%d]\n",
            maskAddressForLog(ip ? ip : "", from.getPort()).c_str(), cseq);
  }
}

}  // namespace

const char* exchangeResultText(int result) {
  switch (result) {
    case exchangeSuccess: return "success";
    case exchangeSendFail: return "send fail";
    case exchangeTimeout: return "request timeout";
    case exchangeCreateSocketFail: return "create socket fail";
    default: return "Unknown";
  }
}

uint64_t droppedAnswerCount() { return gDroppedAnswers.load(); }

// Compares the IP addresses as text, plus the port; when either side has no IP text the result is
// false.
bool sameEndpoint(const Address& a, const Address& b) {
  Address left(a), right(b);
  const char* leftIp = left.getIp();
  const char* rightIp = right.getIp();
  return leftIp && rightIp && std::strcmp(leftIp, rightIp) == 0 &&
         left.getPort() == right.getPort();
}

int sendRecvRequest(SocketPtr socket, const char* text, int length, const char* ip, int port,
                    char* answer, int answerSize, int budgetMs, int mode, int cseq) {
  Address to(ip ? ip : "", static_cast<unsigned short>(port));
  if (!ensureSocket(socket, to)) return exchangeCreateSocketFail;
  if (!answer || answerSize < 2) return exchangeTimeout;
  int budget = budgetMs;
  int window = kFirstWaitMs;
  for (int pass = 0; pass < kPasses; ++pass) {
    if (sendToWithMode(*socket, text, length, to, mode) <= 0) return exchangeSendFail;
    // With a budget of 5000 the waits are 500, 1000 and 3500, the last pass taking all that is
    // left. With 1200 they are 500 and 700, and the loop ends after two sends.
    int wait = pass < kPasses - 1 ? std::min(window, budget) : budget;
    budget -= wait;
    if (awaitAnswer(*socket, to, answer, answerSize, wait, mode, cseq) > 0) return exchangeSuccess;
    window *= 2;
    if (budget <= 0) break;
  }
  return exchangeTimeout;
}

// One send and one wait; the repeats and their timing are in onResponse401, which signs the text
// anew before each call.
int sendRecvRequestAuth(SocketPtr socket, const char* text, int length, const char* ip,
                        int port, char* answer, int answerSize, int waitMs, int mode, int cseq) {
  Address to(ip ? ip : "", static_cast<unsigned short>(port));
  if (!ensureSocket(socket, to)) return exchangeCreateSocketFail;
  if (sendToWithMode(*socket, text, length, to, mode) <= 0) return exchangeSendFail;
  if (!answer || answerSize < 2) return exchangeTimeout;
  return awaitAnswer(*socket, to, answer, answerSize, waitMs, mode, cseq) > 0 ? exchangeSuccess
                                                                              : exchangeTimeout;
}

bool onResponse401(SocketPtr socket, const char* ip, int port, const QueryRequest& request,
                   SignalMessage& requestMessage, SignalMessage& answer, char* sendBuffer,
                   int sendSize, char* answerBuffer, int answerSize, int protoType,
                   int budgetMs) {
  // Later queries read this offset in HttpQuery; the resend below uses the server's Date text
  // itself instead.
  CTimeOffset::updateOffset(answer.date);
  std::string content = answer.contentLength > 0 && answer.body
                            ? bodyForLog(answer.body, static_cast<size_t>(answer.contentLength))
                            : std::string();
  SIG_LOG(2, "Response 401 with ServerTime[%s] username[%s] content[%s]\n", answer.date,
          request.username.c_str(), content.c_str());

  std::string serverDate(answer.date, strnlen(answer.date, sizeof answer.date - 1));
  int remaining = budgetMs;
  int result = exchangeTimeout;
  // Only a timeout leads to another attempt. With a budget of 2000 the waits are 200, 400 and
  // 1400; with 500 they are 200 and 300. The budget starts afresh here, so a query that meets a
  // 401 can wait up to twice its budgetMs.
  for (int attempt = 0; attempt < kAuthAttempts && result == exchangeTimeout && remaining > 0;
       ++attempt) {
    requestMessage.hasWsse = 1;
    std::memset(requestMessage.wsse.created, 0, sizeof requestMessage.wsse.created);
    std::memcpy(requestMessage.wsse.created, serverDate.data(), serverDate.size());
    // The digest depends on Created, so it is redone after the change. Nonce and CSeq stay the
    // same, and awaitAnswer goes on matching the same number.
    calcWsseDigest(requestMessage.wsse, request.password.c_str());
    answer.status = 0;
    int length = buildSignalMessage(&requestMessage, sendBuffer, sendSize, protoType);
    if (length <= 0) return false;
    int wait = attempt < kAuthAttempts - 1 ? std::min(kAuthStepMs * (attempt + 1), remaining)
                                           : remaining;
    result = sendRecvRequestAuth(socket, sendBuffer, length, ip, port, answerBuffer, answerSize,
                                 wait, protoType, requestMessage.cseq);
    remaining = std::max(0, remaining - wait);
  }
  if (result == exchangeSendFail || result == exchangeCreateSocketFail) {
    SIG_LOG(1, "Request[%d] fail, %s\n", requestMessage.cseq, exchangeResultText(result));
    return false;
  }
  if (result != exchangeSuccess) return false;
  if (parseSignalMessage(&answer, answerBuffer, static_cast<int>(std::strlen(answerBuffer)),
                         protoType) <= 0) {
    SIG_LOG(1, "parse response fail,cseq[%d]\n", requestMessage.cseq);
    return false;
  }
  // True means a second answer was parsed, whatever its status; another 401 is not retried and
  // makes HttpQuery return false.
  return true;
}

bool HttpQuery(SocketPtr socket, QueryRequest& request, const char* ip, int port,
               QueryResponse& response, int protoType, int budgetMs) {
  // The caller's cseq is overwritten, and the response gets the new number before anything can
  // fail.
  request.cseq = generateCSeq();
  response.cseq = request.cseq;
  SignalMessage message;
  std::string bodyText;
  if (!fillRequestBody(request, message, bodyText, protoType, CTimeOffset::getOffset()))
    return false;
  SIG_LOG(4, "Send Request[%d] %s %s, username:%s\n", request.cseq,
          maskAddressForLog(ip ? ip : "", port).c_str(),
          maskUrlForLog(request.url, protoType).c_str(), request.username.c_str());

  // The receive side keeps one byte for the NUL, so an answer text has at most 8191 bytes, or 8175
  // in modes 1 to 3 with their 16-byte vector.
  std::vector<char> sendBuffer(kTextBufferSize), answerBuffer(kTextBufferSize);
  int length = buildSignalMessage(&message, sendBuffer.data(), kTextBufferSize, protoType);
  if (length <= 0) return false;
  int result = sendRecvRequest(socket, sendBuffer.data(), length, ip, port, answerBuffer.data(),
                               kTextBufferSize, budgetMs, protoType, request.cseq);
  if (result != exchangeSuccess) {
    SIG_LOG(1, "Request[%d] fail, %s\n", request.cseq, exchangeResultText(result));
    return false;
  }
  SignalMessage answer;
  if (parseSignalMessage(&answer, answerBuffer.data(),
                         static_cast<int>(std::strlen(answerBuffer.data())), protoType) <= 0) {
    SIG_LOG(1, "parse response fail,cseq[%d]\n", request.cseq);
    return false;
  }
  // A 401 without a Date skips the resend and is handed back as the final answer.
  if (answer.status == 401 && answer.date[0] != '\0' &&
      !onResponse401(socket, ip, port, request, message, answer, sendBuffer.data(),
                     kTextBufferSize, answerBuffer.data(), kTextBufferSize, protoType, budgetMs))
    return false;

  std::string body = answer.contentLength > 0
                         ? std::string(answer.body, static_cast<size_t>(answer.contentLength))
                         : std::string();
  if (answer.status == 200)
    SIG_LOG(4, "Send Request[%d] Return %d %s\n", request.cseq, 200, answer.reason);
  else
    SIG_LOG(1, "Send Request[%d] Return %d %s, content:%s\n", request.cseq, answer.status,
            answer.reason, bodyForLog(body).c_str());
  response.status = answer.status;
  response.cseq = answer.cseq;
  response.reason = answer.reason;
  response.pcsRequestId = answer.pcsRequestId;
  // Without a body in the answer, response.body keeps what the caller had in it.
  if (!body.empty()) parseXmlBody(body, response.body);
  return answer.status == 200;
}

}  // namespace Tou
}  // namespace Vornex
