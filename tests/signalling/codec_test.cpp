// Signalling message text: byte-exact writing per dialect, reading of real
// and malformed texts, WSSE and ISO-8601 times.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "P2PSDK/IsoTime.h"
#include "P2PSDK/SignalMessage.h"

using namespace Vornex::Tou;

namespace {

// Zeroing gives empty texts, a null body and a zero length, and the writer leaves out headers
// whose field is empty. A test thus sets just the fields it wants to see. The memset requires that
// SignalMessage stays a plain structure without members that manage memory.
SignalMessage emptyMessage() {
  SignalMessage m;
  std::memset(&m, 0, sizeof m);
  return m;
}

// Gives the written text, or <error> when the writer returns a negative number. A valid message
// cannot start with that mark, so tests can compare against it directly. The returned length does
// not count the terminating NUL.
std::string build(const SignalMessage& m, int protoType, int size = 8192) {
  // Filled with x so that a length larger than what was really written shows up as stray
  // characters in the comparison.
  std::string buffer(static_cast<size_t>(size), 'x');
  int n = buildSignalMessage(&m, &buffer[0], size, protoType);
  return n < 0 ? std::string("<error>") : buffer.substr(0, static_cast<size_t>(n));
}

// A dialect-0 request as a P2P link sends it: product headers, CSeq, WSSE.
SignalMessage probeRequest() {
  SignalMessage m = emptyMessage();
  m.kind = SignalKind::DialectPost;
  setSignalField(m.url, "/probe/device/ABC");
  setSignalField(m.version, "6.7.15");
  setSignalField(m.sVersion, "1.1.0");
  setSignalField(m.pcsRequestId, "req-1");
  setSignalField(m.touType, "PC");
  m.cseq = 42;
  m.hasWsse = 1;
  setSignalField(m.wsse.username, "admin");
  // This is the digest for the nonce and time below with the secret RyP2P:admin:secret, the same
  // value that the digest test further down expects. The writer copies it and computes nothing.
  setSignalField(m.wsse.passwordDigest, "typ0dPA2ZJSi9ruDxpQa6z+u5tB=");
  setSignalField(m.wsse.nonce, "-12345");
  setSignalField(m.wsse.created, "2026-12-13T15:21:33+08:00");
  return m;
}

// Holds the headers in the fixed order in which the writer puts them. The closing empty line is
// left out, so that a test can add Content-Length or end the message itself.
const char kProbeHeadersAfterStart[] =
    "X-Version: 6.7.15\r\n"
    "X-Sversion: 1.1.0\r\n"
    "x-pcs-request-id: req-1\r\n"
    "X-ToUType: PC\r\n"
    "CSeq: 42\r\n"
    "Authorization: WSSE profile=\"UsernameToken\"\r\n"
    "X-WSSE: UsernameToken Username=\"admin\", PasswordDigest=\"typ0dPA2ZJSi9ruDxpQa6z+u5tB=\", "
    "Nonce=\"-12345\", Created=\"2026-12-13T15:21:33+08:00\"\r\n";

// Sets the TZ variable for one scope and puts the former state back at its end. TZ belongs to the
// whole process, so other threads see the change as well, and nested objects must end in reverse
// order, as locals do.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    // The text is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after the variable changes.
    if (old) old_ = old;
    setenv("TZ", zone, 1);
    // The C library reads TZ again at this call. Without it, localtime_r may go on using the
    // former zone.
    tzset();
  }
  ~ScopedTimeZone() {
    // An unset TZ and an empty one mean different things, so hadOld_ remembers which it was and
    // the empty old_ alone does not decide.
    if (hadOld_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

}  // namespace

// A POST-like request states a length of 0 even without a body, but no Content-Type. The GET-like
// one built from the same fields states neither.
TEST(SignalWriter, DialectZeroPostWithoutBodyCarriesZeroContentLength) {
  EXPECT_EQ(std::string("RUREDE /probe/device/ABC HTTP/1.1\r\n") + kProbeHeadersAfterStart +
                "Content-Length: 0\r\n\r\n",
            build(probeRequest(), protoTypeDefault));

  SignalMessage get = probeRequest();
  get.kind = SignalKind::DialectGet;
  EXPECT_EQ(std::string("ZUVUZ /probe/device/ABC HTTP/1.1\r\n") + kProbeHeadersAfterStart + "\r\n",
            build(get, protoTypeDefault));
}

// Fixes the place of the optional headers: Host, HSPV and Date come before the version headers,
// and TSVersion after them. hasWsse stays 0, so no Authorization or WSSE line follows the CSeq.
TEST(SignalWriter, DialectTwoRequestWithBodyAndEveryOptionalHeader) {
  const std::string body = "<qmex><Nonce>7</Nonce></qmex>";
  SignalMessage m = emptyMessage();
  m.kind = SignalKind::DialectPost;
  setSignalField(m.url, "/qmex/dev-probe/ABC");
  setSignalField(m.host, "127.0.0.1:9000");
  setSignalField(m.hspv, "2");
  setSignalField(m.date, "2026-12-13T07:21:33Z");
  setSignalField(m.version, "6.7.15");
  setSignalField(m.sVersion, "1.1.0");
  setSignalField(m.tsVersion, "3.0");
  m.cseq = -7;
  // The message holds a pointer to the bytes and a separate length, so the string must live until
  // the text has been built.
  m.body = body.data();
  m.contentLength = static_cast<int>(body.size());
  EXPECT_EQ(
      "POST /qmex/dev-probe/ABC HTTP/1.1\r\n"
      "Host: 127.0.0.1:9000\r\n"
      "QMEX-HSPV: 2\r\n"
      "Date: 2026-12-13T07:21:33Z\r\n"
      "QMEX-Version: 6.7.15\r\n"
      "QMEX-Sversion: 1.1.0\r\n"
      "QMEX-TSVersion: 3.0\r\n"
      "CSeq: -7\r\n"
      "Content-Type: \r\n"
      "Content-Length: 29\r\n"
      "\r\n" + body,
      build(m, protoTypeQmex));
}

// Only the Dialect kinds change their token with the dialect. Post and Get are written as POST and
// GET even in dialect 0.
TEST(SignalWriter, MethodTokenByKindAndDialect) {
  struct Case {
    int kind;
    int protoType;
    const char* startLine;
  } cases[] = {
      {SignalKind::DialectPost, 0, "RUREDE /p HTTP/1.1\r\n"},
      {SignalKind::DialectGet, 0, "ZUVUZ /p HTTP/1.1\r\n"},
      {SignalKind::DialectPost, 2, "POST /p HTTP/1.1\r\n"},
      {SignalKind::DialectGet, 2, "GET /p HTTP/1.1\r\n"},
      {SignalKind::Post, 0, "POST /p HTTP/1.1\r\n"},
      {SignalKind::Get, 0, "GET /p HTTP/1.1\r\n"},
      {55, 0, "ZUVUZ /p HTTP/1.1\r\n"},  // unknown kinds write like DialectGet
  };
  for (const Case& c : cases) {
    SignalMessage m = emptyMessage();
    m.kind = c.kind;
    setSignalField(m.url, "/p");
    std::string text = build(m, c.protoType);
    // Position 0 compares the start line alone, since the headers after it are not the subject
    // here.
    EXPECT_EQ(0u, text.find(c.startLine)) << c.kind << "/" << c.protoType << ": " << text;
  }
}

// In an answer hasWsse asks for a challenge and not for a token: no user name, digest or nonce is
// written. The date field is empty here, so the Date line can only come from wsse.created.
TEST(SignalWriter, ResponseWithWsseChallengeTakesDateFromCreated) {
  SignalMessage m = emptyMessage();
  m.kind = SignalKind::Response;
  m.status = 401;
  setSignalField(m.reason, "Unauthorized");
  m.cseq = 42;
  m.hasWsse = 1;
  setSignalField(m.wsse.created, "2026-12-13T07:21:33Z");
  EXPECT_EQ(
      "HTTP/1.1 401 Unauthorized\r\n"
      "CSeq: 42\r\n"
      "WWW-Authenticate: WSSE realm=\"tolvar\", profile=\"UsernameToken\"\r\n"
      "Date: 2026-12-13T07:21:33Z\r\n"
      "\r\n",
      build(m, protoTypeDefault));
}

// An answer uses the same header names and order as a request of its dialect. The request id
// header stays in lower case, unlike its neighbours.
TEST(SignalWriter, DialectTwoAnswerWithBody) {
  const std::string body = "<qmex><Error>0</Error></qmex>";
  SignalMessage m = emptyMessage();
  m.kind = SignalKind::Response;
  m.status = 200;
  setSignalField(m.reason, "OK");
  setSignalField(m.version, "6.7.15");
  setSignalField(m.pcsRequestId, "abc");
  m.cseq = 5;
  m.body = body.data();
  m.contentLength = static_cast<int>(body.size());
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\n"
      "QMEX-Version: 6.7.15\r\n"
      "qmex-pcs-request-id: abc\r\n"
      "CSeq: 5\r\n"
      "Content-Type: \r\n"
      "Content-Length: 29\r\n"
      "\r\n" + body,
      build(m, protoTypeQmex));
}

