/*
 * Turns signalling texts into structs and back for both dialects, keeping no state beyond two
 * constant tables. parseRequest and parseAnswer check their own start line, then share one reader
 * for headers and body, which fills a SimMessage. pathWord and deviceOfUrl classify a request's
 * URL, while parseWsse and readCseq take header values apart. In the other direction bodyText
 * builds an element body and answerText wraps a body into a full answer. Malformed input is
 * reported by the return value, and some outputs may already be partly filled by then.
 */
#include "SimWire.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "SimCrypto.h"

namespace sim {

// Both tables are filled by position, so their strings must keep the member order of Dialect: two
// swapped entries still compile and only show as wrong text on the wire. Being static, they
// outlive every caller, and the pointer is never freed.
const Dialect* dialectTexts(int dialect) {
  static const Dialect kDefault = {
      "ZUVUZ", "RUREDE", "/online/p2psrv/", "/probe/device/", "/probe/p2psrv", "/info/device/",
      "device", "X-WSSE", "RyP2P", "x-pcs-request-id", "body", "US", "PS", "DevVersion", "Info",
      "/online/stun", "STUN", "PortNum", "CheckSpace", "/setup/device/", "/heartbeat/device/"};
  static const Dialect kQmex = {
      "GET", "POST", "/qmex/svrinfo/", "/qmex/dev-probe/", "/qmex/svr-probe",
      "/qmex/dev-queryinfo/", "qmex", "QMEX-WSSE", "KORVAP2P", "qmex-pcs-request-id", "qmex",
      "CQ", "MoreAddr", "DevVersion", "DevInfo", "/qmex/stun/svrinfo", "STUN", "Ports",
      "DetectionCycle", "/qmex/dev-reg/", "/qmex/dev-keepalive/"};
  if (dialect == 0) return &kDefault;
  if (dialect == 2) return &kQmex;
  return nullptr;
}

// The pointer leads into headers, so it goes stale once that vector grows or the message is reset.
const std::string* SimMessage::header(const std::string& name) const {
  for (const auto& h : headers)
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return &h.second;
  return nullptr;
}

namespace {

// Header lines and Content-Length body of a message whose start line ends at lineEnd.
bool readHeadersAndBody(const std::string& text, size_t lineEnd, size_t headEnd, SimMessage& out) {
  size_t pos = lineEnd + 2;
  // The last header line ends with the first half of the empty-line mark, so a line can only start
  // before headEnd + 2. For "HTTP/1.1 200 OK" without headers, lineEnd and headEnd are both 15,
  // pos is 17 and the loop does not run.
  while (pos < headEnd + 2) {
    size_t end = text.find("\r\n", pos);
    std::string line = text.substr(pos, end - pos);
    size_t colon = line.find(": ");
    if (colon == std::string::npos) return false;
    out.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = end + 2;
  }
  size_t bodyStart = headEnd + 4;
  size_t length = 0;
  if (const std::string* value = out.header("Content-Length")) {
    // Five digits at most cap the length at 99999 and keep stoul from throwing.
    if (value->empty() || value->size() > 5 ||
        value->find_first_not_of("0123456789") != std::string::npos)
      return false;
    length = static_cast<size_t>(std::stoul(*value));
  }
  // The text must hold exactly one message: a short body, bytes after it, or a body without
  // Content-Length (length stays 0) is rejected.
  if (text.size() - bodyStart != length) return false;
  out.body = text.substr(bodyStart);
  return true;
}

}  // namespace

bool parseAnswer(const std::string& text, int& status, SimMessage& out) {
  out = SimMessage();
  size_t headEnd = text.find("\r\n\r\n");
  if (headEnd == std::string::npos || text.compare(0, 9, "HTTP/1.1 ") != 0) return false;
  size_t lineEnd = text.find("\r\n");
  std::string code = text.substr(9, 3);
  if (code.size() != 3 || code.find_first_not_of("0123456789") != std::string::npos) return false;
  status = std::stoi(code);
  return readHeadersAndBody(text, lineEnd, headEnd, out);
}

bool parseRequest(const std::string& text, SimMessage& out) {
  out = SimMessage();
  size_t headEnd = text.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  size_t lineEnd = text.find("\r\n");
  std::string start = text.substr(0, lineEnd);
  size_t blank1 = start.find(' ');
  size_t blank2 = blank1 == std::string::npos ? blank1 : start.find(' ', blank1 + 1);
  // For "POST /x HTTP/1.1" the blanks are at 4 and 7, so the method is 4 characters and the URL 7
  // - 4 - 1 = 2. A URL containing a blank fails here, since the rest is then not the bare version.
  if (blank2 == std::string::npos || start.compare(blank2 + 1, std::string::npos, "HTTP/1.1") != 0)
    return false;
  out.method = start.substr(0, blank1);
  out.url = start.substr(blank1 + 1, blank2 - blank1 - 1);
  return readHeadersAndBody(text, lineEnd, headEnd, out);
}

namespace {

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

std::string pathWord(const Dialect& d, const std::string& url) {
  // Paths that carry an id are matched by prefix, the two without one by equality. Other URLs give
  // their last part: "/device/ABC/p2p-channel" gives "p2p-channel", and one ending in a slash
  // gives "unknown".
  if (url == d.serverProbePath) return "server-probe";
  if (startsWith(url, d.serverInfoPath)) return "server-info";
  if (startsWith(url, d.deviceProbePath)) return "device-probe";
  if (startsWith(url, d.deviceInfoPath)) return "device-info";
  if (url == d.stunInfoPath) return "stun-info";
  if (startsWith(url, d.deviceSetupPath)) return "device-setup";
  if (startsWith(url, d.deviceHeartbeatPath)) return "device-heartbeat";
  size_t slash = url.rfind('/');
  std::string last = slash == std::string::npos ? url : url.substr(slash + 1);
  return last.empty() ? "unknown" : last;
}

std::string deviceOfUrl(const Dialect& d, const std::string& url) {
  // The fixed prefixes go first because in dialect 2 they also start with "/qmex/": the general
  // rule below would take "dev-probe" for the id.
  for (const char* prefix :
       {d.deviceProbePath, d.deviceInfoPath, d.deviceSetupPath, d.deviceHeartbeatPath})
    if (startsWith(url, prefix)) return url.substr(std::char_traits<char>::length(prefix));
  const std::string part = "/" + std::string(d.devicePart) + "/";
  size_t last = url.rfind('/');
  // In "/device/ABC/p2p-channel" the part is 8 long and the last slash is at 11, so the id is the
  // 3 characters from 8. An empty id, or no word after it, gives an empty string.
  if (startsWith(url, part.c_str()) && last != std::string::npos && last > part.size())
    return url.substr(part.size(), last - part.size());
  return std::string();
}

bool parseWsse(const std::string& value, WsseFields& out) {
  if (!startsWith(value, "UsernameToken ")) return false;
  auto field = [&](const char* name, std::string& to) {
    // The =" in the key keeps "Username" from matching inside the leading "UsernameToken". Each
    // search starts at the front, so the fields may come in any order.
    std::string key = std::string(name) + "=\"";
    size_t start = value.find(key);
    if (start == std::string::npos) return false;
    start += key.size();
    size_t end = value.find('"', start);
    if (end == std::string::npos) return false;
    to = value.substr(start, end - start);
    return true;
  };
  return field("Username", out.username) && field("PasswordDigest", out.digest) &&
         field("Nonce", out.nonce) && field("Created", out.created);
}

std::string wsseDigest(const Dialect& d, const WsseFields& w, const std::string& password) {
  std::string secret = w.username.find('\\') == std::string::npos
                           ? std::string(d.wssePrefix) + ":" + w.username + ":" + password
                           : password;
  // The nonce goes in as the text of the header, not base64-decoded, and the order of the three
  // parts decides the digest.
  return base64Encode(sha1(w.nonce + w.created + secret));
}

std::string isoUtc(long long seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm utc;
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

bool readIso(const std::string& text, long long& seconds) {
  int y, mo, d, h, mi, s;
  // 19 characters of date and time plus at least one of zone, so the substr(19) below is never
  // empty here.
  if (text.size() < 20 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6)
    return false;
  struct tm utc = {};
  utc.tm_year = y - 1900;
  utc.tm_mon = mo - 1;
  utc.tm_mday = d;
  utc.tm_hour = h;
  utc.tm_min = mi;
  utc.tm_sec = s;
  // timegm reads the fields as UTC whatever the host's time zone; mktime would shift them.
  seconds = static_cast<long long>(timegm(&utc));
  std::string zone = text.substr(19);
  if (zone == "Z") return true;
  int zh, zm;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
      std::sscanf(zone.c_str() + 1, "%2d:%2d", &zh, &zm) != 2)
    return false;
  long long offset = zh * 3600LL + zm * 60LL;
  // A zone ahead of UTC is subtracted: 12:00:00+02:00 has offset 7200 and becomes 10:00:00 UTC.
  seconds += zone[0] == '+' ? -offset : offset;
  return true;
}

std::string answerText(int status, long long cseq, const std::string& body,
                       const std::string& challengeDate) {
  const char* reason = status == 200   ? "OK"
                       : status == 401 ? "Unauthorized"
                       : status == 404 ? "Not Found"
                       : status == 400 ? "Bad Request"
                                       : "Status";
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  text += "CSeq: " + std::to_string(cseq) + "\r\n";
  // The date alone switches the challenge on; status is not looked at.
  if (!challengeDate.empty()) {
    text += "WWW-Authenticate: WSSE realm=\"tolvar\", profile=\"UsernameToken\"\r\n";
    text += "Date: " + challengeDate + "\r\n";
  }
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n" + body;
  return text;
}

std::string bodyText(const Dialect& d,
                     const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string text = std::string("<") + d.bodyRoot + ">";
  // Names and values go in unescaped, so a value may itself be markup, and bodyField returns it as
  // written unless it contains its own closing tag.
  for (const auto& f : fields) text += "<" + f.first + ">" + f.second + "</" + f.first + ">";
  return text + "</" + d.bodyRoot + ">";
}

bool bodyField(const std::string& body, const std::string& name, std::string& value) {
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  size_t start = body.find(open);
  if (start == std::string::npos) return false;
  start += open.size();
  size_t end = body.find(close, start);
  if (end == std::string::npos) return false;
  value = body.substr(start, end - start);
  return true;
}

bool readCseq(const std::string* text, long long& cseq) {
  // Empty text is refused here because strtoll would stop at its end and pass the check below.
  // Eleven characters always fit a long long.
  if (!text || text->empty() || text->size() > 11) return false;
  char* end = nullptr;
  cseq = std::strtoll(text->c_str(), &end, 10);
  return *end == '\0';
}

}  // namespace sim
