// Request/answer exchanges with a P2P server over UDP: the resend schedule,
// the repetition of a request refused with 401 under the server's clock, and
// the synchronous query built on them.
#pragma once

#include <cstdint>

#include "Memory/SharedPtr.h"
#include "Net/Socket.h"
#include "P2PSDK/QueryRequest.h"
#include "P2PSDK/SignalMessage.h"

namespace Vornex {
namespace Tou {

typedef Memory::SharedPtr<DAZEzaruz::Socket> SocketPtr;

// Results of an exchange.
enum ExchangeResult : int {
  exchangeSuccess = 0,
  exchangeSendFail = 1,
  exchangeTimeout = 2,
  exchangeCreateSocketFail = 3
};

// "success", "send fail", "request timeout", "create socket fail", else "Unknown".
const char* exchangeResultText(int result);

// Sends the text to ip:port and waits for its answer: resends after 500 ms
// and after another 1000 ms, then waits out the rest of the budget. Only a
// datagram from ip:port whose text (deciphered by `mode`, read in the
// dialect `mode`) parses with CSeq `cseq` is the answer; anything else is
// dropped and counted. The answer text is NUL-terminated in `answer`. An
// empty socket is replaced by a datagram socket of this exchange's own.
int sendRecvRequest(SocketPtr socket, const char* text, int length, const char* ip, int port,
                    char* answer, int answerSize, int budgetMs, int mode, int cseq);
// The same with one send and one wait of `waitMs`.
int sendRecvRequestAuth(SocketPtr socket, const char* text, int length, const char* ip,
                        int port, char* answer, int answerSize, int waitMs, int mode, int cseq);

// True when both hold the same IPv4 address and port (the sender check of
// every exchange and answer reader).
bool sameEndpoint(const DAZEzaruz::Address& a, const DAZEzaruz::Address& b);

// Datagrams dropped by the exchanges because of their sender or CSeq, since
// the process started.
uint64_t droppedAnswerCount();

// Repeats a request that got a 401 with a Date: up to three times, Created
// set to that Date and the digest computed again, waiting 200 ms, 400 ms,
// then the rest of the budget. True when an answer came and parses into
// `answer` (whatever its status).
bool onResponse401(SocketPtr socket, const char* ip, int port, const QueryRequest& request,
                   SignalMessage& requestMessage, SignalMessage& answer, char* sendBuffer,
                   int sendSize, char* answerBuffer, int answerSize, int protoType,
                   int budgetMs);

// One synchronous query: numbers, fills, sends the request and reads the
// answer into `response`; a 401 with a Date is repeated once by
// onResponse401. True only when the final answer has status 200.
bool HttpQuery(SocketPtr socket, QueryRequest& request, const char* ip, int port,
               QueryResponse& response, int protoType, int budgetMs);

}  // namespace Tou
}  // namespace Vornex
