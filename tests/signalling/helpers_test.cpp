// Signalling helpers: versions and feature tests, names, device keys,
// identifiers, log forms, request numbers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "P2PSDK/Common.h"
#include "P2PSDK/RequestNumber.h"
#include "P2PSDK/VersionCompare.h"

using namespace Vornex::Tou;

// The results are 1, 0 and -1 for newer, equal and older, and -2 when either text cannot be
// parsed, so a caller testing only for "< 0" would take a malformed version for an old one. Parts
// compare as numbers (10 is above 9 in "6.10" against "6.9.9"), an empty part counts as 0, and
// with equal leading parts the longer version is the newer: "1.1" is older than "1.1.0".
TEST(Versions, CompareTable) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"6.7.0", "6.7.0", 0},   {"6.10", "6.9.9", 1},   {"6.9.9", "6.10", -1},
      {"1.1", "1.1.0", -1},    {"1.2.1", "1.2", 1},    {"6.7.a", "6.7.0", -2},
      {"6.7.0", "6.7.0 ", -2}, {"", "", 0},            {"1..2", "1.0.2", 0},
      {"6.7.15", "6.7.9", 1},  {"99999999999.1", "99999999999.1", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.result, compareVersion(c.a, c.b)) << c.a << " vs " << c.b;

  std::vector<int> numbers;
  EXPECT_TRUE(verstr2num("6.7.15", numbers));
  EXPECT_EQ((std::vector<int>{6, 7, 15}), numbers);
  // The empty text is valid and has no parts. The vector still held 6, 7, 15 from the call before,
  // so this also shows that the output is cleared and not appended to.
  EXPECT_TRUE(verstr2num("", numbers));
  EXPECT_TRUE(numbers.empty());
  EXPECT_FALSE(verstr2num("-1.0", numbers));
}

// A part too large for an int saturates at INT_MAX (2^31 - 1): huge parts
// compare equal, never older than small ones.
TEST(Versions, HugePartsSaturateInsteadOfWrapping) {
  // 4294967302 is 2^32 + 6 and would turn into 6 if it wrapped. The last row shows that the limit
  // applies to the value and not to the number of digits: 20 leading zeros still give 7.
  struct Case {
    const char* text;
    int first;
  } parts[] = {
      {"2147483647.1", 2147483647},
      {"2147483648.1", 2147483647},
      {"10000000000.1", 2147483647},
      {"4294967302.1", 2147483647},
      {"000000000000000000007.1", 7},
  };
  for (const auto& c : parts) {
    std::vector<int> numbers;
    ASSERT_TRUE(verstr2num(c.text, numbers)) << c.text;
    EXPECT_EQ((std::vector<int>{c.first, 1}), numbers) << c.text;
  }
  // These are pairs that wrapping would get wrong: 4294967302 would equal 6. Two parts at or above
  // the limit compare equal, while 2147483646, one below it, is still older.
  struct Compare {
    const char* a;
    const char* b;
    int result;
  } compares[] = {
      {"7777777777.0.0", "1.0.0", 1},
      {"4294967302.0.0", "6.0.0", 1},
      {"2147483648.0", "2147483647.0", 0},
      {"10000000000.0", "2147483646.0", 1},
      {"6.0.10000000000", "6.0.10005", 1},
  };
  for (const auto& c : compares)
    EXPECT_EQ(c.result, compareVersion(c.a, c.b)) << c.a << " vs " << c.b;
  // The saturated third part stays above 9999, so the threshold 6.0.10005 applies, and 7 in the
  // first part passes it.
  EXPECT_TRUE(isSupportTcpRelaySwitch("7.0.10000000000"));
}

