/*
 * Answers LAN queries over UDP from one background thread. Each round of serve() waits briefly for
 * a datagram, lets handle() decipher, record and match it, and then has sendDue() send the held
 * answers whose time has come. The script decides whether handle() replies at once, holds the
 * reply or stays silent. lock_ guards the recorded queries and held answers, while serving_ covers
 * a whole round so that idle() never sees one half done. Where both are needed, serving_ is taken
 * first.
 */
#include "SimDevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "SimCrypto.h"
#include "SimDescriptor.h"

namespace sim {
namespace {

// A value given in the configuration wins over the environment; an unset variable becomes an empty
// string.
std::string fromEnv(const std::string& given, const char* name) {
  if (!given.empty()) return given;
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Splits "ip:port" at the last colon, the form serve() builds. False without a colon or when the
// front part is not a dotted IPv4 address.
bool parsePeer(const std::string& peer, sockaddr_in& address) {
  size_t colon = peer.rfind(':');
  if (colon == std::string::npos) return false;
  address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(peer.c_str() + colon + 1)));
  return inet_pton(AF_INET, peer.substr(0, colon).c_str(), &address.sin_addr) == 1;
}

}  // namespace

bool parseLanQuery(const Dialect& d, const std::string& text, std::string& key) {
  const std::string head = std::string(d.getToken) + " " + d.deviceInfoPath;
  const std::string tail = " HTTP/1.1\r\n\r\n";
  // Demands at least one key character and guarantees that head and tail cannot overlap, so the
  // subtractions below cannot wrap around.
  if (text.size() <= head.size() + tail.size()) return false;
  if (text.compare(0, head.size(), head) != 0) return false;
  if (text.compare(text.size() - tail.size(), tail.size(), tail) != 0) return false;
  std::string candidate = text.substr(head.size(), text.size() - head.size() - tail.size());
  // A space or control character would mean the key runs into other request text. The cast keeps
  // bytes above 0x7f from comparing as negative where char is signed.
  for (char c : candidate)
    if (c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  key = candidate;
  return true;
}

std::string deviceAnswerText(int status, const std::string& body) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Status";
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  // Without a body the header is left out, but the blank line still ends the head: 404 gives
  // "HTTP/1.1 404 Not Found\r\n\r\n".
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

SimDevice::~SimDevice() { stop(); }

bool SimDevice::start(const SimDeviceConfig& config, std::string& error) {
  config_ = config;
  {
    std::lock_guard<std::mutex> guard(lock_);
    queries_.keepAtMost(config.queriesKept);
  }
  dialect_ = dialectTexts(config.dialect);
  if (!dialect_) {
    error = "dialect must be 0 or 2";
    return false;
  }
  config_.mode2Key = fromEnv(config.mode2Key, "PELLIX_SIGNAL_KEY_MODE2");
  config_.devInfoKey = fromEnv(config.devInfoKey, "PELLIX_DEVINFO_KEY");
  config_.devInfoIv = fromEnv(config.devInfoIv, "PELLIX_DEVINFO_IV");
  // Checked after the environment fallback. aesOfb would also take 32 bytes, but here only a
  // 16-byte key, and so AES-128, is accepted.
  if (config.dialect == 2 && config_.mode2Key.size() != 16) {
    error = "dialect 2 needs a 16-character mode-2 key (PELLIX_SIGNAL_KEY_MODE2)";
    return false;
  }
  if (config.key.empty() && !config.anyKey) {
    error = "a device key (or any key) is needed";
    return false;
  }
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(config.port));
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd_ < 0 || inet_pton(AF_INET, config.bindIp.c_str(), &local.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    error = "cannot bind " + config.bindIp + ":" + std::to_string(config.port);
    stop();
    return false;
  }
  socklen_t length = sizeof local;
  // For port 0 the system picks a free port, which is read back here for port().
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.sin_port);
  // stop() leaves the flag set, so it must be cleared before the thread starts or serve() would
  // return at once.
  stopping_ = false;
  thread_ = std::thread(&SimDevice::serve, this);
  return true;
}

// The order matters: the flag ends the loop after its current round, the join waits for that, and
// only then is the descriptor closed, so the thread never uses a closed or reused number. A second
// call, or one after a failed start, does nothing harmful.
void SimDevice::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::vector<SimDeviceQuery> SimDevice::queries() const {
  std::lock_guard<std::mutex> guard(lock_);
  return queries_.held();
}

size_t SimDevice::queryCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return queries_.total();
}

std::vector<SimDeviceQuery> SimDevice::queriesSince(size_t first, size_t& missed) const {
  std::lock_guard<std::mutex> guard(lock_);
  return queries_.since(first, missed);
}

// Compares the running total, not the records still kept, so datagrams that came before the call
// count and dropped ones do not matter. False when the time runs out first.
bool SimDevice::waitForQueries(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> guard(lock_);
  return arrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                           [&] { return queries_.total() >= count; });
}

