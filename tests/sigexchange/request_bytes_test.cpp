// The exact bytes of requests as the simulated server records them: the
// synchronous query and the channel client, in both dialects, with the WSSE
// digest recomputed by the openssl program.
#include <ctime>

#include "P2PSDK/P2PSDKChannelClient.h"
#include "P2PSDK/SignalExchange.h"
#include "ServerPacedClock.h"
#include "SimHarness.h"

using namespace Vornex::Tou;
using harness::capture;

namespace {

// Replaces the drawn parts of a recorded request (CSeq, Nonce, Created,
// PasswordDigest) in a hand-written text by the recorded ones, after
// checking that the digest is the one openssl computes for them.
std::string expectedWithDrawnParts(const std::string& recorded, std::string handText,
                                   const std::string& prefix, const std::string& user,
                                   const std::string& password) {
  // The patterns for CSeq and Nonce allow a minus sign, because both numbers are written as signed
  // values.
  std::string cseq = capture(recorded, "CSeq: (-?[0-9]+)\r\n");
  std::string digest = capture(recorded, "PasswordDigest=\"([^\"]*)\"");
  std::string nonce = capture(recorded, "Nonce=\"(-?[0-9]+)\"");
  std::string created = capture(recorded, "Created=\"([^\"]*)\"");
  EXPECT_FALSE(cseq.empty());
  EXPECT_FALSE(nonce.empty());
  // The hashed text is nonce, created and secret joined without separators, and the secret itself
  // is prefix, user and password joined by colons. For the first test below it ends in
  // RyP2P:admin:s3cret. The recorded digest has to match, so a wrong prefix for a dialect shows
  // here before the whole texts are compared.
  EXPECT_EQ(harness::opensslSha1Base64(nonce + created + prefix + ":" + user + ":" + password),
            digest);
  long long createdSeconds = 0;
  EXPECT_TRUE(sim::readIso(created, createdSeconds)) << created;
  // Created must lie less than 60 seconds from the test's own clock on either side. It differs
  // from run to run, so a fixed text could not be compared.
  EXPECT_LT(std::llabs(createdSeconds - static_cast<long long>(time(nullptr))), 60);
  // Only the first occurrence of a mark is replaced, and a hand text without the mark is left as
  // it is. A mark that stays behind cannot match the recording, so the caller's comparison of the
  // full texts catches it.
  for (auto& [mark, value] : {std::pair<std::string, std::string>{"{CSEQ}", cseq},
                              {"{NONCE}", nonce}, {"{CREATED}", created}, {"{DIGEST}", digest}}) {
    size_t at = handText.find(mark);
    if (at != std::string::npos) handText.replace(at, mark.size(), value);
  }
  return handText;
}


// Each case counts exactly the requests it made: exchange time paced by the
// server, so no resend goes while the server's thread waits for a CPU.
class RequestBytes : public harness::SimFixture {
 protected:
  // Base class parts are built before this member and destroyed after it, so the clock can hold on
  // to the server it is given.
  harness::ServerPacedClock paced{server};
};

}  // namespace

