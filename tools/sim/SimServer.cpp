/*
 * Runs the signalling server on one thread: each datagram is deciphered where the dialect asks for
 * it, parsed, recorded, and then answered, forwarded or treated as the first matching rule says.
 * Devices register their address, and a client's link request travels to that address under a CSeq
 * of the server's own, by which the device's answer finds its way back. lock_ guards the state
 * shared with the calling threads. serving_ covers a whole round of work, so that idle() cannot
 * look into the middle of one; where both are taken, serving_ comes first.
 */
#include "SimServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "SimCrypto.h"
#include "SimDescriptor.h"

namespace sim {
namespace {

// getenv returns null for an unset variable, and a std::string must not be built from null, so
// that case becomes an empty string.
std::string fromEnv(const std::string& given, const char* name) {
  if (!given.empty()) return given;
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Port 0 lets the system choose a free port. On failure the socket is closed here, so the caller
// has nothing to release when it gets -1.
int bindUdp(const std::string& ip, int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The entry whose lastSeen is earliest.
template <class Map>
typename Map::iterator leastRecent(Map& map) {
  // The map must not be empty: min_element would then return end(), which the callers must not
  // pass to erase. This is why registerDevice treats a devicesKept of 0 as 1.
  return std::min_element(map.begin(), map.end(), [](const typename Map::value_type& a,
                                                     const typename Map::value_type& b) {
    return a.second.lastSeen < b.second.lastSeen;
  });
}

}  // namespace

SimServer::~SimServer() { stop(); }

uint64_t SimServer::nowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Wall-clock seconds, unlike nowMs. setDateSkew may change the skew from another thread, so this
// is called with lock_ held, as everything under handle does.
long long SimServer::serverNow() const {
  return static_cast<long long>(time(nullptr)) + config_.dateSkewSeconds;
}

// The configuration, the keys and both sockets are in place before the thread starts, since the
// thread uses them at once. Call stop() before starting again: assigning to a std::thread that is
// still joinable ends the program.
bool SimServer::start(const SimConfig& config, std::string& error) {
  config_ = config;
  dialect_ = dialectTexts(config.dialect);
  if (!dialect_) {
    error = "dialect must be 0 or 2";
    return false;
  }
  config_.mode2Key = fromEnv(config.mode2Key, "PELLIX_SIGNAL_KEY_MODE2");
  config_.devInfoKey = fromEnv(config.devInfoKey, "PELLIX_DEVINFO_KEY");
  config_.devInfoIv = fromEnv(config.devInfoIv, "PELLIX_DEVINFO_IV");
  if (config.dialect == 2 && config_.mode2Key.size() != 16) {
    error = "dialect 2 needs a 16-character mode-2 key (PELLIX_SIGNAL_KEY_MODE2)";
    return false;
  }
  fd_ = bindUdp(config.bindIp, config.port);
  otherFd_ = bindUdp(config.bindIp, 0);
  // One of the two may have been opened; stop() closes whichever is and copes with a thread that
  // was never started.
  if (fd_ < 0 || otherFd_ < 0) {
    error = "cannot bind " + config.bindIp + ":" + std::to_string(config.port);
    stop();
    return false;
  }
  sockaddr_in bound = {};
  socklen_t length = sizeof bound;
  // With port 0 configured the real number is known only after the bind, so it is read back for
  // port() to report.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.sin_port);
  {
    std::lock_guard<std::mutex> guard(lock_);
    records_.keepAtMost(config_.recordsKept);
  }
  // stop() leaves the flag set, so it must be cleared before the thread starts, or serve would
  // return without reading anything.
  stopping_ = false;
  thread_ = std::thread(&SimServer::serve, this);
  return true;
}

// The thread is joined before the sockets are closed, so it never works on a descriptor that is
// already closed or reused. Setting both to -1 lets the destructor call this again after an
// explicit stop.
void SimServer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  if (otherFd_ >= 0) close(otherFd_);
  fd_ = otherFd_ = -1;
}

void SimServer::addRule(const SimRule& rule) {
  std::lock_guard<std::mutex> guard(lock_);
  // The order of adding matters, because handle and answerStunInfo take the first rule that
  // matches: a narrow rule has to be added before a "*" rule that covers the same requests.
  rules_.push_back(rule);
}

bool SimServer::addRule(const std::string& text, std::string& error) {
  SimRule rule;
  if (!parseRule(text, rule, error)) return false;
  addRule(rule);
  return true;
}

void SimServer::setUs(const std::string& us) {
  std::lock_guard<std::mutex> guard(lock_);
  // The serving thread reads config_ under lock_, so changes made while it runs take the same
  // lock. An answer already held back by a delay rule keeps the old value.
  config_.us = us;
}

void SimServer::setDateSkew(int seconds) {
  std::lock_guard<std::mutex> guard(lock_);
  config_.dateSkewSeconds = seconds;
}

std::vector<SimRequest> SimServer::records() const {
  std::lock_guard<std::mutex> guard(lock_);
  return records_.held();
}

size_t SimServer::recordCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return records_.total();
}

std::vector<SimRequest> SimServer::recordsSince(size_t first, size_t& missed) const {
  std::lock_guard<std::mutex> guard(lock_);
  return records_.since(first, missed);
}

// Compares with the total, not with the records still held, so a count above recordsKept can be
// reached. Returns false when the time runs out first. handle holds lock_ from recording to its
// end, so once this returns true, the immediate answers to the counted requests have been sent
// too.
bool SimServer::waitForRecords(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> guard(lock_);
  return recorded_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return records_.total() >= count; });
}

