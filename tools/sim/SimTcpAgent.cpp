/*
 * Runs a TCP relay that pairs two connections by a token and copies bytes between them, with
 * scripted rules that can change its answers. acceptLoop gives an accepted connection its own
 * thread, which cuts requests out of the byte stream, records them, applies the first matching
 * rule and answers. After a 200 the connection goes to bindSide, and two copy threads take over
 * once both sides hold the token. lock_ guards the rules, records, counts, waiting sides,
 * descriptors and thread list these threads share. Accepted descriptors stay open until stop(),
 * which first joins the threads using them.
 */
#include "SimTcpAgent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "SimCrypto.h"
#include "SimDescriptor.h"

namespace sim {

namespace {

// Limits the body, and separately the bytes gathered while no blank line has come, so a whole
// message may be longer than this.
const size_t kMaxMessageBytes = 8192;

// "client-bind" / "device-bind" for the bind paths of both dialects.
std::string bindWord(const std::string& word) {
  if (word == "client-bind" || word == "cbind") return "client-bind";
  if (word == "device-bind" || word == "dbind") return "device-bind";
  return std::string();
}

// send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The length of a complete "head CR LF CR LF body" text at the start of
// `text`: 0 while incomplete, -1 when it can never be one.
long messageLength(const std::string& text) {
  size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return text.size() > kMaxMessageBytes ? -1 : 0;
  size_t body = 0;
  size_t at = 0;
  // Starts at the first line end, so the request line is never taken for a header. For "A", CR LF,
  // "Content-Length: 5", CR LF CR LF, "hello" the head ends at 20 and the total is 20 + 4 + 5 =
  // 29. Without the header the body counts as empty.
  while ((at = text.find("\r\n", at)) != std::string::npos && at < end) {
    at += 2;
    static const char kName[] = "content-length:";
    if (strncasecmp(text.c_str() + at, kName, sizeof kName - 1) == 0) {
      body = static_cast<size_t>(std::strtoul(text.c_str() + at + sizeof kName - 1, nullptr, 10));
      break;
    }
  }
  // Checked before the sum, so a huge declared length cannot wrap the total around.
  if (body > kMaxMessageBytes) return -1;
  size_t total = end + 4 + body;
  return text.size() >= total ? static_cast<long>(total) : 0;
}

}  // namespace

SimTcpAgent::~SimTcpAgent() { stop(); }

bool SimTcpAgent::start(const SimTcpAgentConfig& config, std::string& error) {
  config_ = config;
  {
    std::lock_guard<std::mutex> guard(lock_);
    records_.keepAtMost(config.recordsKept);
  }
  dialect_ = dialectTexts(config.dialect);
  if (!dialect_) {
    error = "dialect must be 0 or 2";
    return false;
  }
  // A key in the config wins over the environment. With neither, only dialect 2 fails, at the
  // check below.
  if (config_.mode2Key.empty()) {
    const char* key = std::getenv("PELLIX_SIGNAL_KEY_MODE2");
    if (key) config_.mode2Key = key;
  }
  if (config.dialect == 2 && config_.mode2Key.size() != 16) {
    error = "dialect 2 needs a 16-character mode-2 key";
    return false;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(config.port));
  // The listener is non-blocking because acceptLoop calls accept() while holding lock_: a
  // connection that vanished after poll() must not leave it blocked there.
  if (inet_pton(AF_INET, config.bindIp.c_str(), &address.sin_addr) != 1 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL) | O_NONBLOCK) != 0) {
    error = "cannot listen on " + config.bindIp + ":" + std::to_string(config.port);
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  // With port 0 the system picks the port, so the real number is read back for port().
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread(&SimTcpAgent::acceptLoop, this);
  return true;
}

void SimTcpAgent::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop(). The flag
  // is never reset.
  if (stopping_.exchange(true)) return;
  // Joined first, so no connection is added while the descriptors and threads are collected below.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    // The shutdown wakes threads blocked in poll() or recv(). They are joined without the lock,
    // since a connection's thread needs it to finish, and descriptors are closed only after that,
    // so a reused number cannot reach a running thread.
    std::lock_guard<std::mutex> guard(lock_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> guard(lock_);
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

// Parsed before the lock is taken; a text that fails leaves the rules as they were. Order matters,
// as the first rule that matches a message is the one used.
bool SimTcpAgent::addRule(const std::string& text, std::string& error) {
  SimRule rule;
  if (!parseRule(text, rule, error)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  rules_.push_back(rule);
  return true;
}

std::vector<SimBindRecord> SimTcpAgent::records() const {
  std::lock_guard<std::mutex> guard(lock_);
  return records_.held();
}

size_t SimTcpAgent::recordCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return records_.total();
}

std::vector<SimBindRecord> SimTcpAgent::recordsSince(size_t first, size_t& missed) const {
  std::lock_guard<std::mutex> guard(lock_);
  return records_.since(first, missed);
}

// Counts the total, not the records still kept, so it also works for a count above recordsKept.
// Returns false if the time runs out first.
bool SimTcpAgent::waitForRecords(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> guard(lock_);
  return recorded_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return records_.total() >= count; });
}

