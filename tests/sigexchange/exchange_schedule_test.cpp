// The resend schedule and results of one exchange, answers from the wrong
// sender or to another request, and the datagram encryption of dialect 2.
#include <cstdio>
#include <fstream>
#include <vector>

#include "LogCapture.h"
#include "P2PSDK/SignalCipher.h"
#include "P2PSDK/SignalExchange.h"
#include "SimCrypto.h"
#include "ServerPacedClock.h"
#include "SimHarness.h"

using namespace Vornex::Tou;

namespace {

// A server probe with a valid WSSE block, as the library writes it.
std::string probeText(int dialect, int cseq) {
  // Takes the same two steps for either dialect: fillRequestBody turns the request into a message
  // with its WSSE fields, then buildSignalMessage writes it as text. The cseq is set by the caller
  // so that it can be matched against the answer.
  QueryRequest request;
  request.cseq = cseq;
  request.url = dialect == 0 ? "/probe/p2psrv" : "/qmex/svr-probe";
  request.useWsse = true;
  request.username = "admin";
  request.password = "s3cret";
  SignalMessage message;
  std::string body;
  EXPECT_TRUE(fillRequestBody(request, message, body, dialect, 0));
  char text[8192];
  int length = buildSignalMessage(&message, text, sizeof text, dialect);
  // A failed build gives an empty string; a negative length would otherwise turn into a huge size.
  return std::string(text, static_cast<size_t>(length > 0 ? length : 0));
}

class ExchangeSchedule : public harness::SimFixture {};

}  // namespace

// The request is sent again after 500 ms, so a budget of 300 allows one send and 1200 allows two.
// An answer from the wrong port, with the wrong CSeq or without a readable head is counted as
// dropped and does not end the wait, so the second send still brings success.
TEST_F(ExchangeSchedule, BudgetsAndScriptsGiveTheirSendsAndResults) {
  struct Case {
    const char* name;
    int budgetMs;
    const char* rule;
    int result;
    size_t sends;
    uint64_t droppedAnswers;
  } cases[] = {
      {"300 ms, no answer", 300, "server-probe:drop", exchangeTimeout, 1, 0},
      {"1200 ms, no answer", 1200, "server-probe:drop", exchangeTimeout, 2, 0},
      {"first answer from another port", 1200, "server-probe#1:otherport", exchangeSuccess, 2, 1},
      {"first answer with another CSeq", 1200, "server-probe#1:othercseq", exchangeSuccess, 2, 1},
      {"first answer garbage", 1200, "server-probe#1:garbage", exchangeSuccess, 2, 1},
      {"answered at once", 1200, nullptr, exchangeSuccess, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that its records and the request numbers in rules such as #1
    // start afresh.
    sim::SimServer sim;
    std::string error;
    harness::installKeys();
    ASSERT_TRUE(sim.start(harness::simConfig(0), error)) << error;
    if (c.rule) {
      ASSERT_TRUE(sim.addRule(c.rule, error)) << error;
    }
    std::string text = probeText(0, 4242);
    char answer[8192];
    // The counter keeps running from case to case, so only the difference is compared.
    uint64_t droppedBefore = droppedAnswerCount();
    harness::ServerPacedClock clock(sim);
    const uint64_t start = clock.nowMs();
    // The text is already built, so its CSeq is passed again as the last argument; answers are
    // compared with that number.
    int result = sendRecvRequest(SocketPtr(), text.data(), static_cast<int>(text.size()),
                                 "127.0.0.1", sim.port(), answer, sizeof answer, c.budgetMs, 0,
                                 4242);
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.droppedAnswers, droppedAnswerCount() - droppedBefore);
    ASSERT_EQ(c.sends, sim.records().size());
    ASSERT_EQ(c.sends, clock.sentAt.size());
    EXPECT_EQ(start, clock.sentAt[0]);
    if (c.sends == 2) {
      EXPECT_EQ(500u, clock.sentAt[1] - clock.sentAt[0]);
    }
    if (result == exchangeTimeout) {
      EXPECT_EQ(static_cast<uint64_t>(c.budgetMs), clock.nowMs() - start) << "the budget is spent whole";
    }
    if (result == exchangeSuccess) {
      // The 29 characters are the status line (17) and the CSeq line (12), so the answer handed
      // over is the one to this request.
      EXPECT_EQ(0, std::strncmp(answer, "HTTP/1.1 200 OK\r\nCSeq: 4242\r\n", 29)) << answer;
    }
  }
}

