// The channel client over UDP against the simulated server and over TCP
// against a hand-written stream peer, in both dialects.
#include <netinet/tcp.h>

#include <thread>

#include "../infra/eventually.h"
#include "LogCapture.h"
#include "P2PSDK/P2PSDKChannelClient.h"
#include "SimCrypto.h"
#include "SimHarness.h"
#include "Util/TimeOffset.h"

using namespace Vornex::Tou;
using Vornex::DAZEzaruz::Address;
using Vornex::DAZEzaruz::Socket;
using Vornex::Memory::SharedPtr;

namespace {


// Receives `calls` datagrams, each awaited for the no-progress limit.
void receiveAnswers(CP2PSDKChannelClient& client, Socket& socket, int calls) {
  // Gives up without a failure when nothing arrives in time, so it is the caller's ASSERT on
  // popResponse that reports a missing answer. One recvResponse takes one datagram, which is why
  // each call is preceded by its own wait.
  for (int i = 0; i < calls; ++i) {
    if (!harness::readable(socket, testsupport::kNoProgressMs)) return;
    client.recvResponse();
  }
}

class ChannelClient : public harness::SimFixture {
 protected:
  // The offset belongs to the whole process. Resetting it here, and not at the end of a test body,
  // also covers a test that an ASSERT ends early.
  void TearDown() override { CTimeOffset::setOffsetForTest(0); }
};

}  // namespace

// sendRequest writes the number it chose into the message's cseq, which is how the answers are
// matched to first and second below. After one recvResponse a second pop must fail even though the
// other datagram is already waiting on the socket.
TEST_F(ChannelClient, TwoDatagramsTakeTwoCallsAndKeepTheirOrder) {
  startSim(harness::simConfig(0));
  rule("p2p-channel:status:200:Token=t1");
  int port = 0;
  auto socket = harness::boundUdpSocket(port);
  CP2PSDKChannelClient client(socket, 0);
  P2PMessage first, second;
  first.sub = second.sub = "ABC";
  first.path = second.path = "p2p-channel";
  ASSERT_TRUE(client.sendRequest(harness::serverRecord(server.port(), 0), first, true));
  ASSERT_TRUE(client.sendRequest(harness::serverRecord(server.port(), 0), second, true));
  ASSERT_TRUE(server.waitForRecords(2, testsupport::kNoProgressMs));
  // Both answers wait on the socket before the first receive: the server has
  // sent all it will once idle.
  ASSERT_TRUE(testsupport::eventually([&] { return server.idle(); }));

  SignalResponse answer;
  // popResponse only takes from the client's queue and does not read the socket: an answer is
  // waiting there, but nothing is queued before recvResponse.
  EXPECT_FALSE(client.popResponse(answer));
  ASSERT_TRUE(harness::readable(*socket, testsupport::kNoProgressMs));
  client.recvResponse();
  ASSERT_TRUE(client.popResponse(answer));
  EXPECT_EQ(first.cseq, answer.cseq);
  EXPECT_EQ(200u, answer.status);
  EXPECT_EQ("OK", answer.reason);
  EXPECT_EQ("t1", answer.body[msgKeyToken]);
  EXPECT_FALSE(client.popResponse(answer));
  ASSERT_TRUE(harness::readable(*socket, testsupport::kNoProgressMs));
  client.recvResponse();
  ASSERT_TRUE(client.popResponse(answer));
  EXPECT_EQ(second.cseq, answer.cseq);
}