TEST(SignalWriter, RefusesTextsThatWouldChangeTheMessage) {
  // Each entry damages one field of a message that is otherwise accepted, so that field is the
  // reason for the refusal. The bytes are written directly into the fields, because setSignalField
  // refuses control characters and the writer's own check would not be reached. A CR LF in
  // touType, for example, would add a header line of its own, and a blank would end the url early
  // in the start line.
  struct Case {
    const char* what;
    std::function<void(SignalMessage&)> spoil;
  } cases[] = {
      {"CR LF in a header value", [](SignalMessage& m) { std::strcpy(m.touType, "PC\r\nX-Evil: 1"); }},
      {"LF in the url", [](SignalMessage& m) { std::strcpy(m.url, "/probe/device/A\nB"); }},
      {"blank in the url", [](SignalMessage& m) { std::strcpy(m.url, "/probe/device/A B"); }},
      {"quote in the WSSE user", [](SignalMessage& m) { std::strcpy(m.wsse.username, "a\"b"); }},
      {"control byte in the nonce", [](SignalMessage& m) { m.wsse.nonce[0] = 0x01; }},
      {"unterminated field", [](SignalMessage& m) { std::memset(m.host, 'h', sizeof m.host); }},
      {"negative content length", [](SignalMessage& m) { m.contentLength = -1; }},
      {"body length without body", [](SignalMessage& m) { m.contentLength = 5; }},
  };
  for (const Case& c : cases) {
    // A fresh message for each entry keeps one damage from hiding the next.
    SignalMessage m = probeRequest();
    c.spoil(m);
    EXPECT_EQ("<error>", build(m, protoTypeDefault)) << c.what;
  }
  SignalMessage good = probeRequest();
  // The message itself is good here, so the refusal is due to the dialect number.
  EXPECT_EQ("<error>", build(good, 1)) << "dialect 1";
  EXPECT_EQ("<error>", build(good, 3)) << "dialect 3";
  EXPECT_EQ(-1, buildSignalMessage(nullptr, nullptr, 10, 0));
}

