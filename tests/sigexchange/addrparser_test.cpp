// Address lists and identifiers between message bodies and ICE candidate
// records.
#include <gtest/gtest.h>

#include <cstring>

#include "LogCapture.h"
#include "P2PSDK/Common.h"
#include "Proxy/P2PMessageParser.h"

using namespace Vornex::Tou;
using Vornex::DAZEzaruz::ICEConfig;

namespace {

ICEConfig emptyConfig() {
  ICEConfig config;
  // string2Addr appends after candidateCount instead of starting over, as the nearlyFull case
  // below shows, so a test must begin with a count of zero.
  std::memset(&config, 0, sizeof config);
  return config;
}

std::string addressList(int count, int port) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += (i > 1 ? "," : "") + ("10.0.0." + std::to_string(i));
  return text + ":" + std::to_string(port);
}

}  // namespace

TEST(AddressList, TextsGiveTheirEntries) {
  struct Case {
    const char* text;
    // The most entries taken from this one text. Going over it is no failure: three addresses with
    // a limit of 2 give the first two and true.
    int max;
    bool ok;
    std::vector<std::string> ips;
    int port;
    const char* logged;  // base64-masked text of the "wrong message" line, or null
  } cases[] = {
      {"192.168.1.5,10.0.0.2:40001", 12, true, {"192.168.1.5", "10.0.0.2"}, 40001, nullptr},
      {"1.2.3.4", 12, false, {}, 0, "1.2.3.4"},
      {"", 12, false, {}, 0, nullptr},
      {"1.2.3.4:0", 12, false, {}, 0, "1.2.3.4:0"},
      {"1.2.3.4:65536", 12, false, {}, 0, "1.2.3.4:65536"},
      {"1.2.3.4:80x", 12, false, {}, 0, "1.2.3.4:80x"},
      {"1.2.3.4:65535", 12, true, {"1.2.3.4"}, 65535, nullptr},
      {"device.example,1.2.3.4:80", 12, true, {"1.2.3.4"}, 80, "device.example"},
      {"fe80::1,1.2.3.4:80", 12, true, {"1.2.3.4"}, 80, "fe80::1"},
      {"1.2.3.4,,5.6.7.8:80", 12, true, {"1.2.3.4", "5.6.7.8"}, 80, ""},
      {"1.2.3.4,5.6.7.8,9.9.9.9:80", 2, true, {"1.2.3.4", "5.6.7.8"}, 80, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    ICEConfig config = emptyConfig();
    EXPECT_EQ(c.ok, CP2PMessageParser::string2Addr(c.text, config, c.max));
    // This has to be an ASSERT, because the loop below indexes both lists by the expected size.
    // For the refused texts the expected list is empty, so it also shows that no candidate was
    // left behind.
    ASSERT_EQ(static_cast<int>(c.ips.size()), config.candidateCount);
    for (size_t i = 0; i < c.ips.size(); ++i) {
      EXPECT_STREQ(c.ips[i].c_str(), config.candidates[i].ip);
      EXPECT_EQ(c.port, config.candidates[i].port);
    }
    // A null skips the log check altogether, so those cases say nothing about what is logged. An
    // empty but non-null text is still looked for.
    if (c.logged) {
      EXPECT_EQ(1u, log.count(1, "wrong message: " + encodeBase64Text(c.logged) + "!\n"));
    }
  }
}

// Each source has its own share of the sixteen places: 12 of the 14 local addresses, then 2 of the
// 3 mapped ones, then 2 of the 3 public ones. That puts the last of each group at index 11, 13 and
// 15, which are the entries checked below.
TEST(AddressList, AnswerFillsLocalPortMappedAndPublicSixteenAtMost) {
  MsgKeyMap body = {{msgKeyLocalAddr, addressList(14, 5000)},
                    {msgKeyPortMapAddr, "20.0.0.1,20.0.0.2,20.0.0.3:6000"},
                    {msgKeyPubAddr, "30.0.0.1,30.0.0.2,30.0.0.3:7000"},
                    {msgKeyIdentify, "a 1b 0 ff 3 4 5 6"}};
  ICEConfig config = emptyConfig();
  config.candidateCount = 9;  // zeroed first
  ASSERT_TRUE(CP2PMessageParser::msg2Addr(body, config));
  ASSERT_EQ(16, config.candidateCount);
  EXPECT_STREQ("10.0.0.12", config.candidates[11].ip);
  EXPECT_STREQ("20.0.0.2", config.candidates[13].ip);
  EXPECT_EQ(6000, config.candidates[13].port);
  EXPECT_STREQ("30.0.0.2", config.candidates[15].ip);
  const uint8_t id[8] = {0x0a, 0x1b, 0x00, 0xff, 3, 4, 5, 6};
  // The identifier is written as hexadecimal numbers without leading zeros, so "a" is 0x0a. It is
  // compared as eight raw bytes because a string comparison would stop at the zero in third place.
  EXPECT_EQ(0, std::memcmp(id, config.localId, 8));

  ICEConfig nearlyFull = emptyConfig();
  // One place is left although the limit passed is 2. The size of the candidate array wins over
  // the limit, and storing only the first address still counts as success.
  nearlyFull.candidateCount = 15;
  EXPECT_TRUE(CP2PMessageParser::string2Addr("1.1.1.1,2.2.2.2:9", nearlyFull, 2));
  EXPECT_EQ(16, nearlyFull.candidateCount);
}

TEST(AddressList, DecryptedLocalAddressesAndMissingPublicAddress) {
  LogCapture log;
  ICEConfig config = emptyConfig();
  EXPECT_TRUE(CP2PMessageParser::msg2Addr({{msgKeyLocalAddr, "9.9.9.9:1"}}, "192.168.0.7:4000",
                                          config));
  ASSERT_EQ(1, config.candidateCount);
  EXPECT_STREQ("192.168.0.7", config.candidates[0].ip);
  EXPECT_EQ(1u, log.count(1, "val is empty!\n"));
  EXPECT_EQ(1u, log.count(2, "message to pubAddr fail, []\n"));
  // Here neither the body nor the decrypted text holds an address, and that makes the result
  // false.
  EXPECT_FALSE(CP2PMessageParser::msg2Addr(MsgKeyMap{}, "", config));
}

TEST(AddressList, IdentifyAndAddressesWrittenIntoARequest) {
  ICEConfig config = emptyConfig();
  // The ninth number, 77, is ignored: the identifier written back further down has eight. The
  // public address parsed here is overwritten by the candidates set next.
  CP2PMessageParser::msg2Addr({{msgKeyIdentify, "a 1b 0 ff 3 4 5 6 77"}, {msgKeyPubAddr, "1.1.1.1:1"}},
                              config);
  std::strcpy(config.candidates[0].ip, "10.0.0.1");
  config.candidates[0].port = 5000;
  std::strcpy(config.candidates[1].ip, "1.2.3.4");
  config.candidates[1].port = 6000;
  config.candidateCount = 2;
  MsgKeyMap body;
  ASSERT_TRUE(CP2PMessageParser::addr2Msg(config, {"192.168.0.2", "10.0.0.9", "172.16.0.1"}, body, 2));
  EXPECT_EQ("a 1b 0 ff 3 4 5 6", body[msgKeyIdentify]);
  EXPECT_EQ("10.0.0.9,172.16.0.1:5000", body[msgKeyLocalAddr]);
  EXPECT_EQ("1.2.3.4:6000", body[msgKeyPubAddr]);

  MsgKeyMap second;
  CP2PMessageParser::addr2Msg(config, "5.6.7.8", 7000, second);
  // Comparing the whole map also shows that this overload adds no local address.
  EXPECT_EQ((MsgKeyMap{{msgKeyIdentify, "a 1b 0 ff 3 4 5 6"}, {msgKeyPubAddr, "5.6.7.8:7000"}}),
            second);
  MsgKeyMap agent;
  CP2PMessageParser::agentAddr2Msg("5.6.7.8", 7001, agent);
  EXPECT_EQ("5.6.7.8:7001", agent[msgKeyAgentAddr]);
}

// Unlike the lists above, this takes a single address and has no partial success. The port must
// lie in 1 to 65535; 65536 would become 0 if it were cut to 16 bits before the check.
TEST(AgentAddress, TextsGiveTheRecordOrMinusOne) {
  struct Case {
    const char* text;
    int result;
    const char* ip;
    int port;
  } cases[] = {{"1.2.3.4:9000", 1, "1.2.3.4", 9000}, {"1.2.3.4", -1, "", 0},
               {"relay.example:9000", -1, "", 0},  {"1.2.3.4:0", -1, "", 0},
               {"1.2.3.4:65536", -1, "", 0},       {":9000", -1, "", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh record for each text, so that the empty ip and port 0 expected after a failure
    // cannot be hidden by values from an earlier case.
    AgentRecord agent;
    EXPECT_EQ(c.result, CP2PMessageParser::parseAgentAddr(c.text, agent));
    EXPECT_EQ(c.ip, agent.ip);
    EXPECT_EQ(c.port, agent.port);
  }
  EXPECT_EQ("1.2.3.4", CP2PMessageParser::ipOfAddr("1.2.3.4:9000"));
  // Without a colon the text does not count as an address, so the result is empty and not the text
  // itself.
  EXPECT_EQ("", CP2PMessageParser::ipOfAddr("1.2.3.4"));
}