// Taking serving_ first closes two gaps: a datagram already read from the socket but not yet
// handled, and a due answer already taken out of pending_ but not yet sent. Without it both would
// look like nothing left to do. A failed ioctl counts as not idle.
bool SimServer::idle() const {
  std::lock_guard<std::mutex> serving(serving_);
  int queued = 0;
  if (ioctl(fd_, FIONREAD, &queued) != 0 || queued > 0) return false;
  std::lock_guard<std::mutex> guard(lock_);
  return pending_.empty();
}

void SimServer::serve() {
  std::vector<char> buffer(65536);
  while (!stopping_) {
    const DatagramWait wait = waitForDatagram(fd_, "simserver");
    if (wait == DatagramWait::closed) return;
    // Taken only after the wait, so that idle() is not held up while the socket is quiet.
    std::lock_guard<std::mutex> serving(serving_);
    std::string bytes, ip;
    int port = 0;
    if (wait == DatagramWait::readable && readDatagram(fd_, buffer, bytes, ip, port))
      handle(bytes, ip, port);
    // Due answers are moved out under lock_ and sent after its release, still under serving_. Each
    // goes out on the first pass at or after its dueMs, so it can be late but not early.
    std::vector<Pending> due;
    {
      std::lock_guard<std::mutex> guard(lock_);
      uint64_t now = nowMs();
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->dueMs <= now) {
          due.push_back(*it);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const Pending& p : due) sendTo(p.bytes, p.peer, p.fromOtherPort);
  }
}

// Dialect 2 puts a fresh 16-byte IV in front of the enciphered text; handle cuts an incoming
// datagram at the same place. Equal texts therefore differ on the wire from one call to the next.
std::string SimServer::wire(const std::string& text) const {
  if (config_.dialect != 2) return text;
  std::string iv = randomBytes(16);
  return iv + aesOfb(config_.mode2Key, iv, text);
}