// The size passed in must cover the text and its NUL. A buffer of exactly the text length is
// refused, and one byte more is enough.
TEST(SignalWriter, NeverWritesPastTheBuffer) {
  SignalMessage m = probeRequest();
  std::string full = build(m, protoTypeDefault);
  ASSERT_NE("<error>", full);
  // The text needs its length plus a terminating NUL.
  EXPECT_EQ(full, build(m, protoTypeDefault, static_cast<int>(full.size()) + 1));
  for (int size : {1, 20, static_cast<int>(full.size())}) {
    // Eight marker bytes follow the size that the writer is told about. They must survive the
    // refusal, while the bytes before them may have been written in part and are not checked.
    std::string buffer(static_cast<size_t>(size) + 8, '#');
    EXPECT_EQ(-1, buildSignalMessage(&m, &buffer[0], size, protoTypeDefault)) << size;
    EXPECT_EQ(std::string(8, '#'), buffer.substr(static_cast<size_t>(size))) << size;
  }
}

// An array of 8 takes 7 characters and the NUL. A refused value leaves the former one in place,
// which is why the last line still finds 1234567 after three refusals.
TEST(SignalField, RefusesOverlongAndControlCharacters) {
  char field[8];
  std::strcpy(field, "old");
  EXPECT_TRUE(setSignalField(field, "1234567"));
  EXPECT_STREQ("1234567", field);
  EXPECT_FALSE(setSignalField(field, "12345678"));
  EXPECT_FALSE(setSignalField(field, "a\rb"));
  // The explicit length of 3 keeps the NUL inside the string. Built from the literal alone it
  // would end after the a and be accepted.
  EXPECT_FALSE(setSignalField(field, std::string("a\0b", 3)));
  EXPECT_STREQ("1234567", field);
}