// Port 0 is not a valid destination, so the send itself fails and the result is exchangeSendFail,
// not a timeout.
TEST(ExchangeResult, ASendThatFailsEndsTheExchangeAtOnce) {
  std::string text = probeText(0, 1);
  char answer[64];
  EXPECT_EQ(exchangeSendFail,
            sendRecvRequest(SocketPtr(), text.data(), static_cast<int>(text.size()), "127.0.0.1",
                            0, answer, sizeof answer, 1200, 0, 1));
  EXPECT_STREQ("send fail", exchangeResultText(exchangeSendFail));
  EXPECT_STREQ("request timeout", exchangeResultText(exchangeTimeout));
  EXPECT_STREQ("Unknown", exchangeResultText(7));
}

TEST_F(ExchangeSchedule, DialectTwoRequestIsDecipheredAndAnswered) {
  startSim(harness::simConfig(2));
  QueryRequest request = harness::loginRequest("/qmex/svr-probe");
  QueryResponse response;
  harness::ServerPacedClock clock(server);  // no resend before a slow server's answer
  EXPECT_TRUE(HttpQuery(SocketPtr(), request, "127.0.0.1", server.port(), response, 2, 1000));
  auto records = server.records();
  ASSERT_EQ(1u, records.size());
  // The server's record holds the deciphered text, so a readable request line shows that key,
  // vector and cipher agree on both sides.
  EXPECT_EQ(0u, records[0].text.find("GET /qmex/svr-probe HTTP/1.1\r\nQMEX-Version: 6.7.15\r\n"));
}

// Sixteen bytes are just the length of the vector, with no cipher text after it. Such a datagram
// is passed over, so the query ends as a timeout and not with an error of its own.
TEST_F(ExchangeSchedule, SixteenByteAnswerInDialectTwoIsNoAnswer) {
  startSim(harness::simConfig(2));
  rule("server-probe:short16");
  LogCapture log;
  QueryRequest request = harness::loginRequest("/qmex/svr-probe");
  QueryResponse response;
  EXPECT_FALSE(HttpQuery(SocketPtr(), request, "127.0.0.1", server.port(), response, 2, 300));
  EXPECT_EQ(1u, log.count(1, "Request[" + std::to_string(request.cseq) + "] fail, request timeout\n"));
}

// The openssl program serves as an independent reference: a mistake made alike by the library and
// the simulator's cipher would not show when they only talk to each other.
TEST(ExchangeCipher, AnswerEncipheredByTheOpensslProgramIsRead) {
  harness::installKeys();
  const std::string text = "HTTP/1.1 200 OK\r\nCSeq: 12\r\n\r\n";
  const std::string iv = "0123456789ABCDEF";
  char plainPath[] = "/tmp/sigexchange-plain-XXXXXX";
  int fd = mkstemp(plainPath);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
  // Closed before openssl opens the file by its path. The file is removed as soon as the cipher
  // text has been read.
  close(fd);
  std::string cipher = harness::run("openssl enc -aes-128-ofb -K " + sim::hex(harness::kMode2Key) +
                                    " -iv " + sim::hex(iv) + " -in " + plainPath);
  unlink(plainPath);
  // OFB does not pad, so the lengths must match. This also stops the test if openssl gave no
  // output.
  ASSERT_EQ(text.size(), cipher.size());

  int port = 0;
  auto socket = harness::boundUdpSocket(port);
  socket->setConnected(true);  // plain receives on a datagram socket
  harness::RawUdp peer;
  peer.sendTo(iv + cipher, port);
  ASSERT_TRUE(harness::readable(*socket, 2000));
  char buffer[256];
  // The length returned leaves out the vector: 45 bytes arrive and 29 are reported. The next check
  // reads the buffer as a C string, so the text must also be closed with a zero.
  ASSERT_EQ(static_cast<int>(text.size()), recvWithMode(*socket, buffer, sizeof buffer, 0, 2));
  EXPECT_EQ(text, std::string(buffer));

  peer.sendTo(iv, port);  // the vector alone: nothing to decipher
  ASSERT_TRUE(harness::readable(*socket, 2000));
  EXPECT_EQ(-1, recvWithMode(*socket, buffer, sizeof buffer, 0, 2));
}
