// What a 200 answer to "p2p-channel" brings, read without a link: enciphered
// device addresses (written by the simulated device's own code), the device's
// id as the peer id, numbers clamped, defaults for absent fields.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "Client/P2PChannelAnswer.h"
#include "LinkHarness.h"
#include "SimDeviceAuth.h"

using namespace Vornex::Tou;

namespace {

TEST(P2PChannelAnswer, NumbersAreClampedAndPartial) {
  const struct {
    const char* text;
    int value;
  } cases[] = {{"0", 0},  {"3", 3},   {"-2", -2},         {" 7", 7},
               {"12x", 12}, {"", 0}, {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}};
  for (const auto& c : cases) EXPECT_EQ(bodyInt(c.text), c.value) << c.text;
}

TEST(P2PChannelAnswer, EncipheredAddressesAndDefaults) {
  ::setenv("PELLIX_LOCALADDR_IV", linklab::kLocalAddrIv, 0);
  const std::string digest = sim::loginDigest("admin", "pw", "salt");
  MsgKeyMap body;
  body[msgKeyNonce] = "4242";
  body[msgKeyLocalAddr] =
      sim::encryptLocalAddr(digest, "4242", true, linklab::kLocalAddrIv, "192.168.2.2:4000");
  body[msgKeyIpEncrptV2] = "true";
  body[msgKeyIdentify] = "a 1b 0 ff 3 4 5 6";
  body[msgKeySVersion] = "1.1.0";
  body[msgKeyNatValueT] = "2";
  P2PChannelAnswer answer = readP2PChannelAnswer(body, "admin", "pw", "salt", "");
  EXPECT_FALSE(answer.decryptFailed);
  ASSERT_EQ(answer.remote.candidateCount, 1);
  EXPECT_STREQ(answer.remote.candidates[0].ip, "192.168.2.2");
  EXPECT_EQ(answer.remote.candidates[0].port, 4000);
  const uint8_t id[8] = {0x0a, 0x1b, 0x00, 0xff, 3, 4, 5, 6};
  EXPECT_EQ(std::memcmp(answer.remote.peerId, id, 8), 0);
  EXPECT_EQ(answer.policy, "p2p,udprelay");
  EXPECT_FALSE(answer.hasPolicy);
  EXPECT_EQ(answer.natValueT, 2);
  EXPECT_FALSE(answer.hasRealNatValueT);
  EXPECT_EQ(answer.publicIp, "");
  EXPECT_EQ(answer.lanIps, std::set<std::string>{"192.168.2.2"});

  // A wrong password deciphers to no address list: the device's LAN addresses are left out.
  P2PChannelAnswer wrong = readP2PChannelAnswer(body, "admin", "other", "salt", "");
  EXPECT_EQ(wrong.remote.candidateCount, 0);
  EXPECT_FALSE(wrong.addressesRead);
  EXPECT_TRUE(wrong.lanIps.empty());
}

// The device's LAN addresses, the only senders a local link believes beside
// the P2P kind: plain, octet-complemented, or none.
TEST(P2PChannelAnswer, DeviceLanAddresses) {
  const struct {
    const char* localAddr;  // null: absent
    const char* ipEncrpt;   // null: absent
    std::set<std::string> lanIps;
  } cases[] = {
      {"10.77.0.2,192.168.2.2:4000", nullptr, {"10.77.0.2", "192.168.2.2"}},
      {"245.178.255.253:4000", "true", {"10.77.0.2"}},
      {"10.77.0.2,name,::1,300.1.1.1,:4000", nullptr, {"10.77.0.2"}},
      {"10.77.0.2", nullptr, {}},  // no port: no list
      {nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.localAddr ? c.localAddr : "(none)");
    MsgKeyMap body;
    if (c.localAddr) body[msgKeyLocalAddr] = c.localAddr;
    if (c.ipEncrpt) body[msgKeyIpEncrpt] = c.ipEncrpt;
    EXPECT_EQ(readP2PChannelAnswer(body, "admin", "pw", "salt", "").lanIps, c.lanIps);
  }
}

}  // namespace