void SimServer::sendTo(const std::string& bytes, const std::string& peer, bool fromOtherPort) {
  size_t colon = peer.rfind(':');
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(peer.c_str() + colon + 1)));
  inet_pton(AF_INET, peer.substr(0, colon).c_str(), &address.sin_addr);
  sendto(fromOtherPort ? otherFd_ : fd_, bytes.data(), bytes.size(), 0,
         reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// lock_ is held to the end and std::mutex is not recursive, so nothing called from here may lock
// it again. That rules out the public calls such as addRule, records and deviceAddress.
void SimServer::handle(const std::string& datagram, const std::string& peerIp, int peerPort) {
  std::string peer = peerIp + ":" + std::to_string(peerPort);
  std::lock_guard<std::mutex> guard(lock_);
  SimRequest record;
  record.arrivalMs = nowMs();
  record.peer = peer;
  if (config_.dialect == 2) {
    // 16 bytes or fewer hold no more than the IV, so the record keeps an empty text.
    if (datagram.size() > 16)
      record.text = aesOfb(config_.mode2Key, datagram.substr(0, 16), datagram.substr(16));
  } else {
    record.text = datagram;
  }
  SimMessage request;
  bool parsed = parseRequest(record.text, request);
  if (parsed) {
    record.word = pathWord(*dialect_, request.url);
    record.count = countRequest(record.word);
  }
  // Recording comes before the rules and the silent check, so a request that gets no answer still
  // shows in the records. Waiters woken here go on only when handle releases lock_.
  records_.push(record);
  recorded_.notify_all();

  // This query carries no CSeq, so it has to branch off before the CSeq test below, which would
  // discard it.
  if (parsed && record.word == "stun-info" && !silent_) {
    answerStunInfo(peer, record.count);
    return;
  }
  long long cseq = 0;
  int status = 0;
  SimMessage answerMessage;
  // What is no request may be a device's answer to a forwarded one.
  if (!parsed && !silent_ && parseAnswer(record.text, status, answerMessage)) {
    forwardToClient(status, answerMessage, peer);
    return;
  }
  if (!parsed || !readCseq(request.header("CSeq"), cseq) || silent_) return;
  // The first match in the order of adding decides; later rules are not looked at.
  const SimRule* rule = nullptr;
  for (const SimRule& r : rules_)
    if (r.matches(record.word, record.count)) {
      rule = &r;
      break;
    }
  Pending answer = {nowMs(), std::string(), peer, false};
  // Registration and forwarding happen only when no rule matches. A drop rule on "device-setup",
  // for instance, leaves the device unregistered as well as unanswered.
  if (!rule) {
    if (record.word == "device-setup" || record.word == "device-heartbeat") {
      registerDevice(request, peer, cseq);
      return;
    }
    if (forwardToDevice(request, record.word, peer, cseq)) return;
    answer.bytes = wire(normalAnswer(request, record.word, cseq));
    sendTo(answer.bytes, peer, false);
    return;
  }
  switch (rule->action) {
    // Nothing sets silent_ back. Later requests are still recorded and counted, and answers
    // already in pending_ still go out.
    case Action::silent: silent_ = true; return;
    case Action::drop:
    case Action::split:   // stream actions of the TCP agent: no answer here
    case Action::refuse: return;
    case Action::garbage: sendTo(std::string("\x01garbage\xff no message\r\n"), peer, false); return;
    // In dialect 2 these 16 bytes would be an IV with no text after it.
    case Action::short16: sendTo(randomBytes(16), peer, false); return;
    case Action::status:
    case Action::repeat: {
      std::string body = rule->fields.empty() ? std::string() : bodyText(*dialect_, rule->fields);
      // Only a 401 carries the server's date, skew included, as in normalAnswer.
      std::string date = rule->status == 401 ? isoUtc(serverNow()) : std::string();
      sendTo(wire(answerText(rule->status, cseq, body, date)), peer, false);
      if (rule->action == Action::repeat) sendTo(wire(answerText(rule->status, cseq, body, date)), peer, false);
      return;
    }
    case Action::delay:
      // A request handled at 5000 under "delay:300" is due at 5300. The answer is built now, so it
      // reflects the state at arrival, not at sending.
      answer.dueMs += static_cast<uint64_t>(rule->delayMs);
      answer.bytes = wire(normalAnswer(request, record.word, cseq));
      pending_.push_back(answer);
      return;
    case Action::otherPort:
      // Sent through otherFd_, which has the same IP but a port of its own, so only the source
      // port differs from a normal answer.
      sendTo(wire(normalAnswer(request, record.word, cseq)), peer, true);
      return;
    case Action::otherCseq:
      // A request with CSeq 7 gets an otherwise normal answer that says 8.
      sendTo(wire(normalAnswer(request, record.word, cseq + 1)), peer, false);
      return;
  }
}

// Goes through the rules on its own, because the query has neither a login to check nor a CSeq to
// echo. The first matching rule decides here too.
void SimServer::answerStunInfo(const std::string& peer, int count) {
  const Dialect& d = *dialect_;
  std::vector<std::pair<std::string, std::string>> fields = {{d.stunElement, config_.stun},
                                                             {d.portNumElement, config_.stunPorts}};
  if (!config_.checkSpace.empty()) fields.emplace_back(d.checkSpaceElement, config_.checkSpace);
  int status = 200;
  bool otherPort = false;
  for (const SimRule& r : rules_) {
    if (!r.matches("stun-info", count)) continue;
    if (r.action == Action::status) {
      status = r.status;
      // The rule's fields replace the configured ones entirely; a status rule without fields sends
      // no body.
      fields = r.fields;
    } else if (r.action == Action::otherPort) {
      otherPort = true;
    } else {
      return;  // every other action: no answer
    }
    break;
  }
  std::string body = fields.empty() ? std::string() : bodyText(d, fields);
  sendTo(wire(answerText(status, 0, body, std::string())), peer, otherPort);
}

// Recomputes the digest from the received fields and the configured password and compares the two.
// The order of the tests matters: wsse is read only once parseWsse has filled it.
bool SimServer::authorised(const SimMessage& request) const {
  const Dialect& d = *dialect_;
  WsseFields wsse;
  const std::string* value = request.header(d.wsseHeader);
  bool ok = value && parseWsse(*value, wsse) && wsse.username == config_.user &&
            wsse.digest == wsseDigest(d, wsse, config_.password);
  // The window works in both directions and includes its edge: with 300 seconds, a Created 300 off
  // the server's clock passes and 301 gets a 401. An unreadable Created is refused only while the
  // window is in use.
  long long created = 0;
  if (ok && config_.createdWindowSeconds > 0)
    ok = readIso(wsse.created, created) &&
         std::llabs(created - serverNow()) <= config_.createdWindowSeconds;
  return ok;
}

std::string SimServer::normalAnswer(const SimMessage& request, const std::string& word,
                                    long long cseq) {
  const Dialect& d = *dialect_;
  // The login is checked before the word, so even a server probe gets a 401 when it is wrong.
  if (!authorised(request)) return answerText(401, cseq, std::string(), isoUtc(serverNow()));

  std::string device = deviceOfUrl(d, request.url);
  // Online means listed in the configuration. Registering through "device-setup" fills devices_,
  // which this does not consult, so it changes neither the device probe nor the device
  // information.
  bool online = config_.onlineDevices.count(device) > 0;
  if (word == "server-probe") return answerText(200, cseq, std::string(), std::string());
  if (word == "server-info")
    return answerText(200, cseq, bodyText(d, {{d.usElement, config_.us}, {d.psElement, config_.ps}}),
                      std::string());
  if (word == "device-probe") return answerText(online ? 200 : 404, cseq, std::string(), std::string());
  // Chosen by the full URL rather than by the word, and the element's name depends on the dialect.
  if (!config_.relay.empty() && (request.url == "/online/relay" || request.url == "/qmex/tunnel-relay/server"))
    return answerText(200, cseq, bodyText(d, {{config_.dialect == 2 ? "Addr" : "Address", config_.relay}}),
                      std::string());
  if (word == "device-info" && online) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string blob = aesOfb(config_.devInfoKey, config_.devInfoIv, config_.devInfoJson);
    // An empty blob from a non-empty JSON means the cipher gave nothing; the element is then left
    // out rather than sent empty. An empty JSON does send an empty element.
    if (!blob.empty() || config_.devInfoJson.empty())
      fields.emplace_back(d.infoElement, base64Encode(blob));
    fields.emplace_back(d.devVersionElement, config_.devVersion);
    return answerText(200, cseq, bodyText(d, fields), std::string());
  }
  return answerText(404, cseq, std::string(), std::string());
}

