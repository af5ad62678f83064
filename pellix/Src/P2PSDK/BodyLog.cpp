/*
 * Walks the body tag by tag in one pass, copying the tags unchanged and looking each name up in
 * the message-key table to decide whether the value behind it is copied, starred out or encoded.
 * No tree is built, so a malformed or cut body still yields a log text.
 */
#include "P2PSDK/BodyLog.h"

#include <algorithm>
#include <cstring>

#include "P2PSDK/Common.h"
#include "P2PSDK/StaticTable.h"

namespace Vornex {
namespace Tou {
namespace {

enum class Hide { none, secret, address };

Hide hiddenAs(int key) {
  switch (key) {
    case msgKeyDevAuth: case msgKeyRandSalt: case msgKeyToken: case msgKeySoleAgentToken:
    case msgKeyReusableAgentToken: case msgKeyInfo:
      return Hide::secret;
    case msgKeyUS: case msgKeyLocalAddr: case msgKeyPubAddr: case msgKeyPortMapAddr:
    case msgKeyAddress: case msgKeyAgent: case msgKeyAgentAddr: case msgKeySTUN:
      return Hide::address;
    default:
      return Hide::none;
  }
}

}  // namespace

std::string bodyForLog(const char* body, size_t length) {
  std::string out;
  if (!body) return out;
  const char* end = body + length;
  const char* p = body;
  while (p < end) {
    const char* open = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
    if (!open) break;
    const char* close =
        static_cast<const char*>(std::memchr(open, '>', static_cast<size_t>(end - open)));
    if (!close) break;
    out.append(p, close + 1);
    p = close + 1;
    Hide hide = hiddenAs(lookupMsgKey(open + 1, static_cast<size_t>(close - open - 1)));
    // An unhidden value is not skipped: p stays just behind the tag, so nested elements get their
    // own lookup.
    if (hide == Hide::none) continue;
    // The value runs to the element's own closing tag, or to the end.
    std::string closing = "</" + std::string(open + 1, close) + ">";
    // Without a closing tag the search returns end and the whole rest is hidden, so a cut-off
    // secret is still replaced.
    const char* valueEnd = std::search(p, end, closing.begin(), closing.end());
    std::string value(p, valueEnd);
    out += hide == Hide::secret ? std::string("***") : encodeBase64Text(value);
    p = valueEnd;
  }
  out.append(p, end);
  return out;
}

std::string bodyForLog(const std::string& body) { return bodyForLog(body.data(), body.size()); }

}  // namespace Tou
}  // namespace Vornex