// Reading has to use the dialect of the writing, because the names of the product headers depend
// on it.
TEST(SignalReader, ReadsWhatTheWriterWroteInBothDialects) {
  for (int protoType : {protoTypeDefault, protoTypeQmex}) {
    SignalMessage sent = probeRequest();
    setSignalField(sent.host, "h");
    setSignalField(sent.hspv, "2");
    setSignalField(sent.date, "2026-12-13T07:21:33Z");
    const std::string body = "<body></body>";
    sent.body = body.data();
    sent.contentLength = static_cast<int>(body.size());
    std::string text = build(sent, protoType);

    // The test does not clear this message, so the reader itself must fill or empty the fields
    // compared below.
    SignalMessage got;
    // The result is the number of bytes used, head and body together, and so the place where a
    // following message would start.
    ASSERT_EQ(static_cast<int>(text.size()),
              parseSignalMessage(&got, text.data(), static_cast<int>(text.size()), protoType));
    EXPECT_EQ(SignalKind::DialectPost, got.kind);
    EXPECT_STREQ("/probe/device/ABC", got.url);
    EXPECT_EQ(42, got.cseq);
    EXPECT_STREQ("h", got.host);
    EXPECT_STREQ("2", got.hspv);
    EXPECT_STREQ("2026-12-13T07:21:33Z", got.date);
    EXPECT_STREQ("6.7.15", got.version);
    EXPECT_STREQ("1.1.0", got.sVersion);
    EXPECT_STREQ("req-1", got.pcsRequestId);
    EXPECT_STREQ("", got.touType);  // ToUType is not read
    EXPECT_EQ(1, got.hasWsse);
    EXPECT_STREQ("admin", got.wsse.username);
    EXPECT_STREQ("typ0dPA2ZJSi9ruDxpQa6z+u5tB=", got.wsse.passwordDigest);
    EXPECT_STREQ("-12345", got.wsse.nonce);
    EXPECT_STREQ("2026-12-13T15:21:33+08:00", got.wsse.created);
    // The body is delimited by contentLength and must not be read as a NUL-terminated text.
    EXPECT_EQ(body, std::string(got.body, static_cast<size_t>(got.contentLength)));
    // headLength includes the empty line, so the body begins at exactly that offset: here it is
    // the text length less the 13 bytes of <body></body>.
    EXPECT_EQ(static_cast<int>(text.size() - body.size()), got.headLength);
  }
}

