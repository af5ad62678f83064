// The request and answer records of a signalling query, and the filling of
// a message record (with its WSSE block and XML body) from a request.
#pragma once

#include <string>

#include "P2PSDK/SignalMessage.h"
#include "P2PSDK/StaticTable.h"

namespace Vornex {
namespace Tou {

// Texts every request carries in its Version and Sversion headers.
extern const char* const signalLibraryVersion;    // "6.7.15"
extern const char* const signalProtocolVersion;   // "1.1.0"

struct QueryRequest {
  int cseq = 0;
  int kind = SignalKind::DialectGet;
  std::string url;
  bool useWsse = false;
  std::string username;
  std::string password;
  std::string pcsRequestId;  // empty: header omitted
  std::string touType;       // empty: header omitted
  MsgKeyMap body;            // empty: no body
};

struct QueryResponse {
  int cseq = 0;
  int status = 0;
  std::string reason;
  std::string pcsRequestId;
  MsgKeyMap body;
};

// Zeroes and fills the message: CSeq, kind, url, versions, the optional
// headers and, with useWsse, a WSSE block whose Created is the server's
// clock (now - offsetSeconds) and whose nonce is a new request number.
// False when a text does not fit its field or holds control characters.
bool fillRequest(const QueryRequest& request, SignalMessage& message, int offsetSeconds,
                 int protoType);
// fillRequest plus the XML body: a non-empty key map is written into
// `bodyText`, which the message then points at (it must outlive the message).
bool fillRequestBody(const QueryRequest& request, SignalMessage& message,
                     std::string& bodyText, int protoType, int offsetSeconds);

}  // namespace Tou
}  // namespace Vornex