TEST_F(RequestBytes, QueryInDialectZeroWithoutBody) {
  // The server has to be running before the query, which takes its port from server.port().
  startSim(harness::simConfig(0));
  QueryRequest request;
  request.kind = SignalKind::DialectGet;
  request.url = "/probe/p2psrv";
  request.useWsse = true;
  request.username = "admin";
  request.password = "s3cret";
  request.pcsRequestId = "req-9";
  request.touType = "PC";
  QueryResponse response;
  ASSERT_TRUE(HttpQuery(SocketPtr(), request, "127.0.0.1", server.port(), response, 0, 2000));
  EXPECT_EQ(200, response.status);
  // The test sets no CSeq. The query leaves the number it drew in request.cseq, and the answer
  // must carry the same one.
  EXPECT_EQ(request.cseq, response.cseq);

  auto records = server.records();
  ASSERT_EQ(1u, records.size());
  // A query without a body takes the ZUVUZ token and ends right after the WSSE header: neither
  // Content-Type nor Content-Length is written.
  const char hand[] =
      "ZUVUZ /probe/p2psrv HTTP/1.1\r\n"
      "X-Version: 6.7.15\r\n"
      "X-Sversion: 1.1.0\r\n"
      "x-pcs-request-id: req-9\r\n"
      "X-ToUType: PC\r\n"
      "CSeq: {CSEQ}\r\n"
      "Authorization: WSSE profile=\"UsernameToken\"\r\n"
      "X-WSSE: UsernameToken Username=\"admin\", PasswordDigest=\"{DIGEST}\", "
      "Nonce=\"{NONCE}\", Created=\"{CREATED}\"\r\n"
      "\r\n";
  EXPECT_EQ(expectedWithDrawnParts(records[0].text, hand, "RyP2P", "admin", "s3cret"),
            records[0].text);
  EXPECT_EQ(std::to_string(request.cseq), capture(records[0].text, "CSeq: (-?[0-9]+)"));
}

TEST_F(RequestBytes, QueryInDialectTwoWithBodyIsDecipheredByTheServer) {
  sim::SimConfig config = harness::simConfig(2);
  config.onlineDevices = {"ABC"};
  config.devInfoJson = R"({"model":"X1"})";
  startSim(config);
  QueryRequest request;
  request.kind = SignalKind::DialectPost;
  request.url = "/qmex/dev-queryinfo/ABC";
  request.useWsse = true;
  request.username = "admin";
  request.password = "s3cret";
  request.touType = "PC";
  // This one entry becomes the whole body, <qmex><Nonce>5</Nonce></qmex>. Its length is 6 + 7 + 1
  // + 8 + 7 = 29, the Content-Length expected below, which therefore counts the readable text that
  // the server records.
  request.body[msgKeyNonce] = "5";
  QueryResponse response;
  ASSERT_TRUE(HttpQuery(SocketPtr(), request, "127.0.0.1", server.port(), response, 2, 2000));

  auto records = server.records();
  ASSERT_EQ(1u, records.size());
  // No pcsRequestId was set, so its header is missing here, while Content-Type is written with an
  // empty value and a blank after the colon. Both details count, as the comparison is byte for
  // byte.
  const char hand[] =
      "POST /qmex/dev-queryinfo/ABC HTTP/1.1\r\n"
      "QMEX-Version: 6.7.15\r\n"
      "QMEX-Sversion: 1.1.0\r\n"
      "QMEX-ToUType: PC\r\n"
      "CSeq: {CSEQ}\r\n"
      "Authorization: WSSE profile=\"UsernameToken\"\r\n"
      "QMEX-WSSE: UsernameToken Username=\"admin\", PasswordDigest=\"{DIGEST}\", "
      "Nonce=\"{NONCE}\", Created=\"{CREATED}\"\r\n"
      "Content-Type: \r\n"
      "Content-Length: 29\r\n"
      "\r\n"
      "<qmex><Nonce>5</Nonce></qmex>";
  EXPECT_EQ(expectedWithDrawnParts(records[0].text, hand, "KORVAP2P", "admin", "s3cret"),
            records[0].text);
  EXPECT_EQ("6.7.15", response.body[msgKeyDevVersion]);
  EXPECT_FALSE(response.body[msgKeyInfo].empty());
}

