// Log texts of the signalling layer, and no secret or id in clear in them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "LogCapture.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/Kdf.h"
#include "P2PSDK/StaticTable.h"
#include "P2PSDK/XmlBody.h"
#include "Util/DevicePasswordAuth.h"
#include "Util/SignalKeys.h"

using namespace Vornex::Tou;

TEST(SignalLogs, StaticTableLogsItsSizeOnlyOnTheFirstCall) {
  LogCapture log;
  init_staticTable();
  // At most once and not exactly once: the table is shared by the whole process, so an earlier
  // test may already have filled it and then this call logs nothing.
  EXPECT_LE(log.count(3, "finish init static table size:99\n"), 1u);
  log.clear();
  init_staticTable();
  EXPECT_TRUE(log.taken().empty());
}

TEST(SignalLogs, UnknownElementIsLoggedOnceByName) {
  // Called before the capture starts. Its size line could otherwise land in the log, and the check
  // for exactly one line below would depend on the test order.
  init_staticTable();
  LogCapture log;
  MsgKeyMap fields;
  parseXmlBody("<body><Vendor><Nonce>1</Nonce></Vendor></body>", fields);
  EXPECT_EQ(1u, log.count(2, "ST_GET_INDEX failed, val:Vendor\n"));
  EXPECT_EQ(1u, log.taken().size());
}

TEST(SignalLogs, UnsupportedDigestIsNamed) {
  LogCapture log;
  unsigned char key[16];
  const unsigned char salt[] = "salt";
  EXPECT_EQ(-1, ToU_PKCS5_PBKDF2("p", 1, salt, 4, 1, 2, 16, key));
  EXPECT_EQ(1u, log.count(2, "the digest not support. digest:2\n"));
}

TEST(SignalLogs, DeviceIdsAppearOnlyInTheirBase64Form) {
  LogCapture log;
  std::string serial;
  // The key lacks the "7@" prefix, so parseSn fails and logs the key it was given, which is the
  // case where an id could slip into the log.
  EXPECT_FALSE(parseSn("7", "SERIAL42", serial));
  EXPECT_EQ(1u, log.count(1, "cut did fail, did[" + encodeBase64Text("SERIAL42") + "]\n"));
  EXPECT_FALSE(log.mentions("SERIAL42"));
}

TEST(SignalLogs, NoSecretReachesTheLog) {
  const std::string password = "Pa55-secret", salt = "Salt-secret";
  // The digest counts as a secret as well, since it stands in for the password when proofs and
  // address keys are derived.
  const std::string digest = CDevicePasswordAuth::loginDigest("admin", password, salt);
  LogCapture log;
  // A value from the setter would win over the environment, and the malformed vector set next
  // would never be looked at.
  CSignalKeys::clear(SignalSecret::localAddrIv);
  setenv("PELLIX_LOCALADDR_IV", "short-vector", 1);  // wrong length: refused and logged
  std::string out;
  // Refused because the vector has 12 characters and not 16.
  EXPECT_FALSE(CDevicePasswordAuth::encryptLocalIpAddr("admin", password, salt, "1", "1.2.3.4",
                                                       out, true));
  EXPECT_FALSE(CDevicePasswordAuth::decryptLocalIpAddr("admin", password, salt, "1", "####", out,
                                                       true));
  EXPECT_FALSE(CSignalKeys::set(SignalSecret::mode1Key, "key-of-wrong-size"));
  unsetenv("PELLIX_LOCALADDR_IV");
  EXPECT_TRUE(log.mentions("PELLIX_LOCALADDR_IV"));  // the setting is named ...
  for (const std::string& secret : {password, salt, digest, std::string("short-vector"),
                                    std::string("key-of-wrong-size")})
    EXPECT_FALSE(log.mentions(secret)) << secret;  // ... never its value
}
