/*
 * Turns a SignalMessage record into HTTP/1.1-like text and back, and computes the WSSE digest a
 * request carries. buildSignalMessage checks the dialect and the fields first, then writes start
 * line, headers and body through one TextWriter whose failure is looked at once at the end.
 * parseSignalMessage walks the text line by line up to the empty line and leaves the body in
 * place, so the parsed record points into the caller's text. Writer and reader share the WSSE word
 * limit, so a token word that parseWsseToken could not read back is refused on writing.
 */
#include "P2PSDK/SignalMessage.h"

#include <strings.h>

#include <climits>
#include <cstdio>

#include "P2PSDK/SignalDigest.h"
#include "P2PSDK/StaticTable.h"

namespace Vornex {
namespace Tou {
namespace {

// Appends to a caller buffer without ever passing its end; a text that does
// not fit marks the writer failed.
class TextWriter {
 public:
  TextWriter(char* buffer, int size) : buffer_(buffer), size_(size) {}
  void put(const char* text, size_t length) {
    // size_ - used_ stays at least 1, so the cast cannot wrap. With size 10 and 6 used, 3 more
    // bytes fit and 4 do not. Once failed, later puts write nothing, so a short piece cannot land
    // after a gap.
    if (failed_ || length >= static_cast<size_t>(size_ - used_)) {
      failed_ = true;  // keep one byte for the NUL after the text
      return;
    }
    std::memcpy(buffer_ + used_, text, length);
    used_ += static_cast<int>(length);
  }
  void put(const char* text) { put(text, std::strlen(text)); }
  void line(const char* text) {
    put(text);
    put("\r\n", 2);
  }
  void header(const char* name, const char* value) {
    put(name);
    put(": ", 2);
    line(value);
  }
  bool failed() const { return failed_; }
  int used() const { return used_; }