TEST(Versions, FeatureTestTable) {
  // The rows sit on both sides of each threshold: 5.0.0 for the relay switch, 6.6.11 for the TCP
  // relay switch, 1.0.0 for the transport type and 1.1.0 for the fast derivation. Texts that are
  // empty or cannot be parsed support nothing. When a threshold moves, move both of its
  // neighbouring rows.
  struct Case {
    const char* version;
    bool relaySwitch;
    bool tcpRelaySwitch;
    bool transType;
    bool fastKdf;
  } cases[] = {
      // version       relay  tcprelay transType fastKdf
      {"5.0.0", true, false, true, true},
      {"4.9.9", false, false, true, true},
      {"10.1", false, true, true, true},  // one dot only: no relay switch
      {".1.2", false, false, false, false},
      {"6.6.11", true, true, true, true},
      {"7.0.0", true, true, true, true},
      {"6.6.10", true, false, true, true},
      {"6.0.10005", true, true, true, true},  // a third number above 9999 ...
      {"6.0.10004", true, false, true, true},  // ... selects the threshold 6.0.10005
      {"1.0.0", false, false, true, false},
      {"1.1.0", false, false, true, true},
      {"0.9", false, false, false, false},
      {"", false, false, false, false},
      {"x.y.z", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.relaySwitch, isSupportRelaySwitch(c.version)) << c.version;
    EXPECT_EQ(c.tcpRelaySwitch, isSupportTcpRelaySwitch(c.version)) << c.version;
    EXPECT_EQ(c.transType, isSupportTransType(c.version)) << c.version;
    EXPECT_EQ(c.fastKdf, isSupportFastKdf(c.version)) << c.version;
  }
  // The second argument is the transport number as in transTypeToString. Number 1 needs at least
  // version 1.0.0; the other numbers tried here are refused even at that version.
  EXPECT_FALSE(isSVersionSupport("1.0.0", 0));  // PTCP
  EXPECT_TRUE(isSVersionSupport("1.0.0", 1));   // nolt
  EXPECT_FALSE(isSVersionSupport("1.0.0", 2));
  EXPECT_FALSE(isSVersionSupport("", 1));
  EXPECT_FALSE(isSVersionSupport("0.9.9", 1));
}

// Both lookups are tried one step outside each end, -1 included, since the numbers are plain ints
// and nothing else keeps a bad one from the name tables.
TEST(Names, LinkKindsAndTransports) {
  const char* links[] = {"Local", "P2P", "Relay", "TcpRelay", "All"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(links[i], linkTypeToString(i));
  EXPECT_STREQ("unknown", linkTypeToString(5));
  EXPECT_STREQ("unknown", linkTypeToString(-1));
  EXPECT_STREQ("PTCP", transTypeToString(0));
  EXPECT_STREQ("NOLT", transTypeToString(1));
  EXPECT_STREQ("unknown", transTypeToString(2));
  EXPECT_STREQ("unknown", transTypeToString(-1));
}

// makeDeviceKey writes pid@serial, or the serial alone without a pid, and gives nothing without a
// serial. parseSn undoes this by removing exactly the given pid and one '@', so "7@A@B" leaves
// "A@B". With an empty pid the whole key is the serial, even if it contains '@'.
TEST(DeviceKey, JoinAndSplitTable) {
  EXPECT_EQ("ABC", makeDeviceKey("ABC", ""));
  EXPECT_EQ("7@ABC", makeDeviceKey("ABC", "7"));
  EXPECT_EQ("", makeDeviceKey("", "7"));

  struct Case {
    const char* pid;
    const char* key;
    bool ok;
    const char* serial;
  } cases[] = {
      {"7", "7@ABC", true, "ABC"},  {"7", "ABC", false, "ABC"}, {"", "7@ABC", true, "7@ABC"},
      {"7", "7@A@B", true, "A@B"},  {"7", "7@", true, ""},     {"7", "", false, ""},
  };
  for (const auto& c : cases) {
    // The old content must vanish in each row, the failing ones too: when the prefix is missing,
    // parseSn returns false but still hands back the whole key as the serial.
    std::string serial = "stale";
    EXPECT_EQ(c.ok, parseSn(c.pid, c.key, serial)) << c.pid << "/" << c.key;
    EXPECT_EQ(c.serial, serial) << c.pid << "/" << c.key;
  }
}

TEST(Identifiers, Md5TextsAndAttemptIds) {
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", calcMd5Str("abc", 3));
  EXPECT_EQ("900150983CD24FB0D6963F7D28E17F72", calcMd5Str("abc", 3, true));
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", calcMd5Str("", 0));

  int a = 0, b = 0;
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    // Just two addresses alternate over 50 calls, so each serves 25 times. Fifty distinct ids
    // prove that the pointer is not the only thing an id is made from.
    std::string id = makeP2pId(i % 2 ? &a : &b);
    EXPECT_EQ(32u, id.size());
    EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdef")) << id;
    ids.insert(id);
  }
  EXPECT_EQ(50u, ids.size());
}