bool SimDevice::idle() const {
  // Waits for the current round to end; after that, a datagram is either still queued in the
  // socket, which FIONREAD shows, or fully handled.
  std::lock_guard<std::mutex> serving(serving_);
  int queued = 0;
  if (ioctl(fd_, FIONREAD, &queued) != 0 || queued > 0) return false;
  const uint64_t now = nowMs();
  std::lock_guard<std::mutex> guard(lock_);
  for (const Held& h : held_)
    if (h.dueMs <= now) return false;
  return true;
}

bool SimDevice::nextAnswerAt(uint64_t& dueMs) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (held_.empty()) return false;
  dueMs = held_.front().dueMs;
  for (const Held& h : held_) dueMs = std::min(dueMs, h.dueMs);
  return true;
}

uint64_t SimDevice::nowMs() const {
  if (config_.clockMs) return config_.clockMs();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void SimDevice::serve() {
  std::vector<char> buffer(65536);
  while (!stopping_) {
    // The wait happens outside serving_, which gives idle() its chance to take the lock between
    // rounds. As it lasts at most 5 ms, held answers go out soon after they fall due even when no
    // datagram arrives.
    const DatagramWait wait = waitForDatagram(fd_, "simdevice");
    if (wait == DatagramWait::closed) return;
    std::lock_guard<std::mutex> serving(serving_);
    std::string bytes, ip;
    int port = 0;
    if (wait == DatagramWait::readable && readDatagram(fd_, buffer, bytes, ip, port))
      handle(bytes, ip + ":" + std::to_string(port));
    sendDue();
  }
}

void SimDevice::sendDue() {
  // Due answers are moved out under lock_ and sent after it is released, so socket calls do not
  // hold up threads reading the queries. An answer held at 1000 with a 100 ms delay stays at 1099
  // and leaves at 1100.
  std::vector<Held> due;
  {
    const uint64_t now = nowMs();
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->dueMs <= now) {
        due.push_back(*it);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Held& h : due) sendTo(h.bytes, h.peer);
}

void SimDevice::sendTo(const std::string& bytes, const std::string& peer) {
  sockaddr_in to;
  if (parsePeer(peer, to))
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Dialect 2 puts a fresh 16-byte vector in front of the ciphertext, so 5 bytes of text become 21
// on the wire; handle() takes the same layout apart.
std::string SimDevice::wire(const std::string& text) const {
  if (config_.dialect != 2) return text;
  std::string iv = randomBytes(16);
  return iv + aesOfb(config_.mode2Key, iv, text);
}

std::string SimDevice::normalBody() const {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string blob = aesOfb(config_.devInfoKey, config_.devInfoIv, config_.devInfoJson);
  // When the blob is empty, as with a key or vector of the wrong length, the info element is
  // omitted and the body carries only the version.
  if (!blob.empty()) fields.emplace_back(dialect_->infoElement, base64Encode(blob));
  fields.emplace_back(dialect_->devVersionElement, config_.devVersion);
  return bodyText(*dialect_, fields);
}

void SimDevice::handle(const std::string& datagram, const std::string& peer) {
  std::string text = datagram;
  // A datagram of 16 bytes or fewer has no ciphertext after its vector; it becomes empty text,
  // which fails the parse and is recorded with an empty key.
  if (config_.dialect == 2)
    text = datagram.size() > 16 ? aesOfb(config_.mode2Key, datagram.substr(0, 16), datagram.substr(16))
                                : std::string();
  SimDeviceQuery query;
  query.peer = peer;
  bool isQuery = parseLanQuery(*dialect_, text, query.key);
  {
    // Recorded before any answer goes out and whether or not it matches, so waitForQueries() also
    // sees datagrams the device ignores.
    std::lock_guard<std::mutex> guard(lock_);
    queries_.push(query);
  }
  arrived_.notify_all();
  if (!isQuery || (!config_.anyKey && query.key != config_.key)) return;

  std::string answer;
  switch (config_.script) {
    case DeviceScript::silence: return;
    // Sent without wire(), so these bytes arrive raw in dialect 2 as well.
    case DeviceScript::garbage: answer = "\x01garbage\xff no message\r\n"; break;
    case DeviceScript::status: answer = wire(deviceAnswerText(config_.status, std::string())); break;
    case DeviceScript::noBody: answer = wire(deviceAnswerText(200, std::string())); break;
    case DeviceScript::delay: {
      // Held, not slept on: the device goes on reading while the answer waits.
      Held held{nowMs() + static_cast<uint64_t>(config_.delayMs),
                wire(deviceAnswerText(200, normalBody())), peer};
      std::lock_guard<std::mutex> guard(lock_);
      held_.push_back(held);
      // Skips the send below, since sendDue() delivers held answers; with a delay of 0 that is
      // normally in this same round.
      return;
    }
    case DeviceScript::answer: answer = wire(deviceAnswerText(200, normalBody())); break;
  }
  sendTo(answer, peer);
}

}  // namespace sim
