/*
 * Turns a QueryRequest into a SignalMessage record ready for buildSignalMessage, headers and WSSE
 * block first and the XML body after them, so a header that does not fit ends the work before any
 * XML is written.
 */
#include "P2PSDK/QueryRequest.h"

#include <cstdio>
#include <cstring>

#include "P2PSDK/IsoTime.h"
#include "P2PSDK/RequestNumber.h"
#include "P2PSDK/XmlBody.h"
#include "Util/TimeOffset.h"

namespace Vornex {
namespace Tou {

const char* const signalLibraryVersion = "6.7.15";
const char* const signalProtocolVersion = "1.1.0";

bool fillRequest(const QueryRequest& request, SignalMessage& message, int offsetSeconds,
                 int protoType) {
  std::memset(&message, 0, sizeof message);
  message.cseq = request.cseq;
  message.kind = request.kind;
  bool ok = setSignalField(message.version, signalLibraryVersion) &&
            setSignalField(message.sVersion, signalProtocolVersion) &&
            setSignalField(message.url, request.url) &&
            setSignalField(message.pcsRequestId, request.pcsRequestId) &&
            setSignalField(message.touType, request.touType);
  if (!ok || !request.useWsse) return ok;

  WsseToken& wsse = message.wsse;
  message.hasWsse = 1;
  const char* prefix = wssePrefix(protoType);
  // A username holding a backslash goes without the prefix, as does a protoType for which
  // wssePrefix gives null.
  if (prefix && request.username.find('\\') == std::string::npos)
    ok = setSignalField(wsse.prefix, prefix);
  std::snprintf(wsse.nonce, sizeof wsse.nonce, "%d", generateCSeq());
  // The digest comes last because it covers the nonce and Created set before it. With a local
  // clock of 1000 and an offset of 30, Created is the time 970.
  return ok && setSignalField(wsse.username, request.username) &&
         formatIsoTime(wsse.created, sizeof wsse.created,
                       CTimeOffset::nowSeconds() - offsetSeconds) > 0 &&
         calcWsseDigest(wsse, request.password.c_str());
}

// protoType and offsetSeconds stand in the opposite order to fillRequest, and both are int, so a
// swapped call still compiles.
bool fillRequestBody(const QueryRequest& request, SignalMessage& message,
                     std::string& bodyText, int protoType, int offsetSeconds) {
  bodyText.clear();
  if (!fillRequest(request, message, offsetSeconds, protoType)) return false;
  if (request.body.empty()) return true;
  if (!buildXmlBody(request.body, bodyText, protoType)) return false;
  message.body = bodyText.c_str();
  message.contentLength = static_cast<int>(bodyText.size());
  return true;
}

}  // namespace Tou
}  // namespace Vornex
