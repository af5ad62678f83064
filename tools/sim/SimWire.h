// The signalling texts the simulated P2P server reads and writes, typed from
// the protocol's literal tokens, paths, header and element names for both
// dialects (0 default, 2 qmex), and its own line parser.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sim {

struct Dialect {
  const char* getToken;
  const char* postToken;
  const char* serverInfoPath;   // path 1
  const char* deviceProbePath;  // path 5
  const char* serverProbePath;  // path 6
  const char* deviceInfoPath;   // path 7
  const char* devicePart;       // path 14
  const char* wsseHeader;
  const char* wssePrefix;
  const char* pcsRequestIdHeader;
  const char* bodyRoot;
  const char* usElement;
  const char* psElement;
  const char* devVersionElement;
  const char* infoElement;
  const char* stunInfoPath;       // path 21
  const char* stunElement;        // STUN
  const char* portNumElement;     // PortNum / Ports
  const char* checkSpaceElement;  // CheckSpace / DetectionCycle
  const char* deviceSetupPath;      // path 2: a device registers (our simulation only)
  const char* deviceHeartbeatPath;  // path 3: a device keeps its registration
};

// Null for a dialect other than 0 or 2.
const Dialect* dialectTexts(int dialect);

struct SimMessage {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as written
  std::string body;
  // The first header of that name (any case), or null.
  const std::string* header(const std::string& name) const;
};

// Reads one request text: start line, "Name: value" lines, empty line and
// Content-Length body bytes. False for anything else.
bool parseRequest(const std::string& text, SimMessage& out);

// Reads one answer text: "HTTP/1.1 CODE REASON", "Name: value" lines, empty
// line and Content-Length body bytes. False for anything else.
bool parseAnswer(const std::string& text, int& status, SimMessage& out);

// The word a rule names a request by: "server-info", "device-probe",
// "server-probe", "device-info", "device-setup", "device-heartbeat", or else
// the last part of the URL.
std::string pathWord(const Dialect& d, const std::string& url);
// The device id of a device probe, device information, setup or heartbeat
// URL, or of "/<device part>/<id>/<word>".
std::string deviceOfUrl(const Dialect& d, const std::string& url);

// A CSeq header value: at most 11 decimal characters.
bool readCseq(const std::string* text, long long& cseq);

struct WsseFields {
  std::string username, digest, nonce, created;
};
// Reads UsernameToken Username="..", PasswordDigest="..", Nonce="..", Created="..".
bool parseWsse(const std::string& value, WsseFields& out);
// Base64 of SHA-1 of nonce + created + (prefix ":" user ":" password, or the
// password alone for a user with a backslash).
std::string wsseDigest(const Dialect& d, const WsseFields& w, const std::string& password);

// "YYYY-MM-DDTHH:MM:SSZ" of a UTC time, and the reading of such a text with
// "Z" or "+hh:mm"/"-hh:mm" (false when it is not one).
std::string isoUtc(long long seconds);
bool readIso(const std::string& text, long long& seconds);

// An answer: status line, CSeq, the optional 401 challenge with Date, and
// Content-Length with the body when there is one.
std::string answerText(int status, long long cseq, const std::string& body,
                       const std::string& challengeDate);
// The text of the first <name>...</name> element of a body; false when absent.
bool bodyField(const std::string& body, const std::string& name, std::string& value);

// "<root><Name>value</Name>...</root>" with the names as given.
std::string bodyText(const Dialect& d, const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace sim