int SimServer::countRequest(const std::string& word) {
  // Any last URL part is a word, so a flood of unknown ones would grow the
  // counts without bound: the word seen longest ago goes (and counts from 1
  // if it comes again).
  constexpr size_t kCountedWords = 1024;
  // Only a new word pushes another out; one already counted never does, so the map stays at 1024
  // entries at most.
  if (counts_.size() >= kCountedWords && counts_.count(word) == 0) counts_.erase(leastRecent(counts_));
  WordCount& counted = counts_[word];
  // The running request number serves as the time of the word's last use. registerDevice stamps
  // devices with the same number, which is already advanced when it runs.
  counted.lastSeen = ++requestsSeen_;
  return ++counted.count;
}

std::string SimServer::deviceAddress(const std::string& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = devices_.find(key);
  return found == devices_.end() ? std::string() : found->second.peer;
}

void SimServer::registerDevice(const SimMessage& request, const std::string& peer,
                               long long cseq) {
  std::string key = deviceOfUrl(*dialect_, request.url);
  // A key of 255 characters is accepted; an empty one or one of 256 gets a 400 and registers
  // nothing.
  if (key.empty() || key.size() > 255) {
    sendTo(wire(answerText(400, cseq, std::string(), std::string())), peer, false);
    return;
  }
  // Keys come unchecked (no WSSE on these paths): beyond devicesKept the
  // device heard from longest ago goes.
  if (devices_.size() >= std::max<size_t>(config_.devicesKept, 1) && devices_.count(key) == 0)
    devices_.erase(leastRecent(devices_));
  // A keep-alive overwrites the address too, so a device whose port has changed is reached at the
  // new one from then on.
  devices_[key] = Registered{peer, requestsSeen_};  // the public address is where the datagram came from
  sendTo(wire(answerText(200, cseq, std::string(), std::string())), peer, false);
}

