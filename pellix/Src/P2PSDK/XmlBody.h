// XML bodies of signalling messages: writes a key map as a flat element list
// under the dialect's root element and reads elements of either dialect back.
#pragma once

#include <string>

#include "P2PSDK/StaticTable.h"

namespace Vornex {
namespace Tou {

// Replaces `out` with the body of `fields` in the dialect's element names.
// Values are written with the XML escapes for '&', '<' and '>'. False, and
// `out` left empty, for a dialect without element names.
bool buildXmlBody(const MsgKeyMap& fields, std::string& out, int protoType);

// Reads a body into `fields` (set or overwritten, nothing cleared first);
// an XML prolog is skipped. A null text does nothing.
void parseXmlBody(const char* text, MsgKeyMap& fields);
void parseXmlBody(const std::string& text, MsgKeyMap& fields);

// The element scanner over [start, end) and its element handler. Leaf values
// are stored unescaped; an element holding nested markup keeps its raw text.
void scanXmlElements(const char* start, const char* end, MsgKeyMap& fields);
bool parseXmlValue(const char* tagStart, const char* tagEnd,
                   const char* closeStart, const char* closeEnd,
                   const char* valueStart, const char* valueEnd, MsgKeyMap& fields);

// The XML escape and unescape used for values (exposed for the readers of
// other body formats).
std::string xmlEscape(const std::string& text);
std::string xmlUnescape(const char* start, const char* end);

}  // namespace Tou
}  // namespace Vornex