TEST(LogForms, IdsAndAddressesAreBase64) {
  EXPECT_EQ("MTkyLjE2OC4xLjEwLTUwMDA=", maskAddressForLog("192.168.1.10", 5000));
  EXPECT_EQ("N0BBQkM=", encodeBase64Text("7@ABC"));
  EXPECT_EQ("", encodeBase64Text(""));
  std::string longId(400, 'i');  // no fixed area: longer texts are encoded whole
  // Base64 writes 4 characters for each started group of 3 bytes: 400 bytes make 134 groups, 536
  // characters.
  EXPECT_EQ(536u, encodeBase64Text(longId).size());

  // Only the part after the last '/' is encoded, as that is where the device id stands. The
  // server-probe path of the given dialect stays readable because it ends in no id; under another
  // dialect the same path is encoded like any other.
  struct Case {
    const char* url;
    int protoType;
    const char* masked;
  } cases[] = {
      {"/probe/device/ABC", 0, "/probe/device/QUJD"},
      {"/qmex/dev-probe/ABC", 2, "/qmex/dev-probe/QUJD"},
      {"/probe/p2psrv", 0, "/probe/p2psrv"},      // the server-probe path
      {"/qmex/svr-probe", 2, "/qmex/svr-probe"},
      {"/qmex/svr-probe", 0, "/qmex/c3ZyLXByb2Jl"},  // only the dialect's own probe path
      {"device", 0, "device"},                      // no '/'
      {"/online/p2psrv/", 0, "/online/p2psrv/"},   // empty last part
  };
  for (const auto& c : cases) EXPECT_EQ(c.masked, maskUrlForLog(c.url, c.protoType)) << c.url;
}

namespace {
// With a constant draw the internal counter is the only thing that can make two numbers differ,
// which is what the test below wants to isolate.
unsigned fixedEntropy() { return 0x12345678u; }
}  // namespace

TEST(RequestNumbers, CounterSeparatesEqualDrawsAndRealDrawsVary) {
  setCSeqEntropySourceForTest(&fixedEntropy);
  int first = generateCSeq();
  int second = generateCSeq();
  // Compared as unsigned because the sum may pass INT_MAX, where signed addition would be
  // undefined.
  EXPECT_EQ(static_cast<unsigned>(first) + 1u, static_cast<unsigned>(second));

  // Equal draws on several threads still give distinct numbers.
  std::vector<int> drawn[4];
  // Each thread appends to its own vector, so the lists need no lock and the only shared state
  // under test is that inside generateCSeq.
  std::vector<std::thread> threads;
  for (auto& list : drawn)
    threads.emplace_back([&list] {
      for (int i = 0; i < 500; ++i) list.push_back(generateCSeq());
    });
  // Joining has to come before the source is reset and the lists are read; until then the threads
  // still draw numbers and append.
  for (auto& t : threads) t.join();
  setCSeqEntropySourceForTest(nullptr);
  std::set<int> distinct;
  for (const auto& list : drawn) distinct.insert(list.begin(), list.end());
  // Four threads with 500 numbers each. A counter step lost between two threads would repeat a
  // number and leave fewer than 2000.
  EXPECT_EQ(2000u, distinct.size());

  std::set<int> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(generateCSeq());
  EXPECT_EQ(1000u, seen.size());
  bool highBitSet = false;
  // A negative int has its top bit set, as do half of all 32-bit values. A thousand draws without
  // one would mean that the bit is being cut off.
  for (int v : seen) highBitSet |= v < 0;
  EXPECT_TRUE(highBitSet);  // the whole 32-bit range is used
}