TEST_F(RequestBytes, ChannelClientDatagramsInBothDialects) {
  // The same body keys give different tags per dialect: msgKeyIdentify is written as Identify
  // inside <body> in dialect 0 and as Mark inside <qmex> in dialect 2. That makes the lengths 55
  // and 47 for equal values.
  struct Case {
    int dialect;
    const char* path;
    bool withBody;
    const char* hand;
    const char* prefix;
  } cases[] = {
      {0, "p2p-channel", true,
       "RUREDE /device/ABC/p2p-channel HTTP/1.1\r\n"
       "X-Version: 6.7.15\r\n"
       "X-Sversion: 1.1.0\r\n"
       "x-pcs-request-id: rid-1\r\n"
       "X-ToUType: PC\r\n"
       "CSeq: {CSEQ}\r\n"
       "Authorization: WSSE profile=\"UsernameToken\"\r\n"
       "X-WSSE: UsernameToken Username=\"admin\", PasswordDigest=\"{DIGEST}\", "
       "Nonce=\"{NONCE}\", Created=\"{CREATED}\"\r\n"
       "Content-Type: \r\n"
       "Content-Length: 55\r\n"
       "\r\n"
       "<body><Identify>a 1b</Identify><Nonce>77</Nonce></body>",
       "RyP2P"},
      {0, "p2p-channel", false,
       "ZUVUZ /device/ABC/p2p-channel HTTP/1.1\r\n"
       "X-Version: 6.7.15\r\n"
       "X-Sversion: 1.1.0\r\n"
       "x-pcs-request-id: rid-1\r\n"
       "X-ToUType: PC\r\n"
       "CSeq: {CSEQ}\r\n"
       "Authorization: WSSE profile=\"UsernameToken\"\r\n"
       "X-WSSE: UsernameToken Username=\"admin\", PasswordDigest=\"{DIGEST}\", "
       "Nonce=\"{NONCE}\", Created=\"{CREATED}\"\r\n"
       "\r\n",
       "RyP2P"},
      {2, "tunnel-p2p", true,
       "POST /qmex/ABC/tunnel-p2p HTTP/1.1\r\n"
       "QMEX-Version: 6.7.15\r\n"
       "QMEX-Sversion: 1.1.0\r\n"
       "qmex-pcs-request-id: rid-1\r\n"
       "QMEX-ToUType: PC\r\n"
       "CSeq: {CSEQ}\r\n"
       "Authorization: WSSE profile=\"UsernameToken\"\r\n"
       "QMEX-WSSE: UsernameToken Username=\"admin\", PasswordDigest=\"{DIGEST}\", "
       "Nonce=\"{NONCE}\", Created=\"{CREATED}\"\r\n"
       "Content-Type: \r\n"
       "Content-Length: 47\r\n"
       "\r\n"
       "<qmex><Mark>a 1b</Mark><Nonce>77</Nonce></qmex>",
       "KORVAP2P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hand).substr(0, 40));
    // A new server for each case starts with no records, so records()[0] below is the request of
    // this case.
    sim::SimServer sim;
    std::string error;
    harness::installKeys();
    ASSERT_TRUE(sim.start(harness::simConfig(c.dialect), error)) << error;
    int port = 0;
    CP2PSDKChannelClient client(harness::boundUdpSocket(port), c.dialect);
    P2PMessage message;
    message.sub = "ABC";
    message.path = c.path;
    message.requestId = "rid-1";
    // Having a body or not is what chooses the method token: the two dialect 0 cases differ in
    // nothing else, yet one expects RUREDE and the other ZUVUZ.
    if (c.withBody) {
      message.body[msgKeyIdentify] = "a 1b";
      message.body[msgKeyNonce] = "77";
    }
    ASSERT_TRUE(client.sendRequest(harness::serverRecord(sim.port(), c.dialect), message, true));
    EXPECT_NE(0u, message.cseq);
    // The client sends a datagram, so a successful send does not mean that the server has stored
    // it yet. Reading the records without this wait would race with the server.
    ASSERT_TRUE(sim.waitForRecords(1, 2000));
    std::string recorded = sim.records()[0].text;
    EXPECT_EQ(expectedWithDrawnParts(recorded, c.hand, c.prefix, "admin", "s3cret"), recorded);
    // message.cseq is unsigned but goes out as a signed number, hence the cast: 4294967295 would
    // be written as -1.
    EXPECT_EQ(std::to_string(static_cast<int>(message.cseq)), capture(recorded, "CSeq: (-?[0-9]+)"));
  }
}
