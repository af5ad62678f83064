/*
 * Converts between a field map and XML text, using the element name table in both directions.
 * Writing emits one escaped element per field under the root. Reading makes a pointer scan without
 * building a tree: the scanner pairs an opening tag with its closing tag, and the handler scans
 * nested markup before it stores the element itself. Both read into the same flat map, so the
 * nesting is lost and a later element with the same id overwrites an earlier one.
 */
#include "P2PSDK/XmlBody.h"

#include <cstring>

#include "P2PSDK/SigLog.h"

namespace Vornex {
namespace Tou {
namespace {

// Bodies nest two or three levels; deeper markup is outside input that would
// otherwise recurse once per level.
const int kMaxNesting = 32;

void scanElements(const char* start, const char* end, MsgKeyMap& fields, int depth);

// Returns false when the closing tag does not fit, which tells the scanner to keep the opening tag
// and look further. True means the element is finished, even if its name was unknown.
bool handleElement(const char* tagStart, const char* tagEnd, const char* closeStart,
                   const char* closeEnd, const char* valueStart, const char* valueEnd,
                   MsgKeyMap& fields, int depth) {
  if (!tagStart || !tagEnd || !closeStart || !closeEnd || !valueStart || !valueEnd)
    return false;
  if (tagEnd <= tagStart || closeEnd <= closeStart || valueEnd < valueStart) return false;
  size_t nameLength = static_cast<size_t>(tagEnd - tagStart);
  if (nameLength != static_cast<size_t>(closeEnd - closeStart) ||
      std::memcmp(tagStart, closeStart, nameLength) != 0)
    return false;  // the closing tag belongs to a nested element

  // An escaped "&lt;" in a value holds no '<', so such a value still counts as a leaf.
  bool nested = std::memchr(valueStart, '<', static_cast<size_t>(valueEnd - valueStart));
  // Runs before the name lookup, so known elements inside an unknown wrapper are still found. Past
  // the nesting limit the inner elements are not read, but the raw text is still stored below.
  if (nested && depth < kMaxNesting) scanElements(valueStart, valueEnd, fields, depth + 1);

  int key = lookupMsgKey(tagStart, nameLength);
  if (key == 0) {
    std::string name(tagStart, nameLength);
    SIG_LOG(2, "ST_GET_INDEX failed, val:%s\n", name.c_str());
    return true;
  }
  fields[key] = nested ? std::string(valueStart, valueEnd) : xmlUnescape(valueStart, valueEnd);
  return true;
}

// Tracks one open element at a time. In "<a><b>1</b></a>" the tag of b is passed over while a is
// open, "</b>" is refused because it does not match a, and "</a>" then completes a with the value
// "<b>1</b>", which the handler scans in turn.
void scanElements(const char* start, const char* end, MsgKeyMap& fields, int depth) {
  const char* tagStart = nullptr;
  const char* tagEnd = nullptr;
  const char* valueStart = nullptr;
  const char* closeStart = nullptr;
  const char* closeNameStart = nullptr;
  for (const char* p = start; p < end && *p != '\0'; ++p) {
    if (*p == '<') {
      if (!tagStart) {
        tagStart = p + 1;
      } else if (p + 1 < end && p[1] == '/') {
        closeStart = p;
        closeNameStart = p + 2;
      }
    } else if (*p == '>') {
      if (!tagEnd) {
        tagEnd = p;
        valueStart = p + 1;
      } else if (closeNameStart) {
        if (handleElement(tagStart, tagEnd, closeNameStart, p, valueStart, closeStart,
                          fields, depth)) {
          // Only a finished element clears the opening tag, so that the next '<' starts a sibling.
          tagStart = tagEnd = valueStart = nullptr;
        }
        closeStart = closeNameStart = nullptr;
      }
    }
  }
}

}  // namespace

// Works character by character, so the '&' of an escape it has just written is not escaped again.
// Quotes stay as they are, since the values are element content, not attributes.
std::string xmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// A single pass, so "&amp;lt;" becomes "&lt;" and not '<'. An '&' that starts none of the listed
// entities is copied unchanged.
std::string xmlUnescape(const char* start, const char* end) {
  static const struct { const char* entity; char c; } kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(static_cast<size_t>(end - start));
  for (const char* p = start; p < end; ++p) {
    bool replaced = false;
    if (*p == '&') {
      for (const auto& e : kEntities) {
        size_t n = std::strlen(e.entity);
        if (static_cast<size_t>(end - p) >= n && std::memcmp(p, e.entity, n) == 0) {
          out += e.c;
          // The loop's own increment steps over the last character of the entity.
          p += n - 1;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += *p;
  }
  return out;
}

bool buildXmlBody(const MsgKeyMap& fields, std::string& out, int protoType) {
  out.clear();
  const char* root = isValidProtoType(protoType) ? msgKeyName(protoType, msgKeyBody) : nullptr;
  if (!root) return false;
  // Built aside and swapped in at the end, so a field id without a name leaves the output empty
  // instead of half written.
  std::string body = std::string("<") + root + ">";
  for (const auto& field : fields) {
    const char* name = msgKeyName(protoType, field.first);
    if (!name) return false;
    body += std::string("<") + name + ">" + xmlEscape(field.second) + "</" + name + ">";
  }
  body += std::string("</") + root + ">";
  out.swap(body);
  return true;
}

void scanXmlElements(const char* start, const char* end, MsgKeyMap& fields) {
  if (start && end) scanElements(start, end, fields, 0);
}

bool parseXmlValue(const char* tagStart, const char* tagEnd, const char* closeStart,
                   const char* closeEnd, const char* valueStart, const char* valueEnd,
                   MsgKeyMap& fields) {
  return handleElement(tagStart, tagEnd, closeStart, closeEnd, valueStart, valueEnd,
                       fields, 0);
}

void parseXmlBody(const char* text, MsgKeyMap& fields) {
  if (!text) return;
  const char* end = text + std::strlen(text);
  const char* start = text;
  if (std::strncmp(text, "<?xml", 5) == 0) {
    const char* close = std::strchr(text, '>');
    // A prolog that never closes leaves the fields untouched.
    if (!close) return;
    start = close + 1;
  }
  scanElements(start, end, fields, 0);
}

void parseXmlBody(const std::string& text, MsgKeyMap& fields) {
  // Reading stops at the first zero byte, even if the string is longer.
  parseXmlBody(text.c_str(), fields);
}

}  // namespace Tou
}  // namespace Vornex