// The offset is local time minus server time. With the server an hour behind (-3600) it becomes
// +3600, both in this client and for the process. The tolerance of 10 seconds leaves room for the
// time that passes between the server's Date and the check.
TEST_F(ChannelClient, UnauthorisedWithDateSetsDateAndBothOffsets) {
  sim::SimConfig config = harness::simConfig(2);
  config.dateSkewSeconds = -3600;
  startSim(config);
  rule("tunnel-p2p:status:401");
  CTimeOffset::setOffsetForTest(0);
  int port = 0;
  auto socket = harness::boundUdpSocket(port);
  CP2PSDKChannelClient client(socket, 2);
  P2PMessage message;
  message.sub = "ABC";
  message.path = "tunnel-p2p";
  ASSERT_TRUE(client.sendRequest(harness::serverRecord(server.port(), 2), message, true));
  receiveAnswers(client, *socket, 1);
  SignalResponse answer;
  ASSERT_TRUE(client.popResponse(answer));
  EXPECT_EQ(401u, answer.status);
  long long date = 0;
  ASSERT_TRUE(sim::readIso(answer.date, date)) << answer.date;
  EXPECT_NEAR(3600, client.getTimeOffset(), 10);
  EXPECT_NEAR(3600, CTimeOffset::getOffset(), 10);

  // The next request's Created follows this client's offset.
  P2PMessage again;
  again.path = "/probe/p2psrv";
  ASSERT_TRUE(client.sendRequest(harness::serverRecord(server.port(), 2), again, true));
  ASSERT_TRUE(server.waitForRecords(2, testsupport::kNoProgressMs));
  sim::SimMessage request;
  sim::WsseFields wsse;
  ASSERT_TRUE(sim::parseRequest(server.records()[1].text, request));
  ASSERT_TRUE(sim::parseWsse(*request.header("QMEX-WSSE"), wsse));
  long long created = 0;
  ASSERT_TRUE(sim::readIso(wsse.created, created));
  // Created is the local clock minus the offset: now - 3600 lands on the server's own time, close
  // to the Date of the 401. Without the correction the two would lie an hour apart.
  EXPECT_NEAR(static_cast<double>(date), static_cast<double>(created), 10);
}

TEST_F(ChannelClient, AnswerFromASenderNotAskedIsDropped) {
  startSim(harness::simConfig(0));
  rule("p2p-channel:status:200");
  int port = 0;
  auto socket = harness::boundUdpSocket(port);
  CP2PSDKChannelClient client(socket, 0);
  P2PMessage message;
  message.sub = "ABC";
  message.path = "p2p-channel";
  ASSERT_TRUE(client.sendRequest(harness::serverRecord(server.port(), 0), message, true));

  // The stranger sends from the same loopback address and with the right CSeq, so only its port
  // tells it from the server. An address comparison without the port would let it through.
  harness::RawUdp stranger;
  stranger.sendTo("HTTP/1.1 200 OK\r\nCSeq: " + std::to_string(static_cast<int>(message.cseq)) +
                      "\r\n\r\n",
                  port);
  // Two reads cover both datagrams, and it does not matter which comes first: one is dropped and
  // counted, the other is queued.
  receiveAnswers(client, *socket, 2);
  SignalResponse answer;
  ASSERT_TRUE(client.popResponse(answer));
  EXPECT_EQ(message.cseq, answer.cseq);
  EXPECT_FALSE(client.popResponse(answer));
  EXPECT_EQ(1u, client.foreignDropCount());

  // A broadcast reader takes any sender and names it.
  stranger.sendTo("HTTP/1.1 200 OK\r\nCSeq: 5\r\nx-pcs-request-id: r5\r\n\r\n", port);
  ASSERT_TRUE(harness::readable(*socket, 2000));
  Address from;
  // No request with CSeq 5 went to this sender, yet the answer is accepted. The caller gets the
  // address in from and has to judge the sender itself.
  ASSERT_TRUE(client.recvResponseFrom(from));
  EXPECT_STREQ("127.0.0.1", from.getIp());
  ASSERT_TRUE(client.popResponse(answer));
  EXPECT_EQ("r5", answer.requestId);
}

