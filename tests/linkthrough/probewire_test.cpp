// The prober's texts in both dialects, as fixed byte strings.
#include <gtest/gtest.h>

#include <string>

#include "LinkThrough/NatProbeWire.h"

using namespace Vornex::Tou;

namespace {

// Requests are built and compared whole with literal texts, then handmade HTTP answers go through
// the two readers and the parsed fields are checked. The number passed to each call picks the
// dialect: 0 for the ZUVUZ request lines, 2 for the GET lines with qmex tags.
TEST(ProbeWireTest, QueriesAndProbesInBothDialects) {
  std::string text;
  ASSERT_TRUE(buildStunServerQuery(0, "pc", text));
  EXPECT_EQ(text, "ZUVUZ /online/stun HTTP/1.1\r\nX-ToUType: pc\r\n\r\n");
  ASSERT_TRUE(buildStunServerQuery(2, "pc", text));
  EXPECT_EQ(text, "GET /qmex/stun/svrinfo HTTP/1.1\r\nQMEX-ToUType: pc\r\n\r\n");

  // 4000000000 is above 2147483647, so a sequence number handled as a signed 32-bit value would
  // show up as negative here.
  ASSERT_TRUE(buildStunProbe(0, "pc", 4000000000u, text));
  const std::string body0 =
      "<body><seq>4000000000</seq><replaceHost>0</replaceHost><replacePort>0</replacePort></body>";
  EXPECT_EQ(text, "ZUVUZ /p2p/stun/probe HTTP/1.1\r\nX-ToUType: pc\r\nContent-Type: \r\n"
                  "Content-Length: " + std::to_string(body0.size()) + "\r\n\r\n" + body0);
  ASSERT_TRUE(buildStunProbe(2, "pc", 7, text));
  const std::string body2 =
      "<qmex><Seq>7</Seq><ReplaceIp>0</ReplaceIp><ReplacePort>0</ReplacePort></qmex>";
  EXPECT_EQ(text, "GET /qmex/stun/nat-probe HTTP/1.1\r\nQMEX-ToUType: pc\r\nContent-Type: \r\n"
                  "Content-Length: " + std::to_string(body2.size()) + "\r\n\r\n" + body2);

  EXPECT_FALSE(buildStunServerQuery(1, "pc", text));
  // CR LF in the client type would end the header line and start another, so the build is refused.
  EXPECT_FALSE(buildStunServerQuery(0, "a\r\nb", text));
  // The last successful build left a probe in text, so finding it empty shows that a refused build
  // clears the output.
  EXPECT_TRUE(text.empty());
}

// Content-Length is taken from the body itself, so these answers are always complete.
std::string answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ProbeWireTest, AnswersOfTheQmexDialect) {
  std::string server = answer(
      "<qmex><STUN>203.0.113.5:3478</STUN><Ports>3</Ports><DetectionCycle>90</DetectionCycle>"
      "</qmex>");
  StunServerAnswer s;
  ASSERT_TRUE(readStunServerAnswer(server.data(), static_cast<int>(server.size()), 2, s));
  EXPECT_EQ(s.stunHost, "203.0.113.5");
  EXPECT_EQ(s.stunPort, 3478u);
  EXPECT_EQ(s.portCount, 3u);
  EXPECT_TRUE(s.hasCheckSpace);
  EXPECT_EQ(s.checkSpaceSeconds, 90u);

  std::string probe = answer("<qmex><Ip>203.0.113.1</Ip><Port>40001</Port><Seq>12</Seq></qmex>");
  StunProbeAnswer p;
  ASSERT_TRUE(readStunProbeAnswer(probe.data(), static_cast<int>(probe.size()), 2, p));
  EXPECT_EQ(p.seq, 12u);
  EXPECT_EQ(p.mappedPort, 40001u);

  // Port and seq are present; the absent ip alone makes the reader refuse the answer.
  std::string noIp = answer("<body><port>40001</port><seq>12</seq></body>");
  EXPECT_FALSE(readStunProbeAnswer(noIp.data(), static_cast<int>(noIp.size()), 0, p));
  // Announces 90 bytes but carries the 6 of "<body>", so the answer counts as incomplete.
  std::string shortBody = "HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n<body>";
  EXPECT_FALSE(readStunServerAnswer(shortBody.data(), static_cast<int>(shortBody.size()), 0, s));
}

}  // namespace