 private:
  char* buffer_;
  int size_;
  int used_ = 0;
  bool failed_ = false;
};

// Finds the NUL within the field's own N bytes, since strlen would run past a field that lacks
// one; false then, with length untouched.
template <size_t N>
bool fieldLength(const char (&field)[N], size_t& length) {
  const void* nul = std::memchr(field, '\0', N);
  if (!nul) return false;
  length = static_cast<size_t>(static_cast<const char*>(nul) - field);
  return true;
}

// A field may be written when it is terminated, has no control characters
// and none of the extra characters `forbidden`.
template <size_t N>
bool writableField(const char (&field)[N], const char* forbidden = "") {
  size_t length = 0;
  if (!fieldLength(field, length) || !isSafeSignalText(field, length)) return false;
  return std::strpbrk(field, forbidden) == nullptr;
}

template <size_t N>
bool filled(const char (&field)[N]) {
  return field[0] != '\0';
}

// The WSSE header value is read as five blank-separated words of at most
// kWsseMaxWord characters each, a quote or comma ending a value; the writer
// writes "UsernameToken" and these four words.
const size_t kWsseMaxWord = 255;

struct WsseWord {
  const char* before;
  const char* value;
  const char* after;
};

void wsseWords(const WsseToken& w, WsseWord (&words)[4]) {
  words[0] = {"Username=\"", w.username, "\","};
  words[1] = {"PasswordDigest=\"", w.passwordDigest, "\","};
  words[2] = {"Nonce=\"", w.nonce, "\","};
  words[3] = {"Created=\"", w.created, "\""};
}

// A word the reader would split, cut or refuse is never written.
bool readableWsseWord(const WsseWord& word) {
  return std::strpbrk(word.value, " \",") == nullptr &&
         std::strlen(word.before) + std::strlen(word.value) + std::strlen(word.after) <= kWsseMaxWord;
}

// Runs before anything is written, because the writer calls strlen on these fields and copies them
// into header lines, where a CR LF inside a value would start a new header.
bool validMessageFields(const SignalMessage& m) {
  if (!writableField(m.url, " ") || !writableField(m.reason) || !writableField(m.host) ||
      !writableField(m.date) || !writableField(m.hspv) || !writableField(m.version) ||
      !writableField(m.sVersion) || !writableField(m.tsVersion) ||
      !writableField(m.contentType) || !writableField(m.contentMd5) ||
      !writableField(m.pcsRequestId) || !writableField(m.touType))
    return false;
  if (m.hasWsse) {
    const WsseToken& w = m.wsse;
    if (!writableField(w.username, "\"") || !writableField(w.passwordDigest, "\"") ||
        !writableField(w.nonce, "\"") || !writableField(w.created, "\""))
      return false;
    if (m.kind != SignalKind::Response) {  // only a request carries the token itself
      WsseWord words[4];
      wsseWords(w, words);
      for (const WsseWord& word : words)
        if (!readableWsseWord(word)) return false;
    }
  }
  // A null body is accepted only with length 0, since the writer copies contentLength bytes from
  // it.
  return m.contentLength >= 0 && (m.contentLength == 0 || m.body != nullptr);
}

const char* methodToken(int kind, int protoType) {
  switch (kind) {
    case SignalKind::DialectPost: return dialectPostToken(protoType);
    case SignalKind::Post: return "POST";
    case SignalKind::Get: return "GET";
    default: return dialectGetToken(protoType);
  }
}

// Characters kept of the line [start, end) as a field value; -1 when the
// value does not fit the field or holds control characters.
template <size_t N>
bool readField(char (&field)[N], const char* start, const char* end) {
  size_t length = static_cast<size_t>(end - start);
  // N includes the NUL, so a 32-byte field takes at most 31 characters. A longer value is refused
  // instead of cut, and the field keeps its old content.
  if (length >= N || !isSafeSignalText(start, length)) return false;
  std::memcpy(field, start, length);
  field[length] = '\0';
  return true;
}

// Decimal number in [min, max]; only digits after an optional '-'.
bool readNumber(const char* start, const char* end, long long min, long long max, int& out) {
  const char* p = start;
  bool negative = false;
  if (p < end && *p == '-' && min < 0) {
    negative = true;
    ++p;
  }
  // The cap of 10 digits keeps value far inside long long, so the range check below sees the true
  // number. For INT_MIN the text -2147483648 leaves exactly 10 digits after the sign.
  if (p == end || end - p > 10) return false;
  long long value = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
  }
  if (negative) value = -value;
  if (value < min || value > max) return false;
  out = static_cast<int>(value);
  return true;
}

// Header names match in any case. The length is compared first because start is not
// NUL-terminated; a null name, as a dialect without texts gives, matches nothing.
bool sameName(const char* start, size_t length, const char* name) {
  return name && std::strlen(name) == length && strncasecmp(start, name, length) == 0;
}

bool sameToken(const char* start, size_t length, const char* token) {
  return token && std::strlen(token) == length && std::memcmp(start, token, length) == 0;
}

// Reads "HTTP/1.1 200 OK" as status 200 and reason "OK", and "GET /a HTTP/1.1" as url "/a"; what
// follows the second blank of a request is not examined. Both blanks are required, so a status
// line that ends right after the number is refused.
bool parseStartLine(SignalMessage& m, const char* start, const char* end, int protoType) {
  const char* firstBlank = static_cast<const char*>(std::memchr(start, ' ', end - start));
  if (!firstBlank) return false;
  const char* word = firstBlank + 1;
  const char* secondBlank = static_cast<const char*>(std::memchr(word, ' ', end - word));
  if (!secondBlank) return false;
  size_t tokenLength = static_cast<size_t>(firstBlank - start);
  if (tokenLength >= 4 && std::memcmp(start, "HTTP", 4) == 0) {
    m.kind = SignalKind::Response;
    return readNumber(word, secondBlank, 0, 999999999, m.status) &&
           readField(m.reason, secondBlank + 1, end);
  }
  // Only these tokens count as a get; every other method, POST included, becomes DialectPost, so
  // the reader never yields the kinds Post or Get.
  bool getLike = sameToken(start, tokenLength, "GET") || sameToken(start, tokenLength, "RyGET") ||
                 sameToken(start, tokenLength, dialectGetToken(protoType));
  m.kind = getLike ? SignalKind::DialectGet : SignalKind::DialectPost;
  return readField(m.url, word, secondBlank);
}

bool parseHeaderLine(SignalMessage& m, const char* start, const char* end, int protoType) {
  const char* colon = static_cast<const char*>(std::memchr(start, ':', end - start));
  if (!colon) return true;  // not a header: skipped
  size_t nameLength = static_cast<size_t>(colon - start);
  const char* value = colon + 1;
  while (value < end && (*value == ' ' || *value == '\t')) ++value;
  auto is = [&](const char* name) { return sameName(start, nameLength, name); };
  auto product = [&](ProductHeader h) { return is(productHeaderName(protoType, h)); };

  if (is("Content-type")) return readField(m.contentType, value, end);
  if (is("Content-length")) return readNumber(value, end, 0, INT_MAX, m.contentLength);
  if (is("Host")) return readField(m.host, value, end);
  if (product(headerHspv)) return readField(m.hspv, value, end);
  if (is("CSeq")) return readNumber(value, end, INT_MIN, INT_MAX, m.cseq);
  if (product(headerWsse)) {
    // parseWsseToken expects a NUL-terminated string, but the line ends in CR LF, hence the copy.
    // Control characters refuse the whole message, while a token that merely does not parse is
    // skipped and leaves hasWsse as it was.
    std::string text(value, end);
    if (!isSafeSignalText(text.data(), text.size())) return false;
    WsseToken token;
    if (parseWsseToken(token, text.c_str()) == 0) {
      m.wsse = token;
      m.hasWsse = 1;
    }
    return true;
  }
  if (is("Date")) return readField(m.date, value, end);
  if (product(headerVersion)) return readField(m.version, value, end);
  if (product(headerSVersion)) return readField(m.sVersion, value, end);
  if (is("Content-MD5")) return readField(m.contentMd5, value, end);
  if (product(headerPcsRequestId)) return readField(m.pcsRequestId, value, end);
  return true;  // every other header is ignored
}

// One WSSE word: name up to the first blank once quotes and commas after the
// first character became blanks, value the next run of non-blanks.
void splitWsseWord(std::string word, std::string& name, std::string& value) {
  // Username="bob", becomes Username= bob with trailing blanks, giving name Username= and value
  // bob. The equals sign stays in the name, so an unquoted Username=bob is one name with no value
  // and matches no field.
  for (size_t i = 1; i < word.size(); ++i)
    if (word[i] == '"' || word[i] == ',') word[i] = ' ';
  size_t blank = word.find(' ');
  name = word.substr(0, blank);
  value.clear();
  if (blank == std::string::npos) return;
  size_t begin = word.find_first_not_of(' ', blank);
  if (begin == std::string::npos) return;
  value = word.substr(begin, word.find(' ', begin) - begin);
}

}  // namespace

bool isSafeSignalText(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    // The cast lets bytes from 0x80 up, such as UTF-8, pass; as plain char they could be negative
    // and fall below 0x20. A tab is refused too.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

int buildSignalMessage(const SignalMessage* message, char* buffer, int size, int protoType) {
  if (!message || !buffer || size <= 0) return -1;
  // Cleared before the checks, so a refused message leaves an empty text, and the zeros also
  // supply the NUL after a finished one. message->body must not point into buffer, or it would be
  // wiped here.
  std::memset(buffer, 0, static_cast<size_t>(size));
  // The dialect check also ensures that the method and header names fetched below are not null,
  // since TextWriter passes them to strlen.
  if (!isValidProtoType(protoType) || !validMessageFields(*message)) return -1;
  const SignalMessage& m = *message;
  TextWriter out(buffer, size);
  char number[16];

  if (m.kind == SignalKind::Response) {
    std::snprintf(number, sizeof number, "%d", m.status);
    out.put("HTTP/1.1 ");
    out.put(number);
    out.put(" ");
    out.line(m.reason);
  } else {
    out.put(methodToken(m.kind, protoType));
    out.put(" ");
    out.put(m.url);
    out.line(" HTTP/1.1");
  }
  if (filled(m.host)) out.header("Host", m.host);
  if (filled(m.hspv)) out.header(productHeaderName(protoType, headerHspv), m.hspv);
  if (filled(m.date)) out.header("Date", m.date);
  if (filled(m.version)) out.header(productHeaderName(protoType, headerVersion), m.version);
  if (filled(m.sVersion)) out.header(productHeaderName(protoType, headerSVersion), m.sVersion);
  if (filled(m.tsVersion))
    out.header(productHeaderName(protoType, headerTSVersion), m.tsVersion);
  if (filled(m.pcsRequestId))
    out.header(productHeaderName(protoType, headerPcsRequestId), m.pcsRequestId);
  if (filled(m.touType)) out.header(productHeaderName(protoType, headerToUType), m.touType);
  std::snprintf(number, sizeof number, "%d", m.cseq);
  out.header("CSeq", number);

  if (m.hasWsse) {
    if (m.kind == SignalKind::Response) {
      out.line("WWW-Authenticate: WSSE realm=\"tolvar\", profile=\"UsernameToken\"");
      // An answer does not carry the token itself; its Created value goes out as Date when no date
      // was set, which is what a client needs to repeat a request refused with 401.
      if (!filled(m.date)) out.header("Date", m.wsse.created);
    } else {
      out.line("Authorization: WSSE profile=\"UsernameToken\"");
      out.put(productHeaderName(protoType, headerWsse));
      out.put(": UsernameToken");
      WsseWord words[4];
      wsseWords(m.wsse, words);
      for (const WsseWord& word : words) {
        out.put(" ");
        out.put(word.before);
        out.put(word.value);
        out.put(word.after);
      }
      out.put("\r\n", 2);
    }
  }
  if (m.contentLength > 0) out.header("Content-Type", m.contentType);
  // A DialectPost without a body still states Content-Length: 0; other kinds leave the header out.
  if (m.contentLength > 0 || m.kind == SignalKind::DialectPost) {
    std::snprintf(number, sizeof number, "%d", m.contentLength);
    out.header("Content-Length", number);
  }
  out.put("\r\n", 2);
  if (m.contentLength > 0) out.put(m.body, static_cast<size_t>(m.contentLength));
  if (out.failed()) {
    std::memset(buffer, 0, static_cast<size_t>(size));
    return -1;
  }
  return out.used();
}

int parseSignalMessage(SignalMessage* message, const char* text, int length, int protoType) {
  if (!message || !text || length < 1) return -1;
  std::memset(message, 0, sizeof *message);
  if (!isValidProtoType(protoType)) return -1;
  SignalMessage& m = *message;
  const char* end = text + length;
  const char* pos = text;
  bool firstLine = true;
  for (;;) {
    const char* cr = pos;
    while (cr + 1 < end && !(cr[0] == '\r' && cr[1] == '\n')) ++cr;
    // After this return the record may hold part of a head, so its fields must not be used.
    if (cr + 1 >= end) return -1;  // no complete line left: head incomplete
    bool ok = true;
    if (firstLine) {
      ok = parseStartLine(m, pos, cr, protoType);
      firstLine = false;
    } else if (cr == pos) {
      m.headLength = static_cast<int>(cr + 2 - text);
      break;
    } else if (*pos == ' ' || *pos == '\t') {
      ok = false;  // folded header lines are not part of this protocol
    } else {
      ok = parseHeaderLine(m, pos, cr, protoType);
    }
    if (!ok) {
      std::memset(message, 0, sizeof *message);
      return -1;
    }
    pos = cr + 2;
  }
  m.body = text + m.headLength;
  // The record stays filled on -2, because CSignalStreamReader reads headLength and contentLength
  // from it. With 100 bytes, a head of 80 and contentLength 30, only 20 body bytes are there, so
  // -2 results. Bytes after a complete body are not counted in the return value.
  if (length - m.headLength < m.contentLength) return -2;
  return m.headLength + m.contentLength;
}

int parseWsseToken(WsseToken& token, const char* value) {
  std::memset(&token, 0, sizeof token);
  if (!value) return -1;
  std::string words[5];
  int count = 0;
  for (const char* p = value; *p;) {
    while (*p == ' ') ++p;
    if (!*p) break;
    const char* start = p;
    while (*p && *p != ' ') ++p;
    // Setting count to 6 marks a sixth word or one over kWsseMaxWord characters; the test for
    // exactly five then fails.
    if (count == 5 || static_cast<size_t>(p - start) > kWsseMaxWord) {
      count = 6;
      break;
    }
    words[count++].assign(start, p);
  }
  bool ok = count == 5;
  // One bit per field, 15 when all four were seen. Their order is free, and a word with another
  // name, such as UsernameToken, is passed over.
  int seen = 0;
  for (int i = 0; ok && i < 5; ++i) {
    std::string name, text;
    splitWsseWord(words[i], name, text);
    if (strcasecmp(name.c_str(), "Username=") == 0) {
      ok = setSignalField(token.username, text);
      seen |= 1;
    } else if (strcasecmp(name.c_str(), "PasswordDigest=") == 0) {
      ok = setSignalField(token.passwordDigest, text);
      seen |= 2;
    } else if (strcasecmp(name.c_str(), "Nonce=") == 0) {
      ok = setSignalField(token.nonce, text);
      seen |= 4;
    } else if (strcasecmp(name.c_str(), "Created=") == 0) {
      ok = setSignalField(token.created, text);
      seen |= 8;
    }
  }
  if (!ok || seen != 15) {
    std::memset(&token, 0, sizeof token);
    return -1;
  }
  return 0;
}

// The digest is Base64(SHA-1(nonce + created + secret)). With prefix "RyP2P", user "u1" and
// password "pw" the secret is "RyP2P:u1:pw"; without a prefix it is "pw". These fields must be
// final before the call, so a new Created needs a new digest. parseWsseToken leaves prefix empty,
// so a parsed token has to be given its prefix first.
bool calcWsseDigest(WsseToken& token, const char* password) {
  if (!password) return false;
  std::string secret = password;
  if (token.prefix[0] != '\0')
    secret = std::string(token.prefix) + ":" + token.username + ":" + password;
  std::string input = std::string(token.nonce) + token.created + secret;
  unsigned char digest[20];
  sha1Digest(input.data(), input.size(), digest);
  return encodeDigestBase64(digest, sizeof digest, token.passwordDigest,
                            sizeof token.passwordDigest) == 0;
}

int encodeDigestBase64(const unsigned char* bytes, int length, char* out, int outSize) {
  if (!bytes || !out || length <= 0 || outSize <= 0) return -1;
  std::string text = base64Text(bytes, static_cast<size_t>(length));
  // Room for the NUL is required: 20 digest bytes give 28 characters, which take 29 of the 32
  // bytes of passwordDigest. On failure out is unchanged.
  if (text.size() >= static_cast<size_t>(outSize)) return -1;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

}  // namespace Tou
}  // namespace Vornex