namespace {

// A loopback TCP peer that accepts the client's stream and writes to it.
class StreamPeer {
 public:
  StreamPeer() {
    listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system pick a free port, which getsockname reads back once the socket is
    // bound.
    sockaddr_in address = harness::RawUdp::loopback(0);
    bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listenFd_, 1);
    socklen_t length = sizeof address;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~StreamPeer() {
    if (fd_ >= 0) close(fd_);
    close(listenFd_);
  }
  // Must be called before write or readAll, as fd_ is -1 until then. Both ends run on one thread:
  // the kernel completes the handshake for a listening socket, so connect can return before accept
  // is called.
  SharedPtr<Socket> connectClient() {
    SharedPtr<Socket> client(new Socket(0));
    EXPECT_EQ(0, client->connect(Address("127.0.0.1", static_cast<unsigned short>(port_)), 2000));
    fd_ = accept(listenFd_, nullptr, nullptr);
    int one = 1;
    // Sends small writes at once instead of holding them back to be joined, so that the parts of a
    // split answer really arrive separately.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return client;
  }
  void write(const std::string& bytes) {
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::send(fd_, bytes.data(), bytes.size(), 0));
  }
  // Returns as soon as atLeast bytes are there, and may return more than that. It returns less if
  // the client closes or the read fails. There is no time limit, so asking for more than the
  // client sends blocks the test.
  std::string readAll(size_t atLeast) {
    std::string got;
    char buffer[4096];
    while (got.size() < atLeast) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int listenFd_ = -1;
  int fd_ = -1;
  int port_ = 0;
};

// One answer on the stream: in clear, or its own vector and cipher.
std::string onStream(int dialect, const std::string& text) {
  if (dialect == 0) return text;
  // A new vector for each answer, put in clear before the cipher text. OFB adds no padding, so the
  // wire form is exactly 16 bytes longer than the text.
  std::string iv = sim::randomBytes(16);
  return iv + sim::aesOfb(harness::kMode2Key, iv, text);
}

// Lets the written bytes arrive, then reads once.
void readOnce(CP2PSDKChannelClient& client, Socket& socket) {
  harness::readable(socket, 2000);
  // The wait above ends with the first bytes to arrive; the pause gives the rest of a longer write
  // time to follow.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  client.recvTcpResponse();
}

}  // namespace

// Each dialect gets its own connection and runs three steps: an answer cut in two, two answers in
// one write, and a broken head followed by a good answer. The client must keep an unfinished
// answer between reads and must also take more than one answer out of a single read.
TEST_F(ChannelClient, StreamAnswersSplitOrJoinedArriveWhole) {
  harness::installKeys();
  const std::string first =
      "HTTP/1.1 200 OK\r\nCSeq: 11\r\nContent-Length: 31\r\n\r\n<body><Token>abc</Token></body>";
  const std::string second = "HTTP/1.1 404 Not Found\r\nCSeq: 12\r\n\r\n";
  const std::string third =
      "HTTP/1.1 401 Unauthorized\r\nCSeq: 13\r\nDate: 2026-12-13T07:21:33Z\r\n\r\n";
  for (int dialect : {0, 2}) {
    SCOPED_TRACE(dialect);
    StreamPeer peer;
    auto socket = peer.connectClient();
    CP2PSDKChannelClient client(socket, dialect);
    SignalResponse answer;

    std::string wire = onStream(dialect, first);
    // In clear, 20 bytes end inside the word CSeq (17 for the status line, then "CSe"). In dialect
    // 2 they are the 16 bytes of the vector and only 4 of cipher, so the vector must be kept until
    // the rest comes.
    peer.write(wire.substr(0, 20));
    readOnce(client, *socket);
    EXPECT_FALSE(client.popResponse(answer));
    peer.write(wire.substr(20));
    readOnce(client, *socket);
    ASSERT_TRUE(client.popResponse(answer));
    EXPECT_EQ(11u, answer.cseq);
    EXPECT_EQ("abc", answer.body[msgKeyToken]);

    // Neither answer has a Content-Length, so each one ends at its blank line. In dialect 2 the
    // client must find that end exactly, because the next 16 bytes are the vector of the following
    // answer and not cipher text.
    peer.write(onStream(dialect, second) + onStream(dialect, third));
    readOnce(client, *socket);
    ASSERT_TRUE(client.popResponse(answer));
    EXPECT_EQ(12u, answer.cseq);
    EXPECT_EQ(404u, answer.status);
    ASSERT_TRUE(client.popResponse(answer));
    EXPECT_EQ(13u, answer.cseq);
    EXPECT_EQ("2026-12-13T07:21:33Z", answer.date);
    EXPECT_FALSE(client.popResponse(answer));

    // A malformed head drops what is kept; the next answer still arrives.
    LogCapture log;
    // The status line has no status code. This is read before the good answer is written, because
    // the client drops everything it holds at that moment and would lose a good answer that had
    // arrived with it.
    peer.write(onStream(dialect, "HTTP/1.1\r\nCSeq: 1\r\n\r\n"));
    readOnce(client, *socket);
    peer.write(onStream(dialect, second));
    readOnce(client, *socket);
    ASSERT_TRUE(client.popResponse(answer));
    EXPECT_EQ(12u, answer.cseq);
    EXPECT_TRUE(log.mentions("malformed message head"));
  }
  CTimeOffset::setOffsetForTest(0);
}

