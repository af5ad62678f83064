// Bodies quoted in log lines never show secrets or addresses in clear.
#include "LogCapture.h"
#include "P2PSDK/BodyLog.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/SignalExchange.h"
#include "SimHarness.h"

using namespace Vornex::Tou;

// Two kinds of masking are expected. The content of secret elements becomes ***, while addresses
// are put in Base64 so that they can still be recovered from a log. Other elements, such as Error,
// stay readable. A secret element that is cut off before its closing tag is masked up to the end
// of the text.
TEST(BodyLog, SecretsAndAddressesOfBothDialectsAreHidden) {
  struct Case {
    const char* body;
    std::string logged;
  } cases[] = {
      {"<body><Token>t0k</Token><Error>busy</Error></body>",
       "<body><Token>***</Token><Error>busy</Error></body>"},
      {"<qmex><AuthInfo>x</AuthInfo><RandFactor>s</RandFactor><DevInfo>i</DevInfo></qmex>",
       "<qmex><AuthInfo>***</AuthInfo><RandFactor>***</RandFactor><DevInfo>***</DevInfo></qmex>"},
      {"<body><PubAddr>1.2.3.4:5</PubAddr><CQ>9.9.9.9</CQ></body>",
       "<body><PubAddr>" + encodeBase64Text("1.2.3.4:5") + "</PubAddr><CQ>" +
           encodeBase64Text("9.9.9.9") + "</CQ></body>"},
      {"<body><SoleAgentToken>cut short", "<body><SoleAgentToken>***"},
      {"no markup", "no markup"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.logged, bodyForLog(std::string(c.body))) << c.body;
}

class BodyLogQuery : public harness::SimFixture {};

TEST_F(BodyLogQuery, UnauthorisedAnswerWithTokenAndDevAuthShowsNeither) {
  startSim(harness::simConfig(0));
  // The value of PubAddr contains a colon itself, the sign that separates the parts of a rule. It
  // has to arrive whole for the Base64 check below to hold.
  rule("server-probe:status:401:Token=tok-SECRET:DevAuth=auth-SECRET:PubAddr=9.8.7.6:5000");
  LogCapture log;
  QueryRequest request = harness::loginRequest("/probe/p2psrv");
  QueryResponse response;
  EXPECT_FALSE(HttpQuery(SocketPtr(), request, "127.0.0.1", server.port(), response, 0, 1000));
  // The 401 makes the query fail, yet the body is still parsed and handed over unmasked. Masking
  // concerns the log lines alone.
  EXPECT_EQ("tok-SECRET", response.body[msgKeyToken]);
  EXPECT_TRUE(log.mentions("Response 401 with ServerTime["));
  EXPECT_TRUE(log.mentions("content:<body><Token>***</Token><DevAuth>***</DevAuth>"));
  EXPECT_TRUE(log.mentions(encodeBase64Text("9.8.7.6:5000")));
  // The password s3cret is not part of the scripted answer, so looking for it covers what is
  // logged about the request as well.
  for (const char* secret : {"tok-SECRET", "auth-SECRET", "9.8.7.6", "s3cret"})
    EXPECT_FALSE(log.mentions(secret)) << secret;
}