namespace {

// The body with the element set to value (added before the root's end, or a
// new body when there was none).
std::string withElement(const std::string& body, const std::string& root, const std::string& name,
                        const std::string& value) {
  std::string out = body;
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  // An existing element is removed before the new one goes in, so a value the sender wrote does
  // not stand beside the observed one. With root R, "<R><A>1</A><B>2</B></R>" and A set to 3 gives
  // "<R><B>2</B><A>3</A></R>".
  size_t start = out.find(open);
  if (start != std::string::npos) {
    size_t end = out.find(close, start);
    if (end != std::string::npos) out.erase(start, end + close.size() - start);
  }
  const std::string rootEnd = "</" + root + ">";
  size_t at = out.rfind(rootEnd);
  // Without the root's end tag there is no place to insert, so the whole body is replaced by one
  // holding just this element.
  if (at == std::string::npos) return "<" + root + ">" + open + value + close + rootEnd;
  out.insert(at, open + value + close);
  return out;
}

}  // namespace

// Returns true when the client needs no further answer from the caller, which includes a 401 sent
// here. On false the caller sends normalAnswer instead.
bool SimServer::forwardToDevice(const SimMessage& request, const std::string& word,
                                const std::string& peer, long long cseq) {
  if (word != "p2p-channel" && word != "relay-channel" && word != "tcprelay-channel") return false;
  if (config_.dialect != 0) return false;  // devices of this simulation speak dialect 0
  const Dialect& d = *dialect_;
  if (!authorised(request)) {
    sendTo(wire(answerText(401, cseq, std::string(), isoUtc(serverNow()))), peer, false);
    return true;
  }
  auto device = devices_.find(deviceOfUrl(d, request.url));
  if (device == devices_.end()) return false;  // the normal answer: 404
  const size_t colon = peer.rfind(':');
  std::string body = withElement(request.body, d.bodyRoot, "ClientIP", peer.substr(0, colon));
  body = withElement(body, d.bodyRoot, "ClientPort", peer.substr(colon + 1));
  const bool answerAtOnce = word == "tcprelay-channel" && !config_.tcpAgent.empty();
  std::string answer;
  if (answerAtOnce) {
    // A resend of the same request gets the same token, and the device is
    // not asked again: a token of its own for each resend made the device
    // bind tokens the client never took, each with a tunnel of its own.
    for (const auto& earlier : forwards_) {
      // The client's address and CSeq together identify a resend. The stored answer lasts as long
      // as its entry in forwards_; after that, the same request is treated as new and gets another
      // token.
      const Forward& f = earlier.second;
      if (f.answered && f.clientPeer == peer && f.clientCseq == cseq) {
        sendTo(wire(f.answer), peer, false);
        return true;
      }
    }
    // The client's answer and the request to the device carry this same token and agent address,
    // so both sides are sent to one place with one token.
    const std::string token = hex(randomBytes(12));
    body = withElement(body, d.bodyRoot, "Token", token);
    body = withElement(body, d.bodyRoot, "Agent", config_.tcpAgent);
    answer = answerText(200, cseq, bodyText(d, {{"Agent", config_.tcpAgent}, {"Token", token}}), std::string());
    sendTo(wire(answer), peer, false);
  }
  // Two clients may use the same CSeq, so the device sees a number of the server's own. A first
  // request with CSeq 5 goes out as 70000, and forwardToClient turns 70000 back into 5.
  const long long forwardCseq = nextForwardCseq_++;
  std::string text = request.method + " " + request.url + " HTTP/1.1\r\nCSeq: " +
                     std::to_string(forwardCseq) + "\r\n";
  // These two headers are written afresh: the CSeq is the server's, and the added elements have
  // changed the body's length.
  for (const auto& h : request.headers)
    if (h.first != "CSeq" && h.first != "Content-Length") text += h.first + ": " + h.second + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // The map is ordered by CSeq and the numbers only rise, so its first entry is the oldest. A
  // device's answer to an entry dropped here finds nothing and is ignored.
  if (forwards_.size() >= 256) forwards_.erase(forwards_.begin());  // the oldest
  forwards_[forwardCseq] = Forward{peer, cseq, answerAtOnce, answer};
  sendTo(wire(text), device->second.peer, false);
  return true;
}

void SimServer::forwardToClient(int status, const SimMessage& answer,
                                const std::string& devicePeer) {
  long long cseq = 0;
  if (!readCseq(answer.header("CSeq"), cseq)) return;
  auto forward = forwards_.find(cseq);
  // For an answered entry the client already has the server's own answer, so the device's is
  // dropped instead of reaching it as a second one.
  if (forward == forwards_.end() || forward->second.answered) return;
  bool fromDevice = false;
  // An answer from an address that no device is registered at goes no further.
  for (const auto& device : devices_) fromDevice = fromDevice || device.second.peer == devicePeer;
  if (!fromDevice) return;
  std::string body = withElement(answer.body, dialect_->bodyRoot, "PubAddr", devicePeer);
  // The device's status is passed on unchanged, under the CSeq the client used. The entry stays in
  // forwards_, so a device that repeats its answer has it forwarded again.
  sendTo(wire(answerText(status, forward->second.clientCseq, body, std::string())),
         forward->second.clientPeer, false);
}

}  // namespace sim
