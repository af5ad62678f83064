// One signalling message (request or answer) in its fixed in-memory record,
// with the text writer and reader of the HTTP/1.1-like wire form.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "P2PSDK/StaticTable.h"

namespace Vornex {
namespace Tou {

// Kinds of message. The writer treats any other value like DialectGet.
struct SignalKind {
  enum : int { DialectPost = 0, DialectGet = 1, Post = 2, Get = 3, Response = 100 };
};

// WSSE UsernameToken block.
struct WsseToken {
  char username[256];
  char passwordDigest[32];  // Base64 of the 20-byte SHA-1 digest
  char nonce[32];           // signed decimal text
  char created[32];         // ISO-8601 text
  char prefix[32];          // the dialect's WSSE prefix, or empty
};

struct SignalMessage {
  int kind;
  char url[256];
  int status;
  char reason[32];
  int cseq;
  char host[32];
  char date[32];
  char hspv[16];
  int headLength;  // set by the reader: bytes up to the end of the empty line
  char version[32];
  char sVersion[32];
  char tsVersion[32];
  char contentType[256];
  int contentLength;
  const char* body;  // not owned: into the parsed text or the sender's body
  char contentMd5[36];
  char pcsRequestId[64];
  char touType[64];
  int hasWsse;
  WsseToken wsse;
};

// True when the text may stand in a header line or URL: no control
// characters (CR, LF, NUL, ...).
bool isSafeSignalText(const char* text, size_t length);

// Copies `value` into a fixed field. Refuses (false, field unchanged) a value
// that does not fit with its NUL or that holds control characters.
template <size_t N>
bool setSignalField(char (&field)[N], const std::string& value) {
  if (value.size() >= N || !isSafeSignalText(value.data(), value.size())) return false;
  std::memcpy(field, value.c_str(), value.size() + 1);
  return true;
}

// Writes the message into `buffer` (zeroed over `size` first) and returns the
// length of head plus body; the text is always followed by a NUL. -1 for
// missing arguments, a dialect other than 0 or 2, a field that is not
// terminated or holds control characters (a URL also no blanks, WSSE values
// no double quotes; in a request no blanks or commas either, and no WSSE word
// longer than parseWsseToken reads, so a user name of at most 243
// characters), or a text that does not fit.
int buildSignalMessage(const SignalMessage* message, char* buffer, int size, int protoType);

// Reads a message from `text`. Returns head plus body length; -2 when the
// head is complete but the body is short; -1 for a malformed or incomplete
// head, a value too long for its field or holding control characters, a
// folded header line, a bad number, or bad arguments.
int parseSignalMessage(SignalMessage* message, const char* text, int length, int protoType);

// Reads a WSSE header value ("UsernameToken Username=..., PasswordDigest=...,
// Nonce=..., Created=..."). 0 on success; -1, and the token cleared, when the
// value is not five words carrying all four fields within their sizes.
int parseWsseToken(WsseToken& token, const char* value);

// Computes token.passwordDigest from nonce, created, prefix, username and
// the password. False when the password is missing.
bool calcWsseDigest(WsseToken& token, const char* password);

// Standard Base64 of `length` bytes into `out` (NUL-terminated). 0, or -1
// when an argument is missing, length <= 0 or the text does not fit.
int encodeDigestBase64(const unsigned char* bytes, int length, char* out, int outSize);

}  // namespace Tou
}  // namespace Vornex
