// XML bodies: dialect vocabulary, writing with escapes, reading of either
// dialect with prologs, nesting and unknown elements.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "P2PSDK/StaticTable.h"
#include "P2PSDK/XmlBody.h"

using namespace Vornex::Tou;

TEST(DialectTables, ElementMapHoldsBothDialectsOnce) {
  init_staticTable();
  // The second call is deliberate: filling the tables again must not change the count.
  init_staticTable();
  EXPECT_EQ(99u, elementNameCount());  // 54 + 54 - 9 shared names
  // The two dialects' names for one field share a key, such as IpEncrptV2 and AddrEncodeEx with
  // 11. Key 0 means no such element, and the lookup is case-sensitive: "nonce" and "Body" are not
  // found.
  struct Case {
    const char* name;
    int key;
  } cases[] = {{"body", 1},      {"qmex", 1},          {"Nonce", 14},       {"RandFactor", 15},
               {"IpEncrptV2", 11}, {"AddrEncodeEx", 11}, {"X-SvrVersion", 54}, {"QMEX-SvrVersion", 54},
               {"ClientPort", 53}, {"nonce", 0},         {"Body", 0},         {"", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(c.key, lookupMsgKey(c.name, std::strlen(c.name))) << c.name;
}

// The first argument is the dialect row, 0 or 2. The texts are compared letter by letter, unusual
// spellings included; the other side of the connection has to use the same ones, so do not tidy
// them up.
TEST(DialectTables, VocabularyOfEachDialect) {
  EXPECT_STREQ("ZUVUZ", dialectGetToken(0));
  EXPECT_STREQ("RUREDE", dialectPostToken(0));
  EXPECT_STREQ("GET", dialectGetToken(2));
  EXPECT_STREQ("POST", dialectPostToken(2));
  EXPECT_STREQ("/probe/p2psrv", dialectUrlPath(0, urlServerProbe));
  EXPECT_STREQ("/qmex/tunnel-realay/unbind/", dialectUrlPath(2, urlRelayUnbind));
  EXPECT_STREQ("/qmex/stun/nat-probe", dialectUrlPath(2, urlStunProbe));
  EXPECT_STREQ("p2p-channel", dialectUrlPath(0, urlP2pChannel));
  EXPECT_STREQ("qmex-pcs-request-id", productHeaderName(2, headerPcsRequestId));
  EXPECT_STREQ("X-WSSE", productHeaderName(0, headerWsse));
  // This index is not the dialect row: 3 has a prefix here although dialect row 3 has no
  // vocabulary.
  EXPECT_STREQ("WbP2P", wssePrefix(3));
  EXPECT_STREQ("KORVAP2P", wssePrefix(2));
  // Rows 1 and 3 have no vocabulary; out-of-range indexes have no text.
  EXPECT_EQ(nullptr, dialectGetToken(1));
  EXPECT_EQ(nullptr, dialectUrlPath(3, urlServerInfo));
  EXPECT_EQ(nullptr, msgKeyName(1, msgKeyNonce));
  // URL numbers run from 1 to 22 and message keys from 1 to 54. Both sides of the URL range and
  // the first key above the other are refused with a null pointer, which callers must expect.
  EXPECT_EQ(nullptr, dialectUrlPath(0, 0));
  EXPECT_EQ(nullptr, dialectUrlPath(0, 23));
  EXPECT_EQ(nullptr, msgKeyName(0, 55));
  EXPECT_EQ(nullptr, wssePrefix(4));
  EXPECT_EQ(nullptr, dialectGetToken(-1));
  EXPECT_FALSE(isValidProtoType(1));
  EXPECT_FALSE(isValidProtoType(3));
  EXPECT_TRUE(isValidProtoType(2));
}

TEST(XmlBodyWriter, RootAndFieldsInKeyOrderPerDialect) {
  // Given with the salt first, yet the nonce is written first: the order of the output follows the
  // keys (14 before 15) and not the order of insertion.
  MsgKeyMap fields{{msgKeyRandSalt, "s"}, {msgKeyNonce, "123"}};
  std::string body;
  ASSERT_TRUE(buildXmlBody(fields, body, 0));
  EXPECT_EQ("<body><Nonce>123</Nonce><RandSalt>s</RandSalt></body>", body);
  // The string still holds the first body here, so the exact match shows that the writer replaces
  // its output.
  ASSERT_TRUE(buildXmlBody(fields, body, 2));
  EXPECT_EQ("<qmex><Nonce>123</Nonce><RandFactor>s</RandFactor></qmex>", body);
  ASSERT_TRUE(buildXmlBody(MsgKeyMap(), body, 0));
  EXPECT_EQ("<body></body>", body);
}

TEST(XmlBodyWriter, RefusesDialectsAndKeysWithoutNames) {
  std::string body = "stale";
  EXPECT_FALSE(buildXmlBody(MsgKeyMap{{msgKeyNonce, "1"}}, body, 1));
  // A refusal also empties the output, so a caller that ignores the return value does not send the
  // previous body.
  EXPECT_EQ("", body);
  // 99 lies above the last key, 54, and 0 is what the lookup returns for unknown names; neither
  // has an element name to write.
  EXPECT_FALSE(buildXmlBody(MsgKeyMap{{99, "1"}}, body, 0));
  EXPECT_FALSE(buildXmlBody(MsgKeyMap{{0, "1"}}, body, 2));
}

TEST(XmlBodyWriter, ValuesWithMarkupAreEscapedAndReadBackUnchanged) {
  // The value carries its own closing tag and a second Token element. Unescaped, the field would
  // end at "a<b>&c" and a reader could take "x" for the token; the checks below expect the whole
  // value back and the token still "t".
  MsgKeyMap fields{{msgKeyUserName, "a<b>&c</UserName><Token>x"}, {msgKeyToken, "t"}};
  std::string body;
  ASSERT_TRUE(buildXmlBody(fields, body, 0));
  EXPECT_EQ("<body><UserName>a&lt;b&gt;&amp;c&lt;/UserName&gt;&lt;Token&gt;x</UserName>"
            "<Token>t</Token></body>",
            body);
  MsgKeyMap read;
  parseXmlBody(body, read);
  EXPECT_EQ(fields[msgKeyUserName], read[msgKeyUserName]);
  EXPECT_EQ("t", read[msgKeyToken]);
}

TEST(XmlBodyReader, PrologNestingUnknownElementsAndEitherDialect) {
  // The body mixes the vocabularies on purpose: a qmex root around RandSalt, which dialect 2
  // writes as RandFactor. Names are looked up in one common map, so both are understood within one
  // body.
  const char* text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<qmex><DR><Addr>1.2.3.4</Addr></DR><Vendor><Nonce>77</Nonce></Vendor>"
      "<RandSalt>s&amp;t</RandSalt></qmex>";
  for (int protoType : {0, 2}) {
    (void)protoType;  // the reader recognises both dialects whatever was sent
    MsgKeyMap fields{{msgKeyPid, "kept"}};
    parseXmlBody(text, fields);
    EXPECT_EQ("1.2.3.4", fields[msgKeyAddress]);
    EXPECT_EQ("<Addr>1.2.3.4</Addr>", fields[msgKeyDS]);  // nested markup kept raw
    EXPECT_EQ("77", fields[msgKeyNonce]);                 // read through the unknown element
    EXPECT_EQ("s&t", fields[msgKeyRandSalt]);
    EXPECT_EQ("kept", fields[msgKeyPid]);                 // nothing cleared first
    // The unknown Vendor element leaves no entry of its own under key 0, although the Nonce inside
    // it was read.
    EXPECT_EQ(0u, fields.count(0));
    EXPECT_EQ(1u, fields.count(msgKeyBody));
  }
}

TEST(XmlBodyReader, MalformedBodiesReadWhatMatchesAndNeverMore) {
  struct Case {
    const char* what;
    std::string text;
    // The complete map a row must produce. It is compared as a whole, so an extra entry fails the
    // test just like a missing one.
    MsgKeyMap expected;
  };
  const Case cases[] = {
      {"prolog without end", "<?xml version", {}},
      {"unclosed element", "<body><Nonce>1</body>", {{msgKeyBody, "<Nonce>1"}}},
      {"mismatched closing tag", "<Nonce>1</Token>", {}},
      {"closing tag at the end of the text", "<Nonce>1</Nonce", {}},
      {"empty value", "<Nonce></Nonce>", {{msgKeyNonce, ""}}},
      {"stops at a NUL", std::string("<Nonce>1\0</Nonce>", 17), {}},
      {"lone brackets", "<<<>>></></>", {}},
      {"entity at the end of a value", "<Token>a&am</Token>", {{msgKeyToken, "a&am"}}},
  };
  for (const Case& c : cases) {
    MsgKeyMap fields;
    // The scanner works on a range from begin to end, which is how truncated texts are kept from
    // being read past their last character. The NUL row passes 17 characters and still yields
    // nothing, as the scan stops at the NUL before it finds the closing tag.
    scanXmlElements(c.text.data(), c.text.data() + c.text.size(), fields);
    EXPECT_EQ(c.expected, fields) << c.what;
  }
  MsgKeyMap untouched;
  // The cast is needed to choose the pointer overload, because a bare nullptr would also convert
  // to std::string. A null body is treated as having no elements and leaves the map as it was.
  parseXmlBody(static_cast<const char*>(nullptr), untouched);
  EXPECT_TRUE(untouched.empty());
}

TEST(XmlBodyReader, DeepNestingIsBounded) {
  std::string text;
  // Each level shares the key of the root, so however many levels are read, the map holds a single
  // body entry.
  for (int i = 0; i < 5000; ++i) text += "<body>";
  text += "<Nonce>1</Nonce>";
  for (int i = 0; i < 5000; ++i) text += "</body>";
  MsgKeyMap fields;
  parseXmlBody(text, fields);   // must return without exhausting the stack
  EXPECT_EQ(1u, fields.count(msgKeyBody));
  // Content beyond the bound is left out without an error, so a missing field can also mean that
  // it was nested too deeply.
  EXPECT_EQ(0u, fields.count(msgKeyNonce));  // below the nesting bound
}