// Both calls may be repeated: on_ lets a connection count once at most, however many reads one
// message takes. They take lock_, so the caller must not hold it. The destructor covers the ways
// out of serveUnbound.
class SimTcpAgent::Handling {
 public:
  explicit Handling(SimTcpAgent& agent) : agent_(agent) {}
  ~Handling() { end(); }
  void begin() {
    if (on_) return;
    std::lock_guard<std::mutex> guard(agent_.lock_);
    ++agent_.handling_;
    on_ = true;
  }
  void end() {
    if (!on_) return;
    std::lock_guard<std::mutex> guard(agent_.lock_);
    --agent_.handling_;
    on_ = false;
  }

 private:
  SimTcpAgent& agent_;
  bool on_ = false;
};

bool SimTcpAgent::idle() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (handling_ > 0) return false;
  pollfd pending = {listenFd_, POLLIN, 0};
  // Zero timeout, so this only looks. An error counts as not idle, as does a failed ioctl below.
  if (listenFd_ >= 0 && ::poll(&pending, 1, 0) != 0) return false;
  for (int fd : unbound_) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0 || queued > 0) return false;
  }
  return true;
}

void SimTcpAgent::acceptLoop() {
  while (!stopping_) {
    pollfd p = {listenFd_, POLLIN, 0};
    // The 50 ms limit is what lets the loop notice stopping_ when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    if (pollClosed(p)) {
      std::fprintf(stderr, "simtcpagent: descriptor %d closed, no longer served\n", listenFd_);
      return;
    }
    sockaddr_in from = {};
    socklen_t length = sizeof from;
    // Accepted and entered under the lock: idle() never sees a connection
    // that has left the queue but is not served yet.
    std::lock_guard<std::mutex> guard(lock_);
    int fd = ::accept(listenFd_, reinterpret_cast<sockaddr*>(&from), &length);
    if (fd < 0) continue;
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    std::string peer = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
    fds_.push_back(fd);
    unbound_.insert(fd);
    threads_.emplace_back(&SimTcpAgent::serveConnection, this, fd, peer);
  }
}

// Dialect 2 takes a new vector per message and sends it ahead of the cipher, where
// cutStreamMessage looks for it.
std::string SimTcpAgent::wire(const std::string& text) const {
  if (config_.dialect != 2) return text;
  std::string iv = randomBytes(16);
  return iv + aesOfb(config_.mode2Key, iv, text);
}

int SimTcpAgent::cutMessage(std::string& buffer, std::string& text) const {
  return cutStreamMessage(buffer, config_.dialect, config_.mode2Key, text);
}

// Leaves the buffer untouched unless it returns 1, so the caller can append more bytes and try
// again.
int cutStreamMessage(std::string& buffer, int dialect, const std::string& mode2Key,
                     std::string& text) {
  if (dialect != 2) {
    long length = messageLength(buffer);
    if (length <= 0) return static_cast<int>(length);
    text = buffer.substr(0, static_cast<size_t>(length));
    buffer.erase(0, static_cast<size_t>(length));
    return 1;
  }
  if (buffer.size() <= 16) return 0;
  // The cipher is a stream: a deciphered prefix is the text's prefix.
  std::string plain = aesOfb(mode2Key, buffer.substr(0, 16), buffer.substr(16));
  // Bytes after the first message were deciphered with the wrong vector, since the next message
  // brings its own. Only the first `length` characters mean anything.
  long length = messageLength(plain);
  if (length <= 0) return static_cast<int>(length);
  text = plain.substr(0, static_cast<size_t>(length));
  // The vector goes too: a 29-byte text takes 45 bytes off the buffer.
  buffer.erase(0, 16 + static_cast<size_t>(length));
  return 1;
}

// The digest is computed again from the request's own fields and the configured password, then
// compared. A missing or unreadable header fails before that.
bool SimTcpAgent::authorised(const SimMessage& request) const {
  WsseFields wsse;
  const std::string* value = request.header(dialect_->wsseHeader);
  return value && parseWsse(*value, wsse) && wsse.username == config_.user &&
         wsse.digest == wsseDigest(*dialect_, wsse, config_.password);
}

// The rule matters here only for a status rule's body fields and for split; the status itself is
// the caller's choice.
void SimTcpAgent::answer(int fd, int status, long long cseq, const SimRule* rule) {
  std::string body;
  if (rule && rule->action == Action::status && !rule->fields.empty())
    body = bodyText(*dialect_, rule->fields);
  const std::string bytes = wire(answerText(status, cseq, body, std::string()));
  if (rule && rule->action == Action::split) {
    // Two writes apart in time, so the reader sees the answer in two reads.
    const size_t half = bytes.size() / 2;
    sendAll(fd, bytes.substr(0, half));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sendAll(fd, bytes.substr(half));
    return;
  }
  sendAll(fd, bytes);
}