TEST_F(ChannelClient, TcpRequestUsesThePlainTokensAndTheDialectCipher) {
  harness::installKeys();
  for (int dialect : {0, 2}) {
    SCOPED_TRACE(dialect);
    StreamPeer peer;
    CP2PSDKChannelClient client(peer.connectClient(), dialect);
    P2PMessage message;
    message.path = "/tcprelay/client-bind";
    // With false as the last argument no WSSE header is written, as the comparison with the full
    // text shows.
    ASSERT_TRUE(client.sendTcpRequest(harness::serverRecord(0, dialect), message, false));
    std::string wire = peer.readAll(40);
    // OFB combines the text with a key stream, so the same function enciphers and deciphers. In
    // dialect 2 the first 16 bytes are the vector and the rest is the request.
    std::string text = dialect == 0 ? wire : sim::aesOfb(harness::kMode2Key, wire.substr(0, 16),
                                                         wire.substr(16));
    std::string versionHeader = dialect == 0 ? "X-Version" : "QMEX-Version";
    std::string sVersionHeader = dialect == 0 ? "X-Sversion" : "QMEX-Sversion";
    std::string touHeader = dialect == 0 ? "X-ToUType" : "QMEX-ToUType";
    EXPECT_EQ("GET /tcprelay/client-bind HTTP/1.1\r\n" + versionHeader + ": 6.7.15\r\n" +
                  sVersionHeader + ": 1.1.0\r\n" + touHeader + ": PC\r\nCSeq: " +
                  std::to_string(static_cast<int>(message.cseq)) + "\r\n\r\n",
              text);
  }
}

// Of 70 answers the queue of 64 loses the 6 oldest, so numbers 7 to 70 remain in order. The six
// losses are counted one by one but give a single log line.
TEST_F(ChannelClient, QueueKeepsTheNewestSixtyFourAnswers) {
  StreamPeer peer;
  auto socket = peer.connectClient();
  CP2PSDKChannelClient client(socket, 0);
  std::string burst;
  for (int cseq = 1; cseq <= 70; ++cseq)
    burst += "HTTP/1.1 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
  LogCapture log;
  peer.write(burst);
  // The burst is 2021 bytes, 28 or 29 for each answer. The loop after this read goes on until the
  // socket stays quiet for 100 ms, so the result does not depend on how the stream is cut up.
  readOnce(client, *socket);
  while (harness::readable(*socket, 100)) client.recvTcpResponse();
  SignalResponse answer;
  std::vector<uint32_t> cseqs;
  while (client.popResponse(answer)) cseqs.push_back(answer.cseq);
  ASSERT_EQ(64u, cseqs.size());
  EXPECT_EQ(7u, cseqs.front());
  EXPECT_EQ(70u, cseqs.back());
  EXPECT_EQ(6u, client.overflowCount());
  EXPECT_EQ(1u, log.count(2, "answer queue full (64), the oldest answers are dropped\n"));
}