TEST(SignalReader, TableOfRealAndMalformedTexts) {
  // A positive result is the bytes used. -1 stands for a malformed text or a head without its
  // empty line, and -2 for a complete head whose body has not fully arrived. Rows that expect -1
  // or -2 have no check.
  struct Case {
    const char* what;
    int protoType;
    std::string text;
    int result;  // 0 stands for "the whole text"
    std::function<void(const SignalMessage&)> check;
  };
  // 32 characters need 33 bytes with the NUL. The url below has 1 + 255 = 256 characters and needs
  // 257. Such values are refused and not cut short.
  const std::string overlongReason(32, 'r');
  const std::string overlongUrl = "/" + std::string(255, 'u');
  // The row with a control byte gives its length, 17 + 11 + 2 = 30, because the literal would
  // otherwise end at the NUL. The length 2147483647 is the largest 32-bit int, so adding the head
  // length to it would overflow, and the expected result is still -2. A WSSE header that cannot be
  // used leaves hasWsse at 0 without refusing the message. Method tokens are compared as a whole:
  // GETX and an empty token count as POST-like.
  const Case cases[] = {
      {"401 answer", 0,
       "HTTP/1.1 401 Unauthorized\r\nCSeq: 9\r\nDate: 2026-12-13T07:21:33Z\r\n\r\n", 0,
       [](const SignalMessage& m) {
         EXPECT_EQ(SignalKind::Response, m.kind);
         EXPECT_EQ(401, m.status);
         EXPECT_STREQ("Unauthorized", m.reason);
         EXPECT_EQ(9, m.cseq);
         EXPECT_STREQ("2026-12-13T07:21:33Z", m.date);
       }},
      {"dialect-2 answer reads only dialect-2 product headers", 2,
       "HTTP/1.1 200 OK\r\nCSeq: 5\r\nX-Version: 9.9.9\r\nQMEX-Sversion: 1.1.0\r\n"
       "qmex-pcs-request-id: abc\r\nContent-Length: 13\r\n\r\n<qmex></qmex>",
       0,
       [](const SignalMessage& m) {
         EXPECT_EQ(200, m.status);
         EXPECT_STREQ("OK", m.reason);
         // X-Version belongs to dialect 0, so it is skipped like an unknown header and the field
         // stays empty.
         EXPECT_STREQ("", m.version);
         EXPECT_STREQ("1.1.0", m.sVersion);
         EXPECT_STREQ("abc", m.pcsRequestId);
         EXPECT_EQ("<qmex></qmex>", std::string(m.body, 13));
       }},
      {"status line ends after the code", 0, "HTTP/1.1 401\r\n\r\n", -1, nullptr},
      {"status code not a number", 0, "HTTP/1.1 4x1 Bad\r\n\r\n", -1, nullptr},
      {"no empty line", 0, "HTTP/1.1 200 OK\r\nCSeq: 1\r\n", -1, nullptr},
      {"no line end at all", 0, "HTTP/1.1 200 OK", -1, nullptr},
      {"lower-case content-length", 0, "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc", 0,
       [](const SignalMessage& m) { EXPECT_EQ(3, m.contentLength); }},
      {"no blank after the colon keeps the first character", 0,
       "HTTP/1.1 200 OK\r\nHost:abc\r\nCSeq:-5\r\n\r\n", 0,
       [](const SignalMessage& m) {
         // The blank after the colon is optional. A reader that skipped one character in every
         // case would give bc here and lose the minus sign of the CSeq below.
         EXPECT_STREQ("abc", m.host);
         EXPECT_EQ(-5, m.cseq);
       }},
      {"folded header", 0, "HTTP/1.1 200 OK\r\nHost: a\r\n b\r\n\r\n", -1, nullptr},
      {"reason too long for its field", 0, "HTTP/1.1 200 " + overlongReason + "\r\n\r\n", -1,
       nullptr},
      {"url too long for its field", 0, "ZUVUZ " + overlongUrl + " HTTP/1.1\r\n\r\n", -1, nullptr},
      {"host too long for its field", 0,
       "HTTP/1.1 200 OK\r\nHost: " + std::string(32, 'h') + "\r\n\r\n", -1, nullptr},
      {"control byte in a value", 0, std::string("HTTP/1.1 200 OK\r\nHost: a\0b\r\n\r\n", 30), -1,
       nullptr},
      {"negative content length", 0, "HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\n", -1, nullptr},
      {"content length not a number", 0, "HTTP/1.1 200 OK\r\nContent-Length: 4a\r\n\r\n", -1,
       nullptr},
      {"huge content length waits for the body", 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\nab", -2, nullptr},
      {"truncated body", 0, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", -2, nullptr},
      {"unknown and non-header lines are skipped", 0,
       "HTTP/1.1 200 OK\r\nX-Other: 1\r\nnot a header\r\nCSeq: 3\r\n\r\n", 0,
       [](const SignalMessage& m) { EXPECT_EQ(3, m.cseq); }},
      {"WSSE header with four words", 0,
       "RUREDE /x HTTP/1.1\r\nX-WSSE: UsernameToken Username=\"a\", PasswordDigest=\"b\", "
       "Nonce=\"c\"\r\n\r\n",
       0, [](const SignalMessage& m) { EXPECT_EQ(0, m.hasWsse); }},
      {"WSSE header of the other dialect is not read", 2,
       "POST /x HTTP/1.1\r\nX-WSSE: UsernameToken Username=\"a\", PasswordDigest=\"b\", "
       "Nonce=\"c\", Created=\"d\"\r\n\r\n",
       0, [](const SignalMessage& m) { EXPECT_EQ(0, m.hasWsse); }},
      {"RyGET is GET-like in dialect 0", 0, "RyGET /x HTTP/1.1\r\n\r\n", 0,
       [](const SignalMessage& m) { EXPECT_EQ(SignalKind::DialectGet, m.kind); }},
      {"RyGET is GET-like in dialect 2", 2, "RyGET /x HTTP/1.1\r\n\r\n", 0,
       [](const SignalMessage& m) { EXPECT_EQ(SignalKind::DialectGet, m.kind); }},
      {"ZUVUZ is GET-like in dialect 0", 0, "ZUVUZ /x HTTP/1.1\r\n\r\n", 0,
       [](const SignalMessage& m) { EXPECT_EQ(SignalKind::DialectGet, m.kind); }},
      {"ZUVUZ is POST-like in dialect 2", 2, "ZUVUZ /x HTTP/1.1\r\n\r\n", 0,
       [](const SignalMessage& m) { EXPECT_EQ(SignalKind::DialectPost, m.kind); }},
      {"an empty token is not GET", 0, " /x HTTP/1.1\r\n\r\n", 0,
       [](const SignalMessage& m) { EXPECT_EQ(SignalKind::DialectPost, m.kind); }},
      {"a token starting with GET is not GET", 0, "GETX /x HTTP/1.1\r\n\r\n", 0,
       [](const SignalMessage& m) { EXPECT_EQ(SignalKind::DialectPost, m.kind); }},
      {"dialect 1 is refused", 1, "RyGET /x HTTP/1.1\r\n\r\n", -1, nullptr},
      {"dialect 3 is refused", 3, "RyGET /x HTTP/1.1\r\n\r\n", -1, nullptr},
  };
  for (const Case& c : cases) {
    SignalMessage m;
    // Replaces the 0 of the table by the text length, so that rows need not count their bytes.
    int expected = c.result == 0 ? static_cast<int>(c.text.size()) : c.result;
    EXPECT_EQ(expected,
              parseSignalMessage(&m, c.text.data(), static_cast<int>(c.text.size()), c.protoType))
        << c.what;
    // The result above is checked with EXPECT, so the fields are still compared when it fails and
    // both messages appear.
    if (c.check) c.check(m);
  }
}

// The caller keeps the bytes after -2 and calls again with the whole text, not just with the new
// part.
TEST(SignalReader, ShortBodyCompletesWhenTheRestArrivesAndLeavesWhatFollows) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  const std::string next = "HTTP/1.1 200 OK\r\n\r\n";
  SignalMessage m;
  std::string partial = head + "abc";
  EXPECT_EQ(-2, parseSignalMessage(&m, partial.data(), static_cast<int>(partial.size()), 0));
  std::string two = head + "abcde" + next;
  // The head has 17 + 19 + 2 = 38 bytes, so the result is 43, although 62 bytes were passed. The
  // 19 bytes of the next message are left for another call.
  EXPECT_EQ(static_cast<int>(head.size() + 5),
            parseSignalMessage(&m, two.data(), static_cast<int>(two.size()), 0));
  EXPECT_EQ("abcde", std::string(m.body, 5));
}

// Tells a caller what to expect from a stream that arrives in pieces: an unfinished head gives -1,
// the same as a malformed one, and only a finished head gives -2.
TEST(SignalReader, EveryTruncationIsIncompleteNeverACrash) {
  SignalMessage sent = probeRequest();
  const std::string body = "<body><Nonce>1</Nonce></body>";
  sent.body = body.data();
  sent.contentLength = static_cast<int>(body.size());
  std::string text = build(sent, protoTypeDefault);
  int headLength = static_cast<int>(text.size() - body.size());
  // Starts at 1 because a length of 0 has its own check below, and stops one byte before the
  // complete text.
  for (int cut = 1; cut < static_cast<int>(text.size()); ++cut) {
    // Exact-size heap copy, so reading one byte too far is caught.
    std::unique_ptr<char[]> copy(new char[static_cast<size_t>(cut)]);
    std::memcpy(copy.get(), text.data(), static_cast<size_t>(cut));
    SignalMessage m;
    int result = parseSignalMessage(&m, copy.get(), cut, protoTypeDefault);
    // With a cut of exactly headLength the head is complete and none of the 29 body bytes is
    // there, which is already -2.
    EXPECT_EQ(cut < headLength ? -1 : -2, result) << "cut at " << cut;
  }
  SignalMessage m;
  EXPECT_EQ(-1, parseSignalMessage(nullptr, text.data(), 10, 0));
  EXPECT_EQ(-1, parseSignalMessage(&m, nullptr, 10, 0));
  EXPECT_EQ(-1, parseSignalMessage(&m, text.data(), 0, 0));
}

// The value needs exactly four attributes after its first word. Their names may be in any letter
// case and the user name may be empty, but a fifth attribute, an unknown name or a nonce of 33
// characters is refused.
TEST(Wsse, TokenParseTable) {
  struct Case {
    const char* value;
    int result;
    const char* username;
    const char* nonce;
  } cases[] = {
      {"UsernameToken Username=\"admin\", PasswordDigest=\"ZGln\", Nonce=\"-5\", "
       "Created=\"2026-12-13T07:21:33Z\"",
       0, "admin", "-5"},
      {"UsernameToken username=\"u\", passworddigest=\"d\", NONCE=\"1\", created=\"c\"", 0, "u",
       "1"},
      {"UsernameToken Username=\"\", PasswordDigest=\"d\", Nonce=\"1\", Created=\"c\"", 0, "", "1"},
      {"UsernameToken Username=\"a\", PasswordDigest=\"d\", Nonce=\"1\"", -1, "", ""},
      {"UsernameToken Username=\"a\", PasswordDigest=\"d\", Nonce=\"1\", Created=\"c\", X=\"y\"",
       -1, "", ""},
      {"UsernameToken Username=\"a\", PasswordDigest=\"d\", Nonce=\"1\", Other=\"c\"", -1, "", ""},
      {"UsernameToken Username=\"a\", PasswordDigest=\"d\", "
       "Nonce=\"123456789012345678901234567890123\", Created=\"c\"",
       -1, "", ""},
      {"", -1, "", ""},
  };
  for (const auto& c : cases) {
    // After a refusal the user name and the nonce must be empty, even where they were readable:
    // the row without Created has a valid Username="a" ahead of the fault. A caller thus finds no
    // half-filled token.
    WsseToken token;
    EXPECT_EQ(c.result, parseWsseToken(token, c.value)) << c.value;
    EXPECT_STREQ(c.username, token.username) << c.value;
    EXPECT_STREQ(c.nonce, token.nonce) << c.value;
  }
}

// Whatever the writer puts in a WSSE header reads back the same; the rest is
// refused with an error instead of a token the peer would drop. The user name
// word is Username="<name>", (12 characters more) and the reader takes words
// of at most 255 characters.
TEST(Wsse, WriterRefusesWhatTheReaderWouldRefuse) {
  // The limit is on the whole word, so 243 + 12 = 255 still passes and 244 + 12 = 256 does not.
  // Blanks and commas are refused because they separate the words of the header.
  struct Case {
    const char* what;
    std::string username;
    std::string nonce;
    bool written;
  } cases[] = {
      {"243-character user name", std::string(243, 'u'), "1", true},
      {"244-character user name", std::string(244, 'u'), "1", false},
      {"255-character user name", std::string(255, 'u'), "1", false},
      {"blank in the user name", "ad min", "1", false},
      {"comma in the user name", "ad,min", "1", false},
      {"blank in the nonce", "admin", "1 2", false},
      {"comma in the nonce", "admin", "1,2", false},
  };
  for (const Case& c : cases) {
    for (int protoType : {protoTypeDefault, protoTypeQmex}) {
      SignalMessage sent = probeRequest();
      // The field accepts every value of the table, even 255 characters, so a refusal below is the
      // writer's own decision.
      ASSERT_TRUE(setSignalField(sent.wsse.username, c.username)) << c.what;
      ASSERT_TRUE(setSignalField(sent.wsse.nonce, c.nonce)) << c.what;
      std::string text = build(sent, protoType);
      if (!c.written) {
        EXPECT_EQ("<error>", text) << c.what;
        continue;
      }
      SignalMessage got;
      ASSERT_EQ(static_cast<int>(text.size()),
                parseSignalMessage(&got, text.data(), static_cast<int>(text.size()), protoType))
          << c.what;
      EXPECT_EQ(1, got.hasWsse) << c.what;
      EXPECT_EQ(c.username, got.wsse.username) << c.what;
      EXPECT_EQ(c.nonce, got.wsse.nonce) << c.what;
    }
  }
  // An answer carries only the challenge: its token's user name is not written.
  SignalMessage answer = probeRequest();
  answer.kind = SignalKind::Response;
  // The same name is refused in a request, as the table shows, so success here depends on the kind
  // alone.
  ASSERT_TRUE(setSignalField(answer.wsse.username, std::string(255, 'u')));
  EXPECT_NE("<error>", build(answer, protoTypeDefault));
}

// Expected digests computed outside the library:
//   printf '%s' "$nonce$created$secret" | openssl dgst -sha1 -binary | base64
TEST(Wsse, DigestMatchesIndependentComputation) {
  WsseToken token;
  // The token is cleared first because the digest is taken from its fields, and an unset prefix
  // would otherwise hold arbitrary bytes.
  std::memset(&token, 0, sizeof token);
  setSignalField(token.username, "admin");
  setSignalField(token.nonce, "-12345");
  setSignalField(token.created, "2026-12-13T15:21:33+08:00");
  setSignalField(token.prefix, "RyP2P");  // secret "RyP2P:admin:secret"
  ASSERT_TRUE(calcWsseDigest(token, "secret"));
  EXPECT_STREQ("typ0dPA2ZJSi9ruDxpQa6z+u5tB=", token.passwordDigest);

  // Clearing the first byte empties the prefix. The user name then drops out of the secret
  // together with it, so the digest changes although nonce and time are the same.
  token.prefix[0] = '\0';  // secret is the password alone
  ASSERT_TRUE(calcWsseDigest(token, "secret"));
  EXPECT_STREQ("YIs7NZkrMG901Y1rtVOdRn3o2fr=", token.passwordDigest);
  EXPECT_FALSE(calcWsseDigest(token, nullptr));
}

// 20 bytes make six groups of three and a rest of two, so 7 * 4 = 28 characters with one padding
// sign. With the NUL that is 29, and a size of 28 is refused. An empty or null input is refused
// too.
TEST(Wsse, DigestBase64NeedsRoomForTextAndNul) {
  // The first three bytes, ff 00 10, split into the six-bit values 63, 48, 0 and 16, which are
  // written as /wAQ. The remaining bytes are zero and give the letter A.
  const unsigned char bytes[20] = {0xff, 0x00, 0x10};
  char out[29];
  EXPECT_EQ(0, encodeDigestBase64(bytes, 20, out, sizeof out));
  EXPECT_STREQ("/wAQAAAAAAAAAAAAAAAAAAAAAAA=", out);
  EXPECT_EQ(-1, encodeDigestBase64(bytes, 20, out, 28));
  EXPECT_EQ(-1, encodeDigestBase64(bytes, 0, out, sizeof out));
  EXPECT_EQ(-1, encodeDigestBase64(nullptr, 20, out, sizeof out));
}

TEST(IsoTime, FormatsWithTheZoneOffsetAndParsesBack) {
  const int64_t instant = 1797146493;  // 2026-12-13T07:21:33Z
  // TZ texts count the sign westwards, so TST-8 lies east of UTC and is written +08:00, while
  // NST+3:30 turns 07:21:33 into 03:51:33-03:30. The offset is in seconds eastwards, 28800 and
  // -12600 here. A zone without offset is written as Z and not as +00:00.
  struct Case {
    const char* zone;
    const char* text;
    int offset;
  } cases[] = {
      {"TST-8", "2026-12-13T15:21:33+08:00", 8 * 3600},
      {"NST+3:30", "2026-12-13T03:51:33-03:30", -(3 * 3600 + 1800)},
      {"UTC0", "2026-12-13T07:21:33Z", 0},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    char buffer[32];
    EXPECT_EQ(static_cast<int>(std::strlen(c.text)), formatIsoTime(buffer, sizeof buffer, instant));
    EXPECT_STREQ(c.text, buffer);
    EXPECT_EQ(instant, parseIsoTime(buffer)) << c.zone;
    // This offset takes no moment as an argument, so it can be compared with a constant only
    // because none of these zones has summer time.
    EXPECT_EQ(c.offset, getLocalUtcOffset()) << c.zone;
  }
  // The zone matters here: its text has 25 characters and needs 26 bytes with the NUL, one more
  // than the array has. The UTC text of 20 characters would fit.
  ScopedTimeZone zone("TST-8");
  char small[25];
  EXPECT_EQ(-1, formatIsoTime(small, sizeof small, instant));
}

TEST(IsoTime, UsesTheOffsetInForceAtTheGivenMoment) {
  // The rule puts summer time between the last Sunday of March and the last Sunday of October. One
  // setting therefore gives two offsets, +02:00 for the July moment and +01:00 for the December
  // one, whatever the date of the test run.
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  char buffer[32];
  ASSERT_GT(formatIsoTime(buffer, sizeof buffer, 1782900000), 0);  // 2026-07-01T10:00:00Z
  EXPECT_STREQ("2026-07-01T12:00:00+02:00", buffer);
  ASSERT_GT(formatIsoTime(buffer, sizeof buffer, 1797146493), 0);
  EXPECT_STREQ("2026-12-13T08:21:33+01:00", buffer);
}

TEST(IsoTime, ParseTable) {
  // The first three texts name one instant: 15:21:33 less 8 hours and 03:51:33 plus 3:30 both give
  // 07:21:33 UTC. A result of 0 also reports a text that cannot be read, so a caller cannot tell
  // the start of 1970 from an error.
  struct Case {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {"2026-12-13T07:21:33Z", 1797146493},
      {"2026-12-13T15:21:33+08:00", 1797146493},
      {"2026-12-13T03:51:33-03:30", 1797146493},
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-13T07:21:33", 0},   // shorter than 20 characters
      {"2026-13-13T07:21:33Z", 0},  // month out of range
      {"garbage text of some length", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.seconds, parseIsoTime(c.text)) << c.text;
  EXPECT_EQ(0, parseIsoTime(nullptr));
}