// Erased however serveUnbound ends, so idle() stops looking at a connection that has bound or
// ended.
void SimTcpAgent::serveConnection(int fd, std::string peer) {
  serveUnbound(fd, peer);
  std::lock_guard<std::mutex> guard(lock_);
  unbound_.erase(fd);
}

void SimTcpAgent::serveUnbound(int fd, const std::string& peer) {
  std::string buffer;
  char chunk[2048];
  bool silent = false;
  Handling handling(*this);
  while (!stopping_) {
    std::string text;
    // One read may bring several messages, so the buffer is emptied of whole ones before the next
    // recv().
    int cut = cutMessage(buffer, text);
    if (cut < 0) break;  // no message can come out of these bytes
    if (cut == 0) {
      handling.end();  // all read so far is answered
      pollfd readable = {fd, POLLIN, 0};
      if (::poll(&readable, 1, -1) < 0 && errno != EINTR) break;  // a shutdown wakes it
      // Raised before recv() takes the bytes, so idle() sees either unread bytes or a message in
      // handling, with no gap between.
      handling.begin();
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    SimMessage request;
    long long cseq = 0;
    SimBindRecord record;
    record.peer = peer;
    // A text that does not parse keeps an empty word and is still recorded; without a rule it gets
    // a 404 with CSeq 0.
    if (parseRequest(text, request)) {
      record.word = bindWord(pathWord(*dialect_, request.url));
      readCseq(request.header("CSeq"), cseq);
      record.cseq = cseq;
      bodyField(request.body, "Token", record.token);
    }
    SimRule matched;
    const SimRule* rule = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Counted per word over all connections, and before any rule acts, so dropped and refused
      // messages have numbers too.
      record.count = ++counts_[record.word];
      records_.push(record);
      recorded_.notify_all();
      for (const SimRule& r : rules_)
        if (r.matches(record.word, record.count)) {
          matched = r;  // a copy: rules may be added while connections run
          rule = &matched;
          break;
        }
    }
    if (rule && rule->action == Action::refuse) {
      linger reset = {1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
    if (silent || (rule && (rule->action == Action::silent || rule->action == Action::drop))) {
      // Silent lasts for the rest of the connection, drop for this message only. Once silent is
      // set, the || keeps a null rule from being read.
      silent = silent || rule->action == Action::silent;
      continue;
    }
    if (record.word.empty()) {
      answer(fd, 404, cseq, nullptr);
      continue;
    }
    // A delay rule only postpones: the login and token checks below still decide the answer.
    if (rule && rule->action == Action::delay)
      std::this_thread::sleep_for(std::chrono::milliseconds(rule->delayMs));
    if (rule && rule->action == Action::status) {
      answer(fd, rule->status, cseq, rule);
      continue;
    }
    // Only the client side must show the login. It is checked before the token, so a request
    // failing both gets 401.
    if (record.word == "client-bind" && !authorised(request)) {
      answer(fd, 401, cseq, rule);
      continue;
    }
    if (record.token.empty()) {
      answer(fd, 400, cseq, rule);
      continue;
    }
    // Sent before pairing, or a copy thread could put the partner's bytes ahead of the 200. Bytes
    // already read past the request go along as leftover.
    answer(fd, 200, cseq, rule);
    bindSide(record.word, record.token, Bound{fd, buffer});
    return;  // the fd now belongs to the pair
  }
}

// The first side waits under its token; the second finds it in the other map and takes it out. A
// later bind with that token therefore waits for a new partner.
void SimTcpAgent::bindSide(const std::string& word, const std::string& token, Bound side) {
  std::lock_guard<std::mutex> guard(lock_);
  auto& mine = word == "client-bind" ? waitingClients_ : waitingDevices_;
  auto& other = word == "client-bind" ? waitingDevices_ : waitingClients_;
  auto found = other.find(token);
  if (found == other.end()) {
    auto old = mine.find(token);
    if (old != mine.end()) ::shutdown(old->second.fd, SHUT_RDWR);  // the newer bind wins
    mine[token] = side;
    return;
  }
  Bound partner = found->second;
  other.erase(found);
  // stopping_ is set before stop() takes the lock, so no thread can be added after it has
  // collected the list.
  if (stopping_) return;
  threads_.emplace_back(&SimTcpAgent::copy, this, side.fd, partner.fd, side.leftover);
  threads_.emplace_back(&SimTcpAgent::copy, this, partner.fd, side.fd, partner.leftover);
}

// Carries one direction. Leftover goes first to keep the byte order, and at the end only the
// target's write side is shut, so the opposite direction can still finish.
void SimTcpAgent::copy(int from, int to, std::string leftover) {
  if (!leftover.empty() && sendAll(to, leftover)) copied_ += leftover.size();
  char chunk[65536];
  while (!stopping_) {
    ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    if (!sendAll(to, std::string(chunk, static_cast<size_t>(n)))) break;
    copied_ += static_cast<uint64_t>(n);
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace sim
