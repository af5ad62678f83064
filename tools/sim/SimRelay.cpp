#include "SimRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "SimCrypto.h"
#include "SimDescriptor.h"
#include "platform/datagram_batch.h"

namespace sim {

struct SimRelayRoom {
  static constexpr int kSlots = vxplat::kMaxDatagramBatch;
  // A coalesced run needs a whole datagram's room.
  static constexpr int kSlotBytes = 65535;
  std::vector<char> bytes = std::vector<char>(static_cast<size_t>(kSlots) * kSlotBytes);
  sockaddr_in from[kSlots] = {};
  vxplat::DatagramSlot slots[kSlots] = {};
  vxplat::DatagramBatch out;
};

namespace {

// A relay takes a sender's bursts whole: with the system's default receive
// buffer a client that sends a window at once lost part of it here (the
// upload over the relay then crawled on retransmissions).
constexpr int kRelaySocketBuffer = 4 << 20;

int bindUdp(const std::string& ip, int port, int& boundPort) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kRelaySocketBuffer, sizeof kRelaySocketBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kRelaySocketBuffer, sizeof kRelaySocketBuffer);
    vxplat::setUdpReceiveCoalescing(fd, true);
  }
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || inet_pton(AF_INET, ip.c_str(), &at.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  boundPort = ntohs(at.sin_port);
  return fd;
}

sockaddr_in addressOf(const std::string& peer) {
  const size_t colon = peer.rfind(':');
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(peer.c_str() + colon + 1)));
  inet_pton(AF_INET, peer.substr(0, colon).c_str(), &to.sin_addr);
  return to;
}

std::string textOf(const sockaddr_in& address) {
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(address.sin_port));
}

uint64_t addressKey(const sockaddr_in& address) {
  return (static_cast<uint64_t>(address.sin_addr.s_addr) << 16) | address.sin_port;
}

void sendTo(int fd, const std::string& bytes, const sockaddr_in& to) {
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void sendTo(int fd, const std::string& bytes, const std::string& peer) { sendTo(fd, bytes, addressOf(peer)); }

// The last URL part after a prefix, or "" when the URL does not start with it.
std::string after(const std::string& url, const std::string& prefix) {
  return url.compare(0, prefix.size(), prefix) == 0 ? url.substr(prefix.size()) : std::string();
}

}  // namespace

SimRelay::~SimRelay() { stop(); }

bool SimRelay::start(const SimRelayConfig& config, std::string& error) {
  config_ = config;
  if (config_.agentHost.empty()) config_.agentHost = config_.bindIp;
  relayFd_ = bindUdp(config.bindIp, config.relayPort, relayPort_);
  agentFd_ = bindUdp(config.bindIp, config.agentPort, agentPort_);
  if (relayFd_ < 0 || agentFd_ < 0) {
    error = "cannot bind the relay or agent port on " + config.bindIp;
    stop();
    return false;
  }
  thread_ = std::thread(&SimRelay::serve, this);
  return true;
}

void SimRelay::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (relayFd_ >= 0) ::close(relayFd_);
  if (agentFd_ >= 0) ::close(agentFd_);
  relayFd_ = agentFd_ = -1;
}

bool SimRelay::addRule(const std::string& text, std::string& error) {
  SimRule rule;
  if (!parseRule(text, rule, error)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  rules_.push_back(rule);
  return true;
}

std::vector<SimRelayRecord> SimRelay::records() const {
  std::lock_guard<std::mutex> guard(lock_);
  return records_;
}

bool SimRelay::waitForRecords(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> guard(lock_);
  return recorded_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return records_.size() >= count; });
}

void SimRelay::serve() {
  SimRelayRoom room;
  while (!stopping_) {
    const bool relayRead = serveBatch(relayFd_, room);
    const bool agentRead = serveBatch(agentFd_, room);
    if (relayRead || agentRead) continue;
    pollfd fds[2] = {{relayFd_, POLLIN, 0}, {agentFd_, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    if (pollClosed(fds[0]) || pollClosed(fds[1])) {
      std::fprintf(stderr, "simrelay: a descriptor closed, no longer served\n");
      return;
    }
  }
}

bool SimRelay::serveBatch(int fd, SimRelayRoom& room) {
  for (int i = 0; i < SimRelayRoom::kSlots; ++i) {
    vxplat::DatagramSlot& slot = room.slots[i];
    slot.buf = room.bytes.data() + static_cast<size_t>(i) * SimRelayRoom::kSlotBytes;
    slot.size = SimRelayRoom::kSlotBytes;
    slot.from = reinterpret_cast<sockaddr*>(&room.from[i]);
    slot.fromLen = sizeof room.from[i];
  }
  const int got = vxplat::recvDatagrams(fd, room.slots, SimRelayRoom::kSlots);
  if (got <= 0) return false;
  const bool agent = fd == agentFd_;
  uint64_t carried = 0;
  // Counted before they leave, so whoever received them sees them counted.
  auto flush = [&] {
    forwarded_ += carried;
    carried = 0;
    room.out.flush(agentFd_);
  };
  std::lock_guard<std::mutex> guard(lock_);
  for (int i = 0; i < got; ++i) {
    const vxplat::DatagramSlot& slot = room.slots[i];
    auto paired = agent ? partner_.find(addressKey(room.from[i])) : partner_.end();
    if (paired != partner_.end()) {
      const sockaddr* to = reinterpret_cast<const sockaddr*>(&paired->second);
      vxplat::forEachDatagram(slot, [&](const char* data, int len) {
        vxplat::WSABUF piece{static_cast<unsigned long>(len), const_cast<char*>(data)};
        room.out.add(&piece, 1, to, sizeof paired->second);
        carried += static_cast<uint64_t>(len);
      });
      continue;
    }
    // A request or a punch: what was read before it leaves first.
    flush();
    const std::string peer = textOf(room.from[i]);
    vxplat::forEachDatagram(slot, [&](const char* data, int len) {
      const std::string bytes(data, static_cast<size_t>(len));
      if (agent) onAgentDatagram(bytes, peer);
      else onRelayDatagram(bytes, peer);
    });
  }
  flush();
  return true;
}

bool SimRelay::authorised(const SimMessage& request) const {
  const Dialect& d = *dialectTexts(0);
  WsseFields wsse;
  const std::string* value = request.header(d.wsseHeader);
  return value && parseWsse(*value, wsse) && wsse.username == config_.user &&
         wsse.digest == wsseDigest(d, wsse, config_.password);
}

bool SimRelay::ruleFor(SimRelayRecord& record, SimRule& rule) {
  record.count = ++counts_[record.word];
  records_.push_back(record);
  recorded_.notify_all();
  for (const SimRule& r : rules_)
    if (r.matches(record.word, record.count)) {
      rule = r;
      return true;
    }
  return false;
}

void SimRelay::answer(int fd, const std::string& peer, int status, long long cseq,
                      const std::vector<std::pair<std::string, std::string>>& fields) {
  const std::string body = fields.empty() ? std::string() : bodyText(*dialectTexts(0), fields);
  sendTo(fd, answerText(status, cseq, body, status == 401 ? isoUtc(std::time(nullptr)) : ""),
         peer);
}

void SimRelay::onRelayDatagram(const std::string& bytes, const std::string& peer) {
  SimMessage request;
  long long cseq = 0;
  if (!parseRequest(bytes, request) || !readCseq(request.header("CSeq"), cseq)) return;
  SimRelayRecord record;
  record.peer = peer;
  record.word = request.url == "/relay/agent" ? "agent" : "";
  bodyField(request.body, "Dev", record.dev);
  SimRule rule;
  if (ruleFor(record, rule)) {
    if (rule.action == Action::status) answer(relayFd_, peer, rule.status, cseq, rule.fields);
    return;  // every other action: no answer
  }
  if (record.word.empty()) return answer(relayFd_, peer, 404, cseq, {});
  if (!authorised(request)) return answer(relayFd_, peer, 401, cseq, {});
  const std::string token = hex(randomBytes(8));
  if (tokens_.size() >= 1024) tokens_.erase(tokens_.begin());
  tokens_[token] = record.dev;
  answer(relayFd_, peer, 200, cseq,
         {{"agentAddr", config_.agentHost + ":" + std::to_string(agentPort_)}, {"Token", token}});
}

void SimRelay::waitFor(std::multimap<std::string, std::string>& waiting, const std::string& dev,
                       const std::string& peer) {
  auto same = waiting.equal_range(dev);
  for (auto it = same.first; it != same.second; ++it)
    if (it->second == peer) return;  // a resend waits in its first place
  waiting.emplace(dev, peer);
}

void SimRelay::pair(const std::string& client, const std::string& device) {
  if (partner_.size() >= 2048) partner_.clear();  // a bounded table; old pairs go first
  const sockaddr_in clientAddress = addressOf(client), deviceAddress = addressOf(device);
  partner_[addressKey(clientAddress)] = deviceAddress;
  partner_[addressKey(deviceAddress)] = clientAddress;
}

uint64_t SimRelay::nowMs() const {
  if (config_.clockMs) return config_.clockMs();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void SimRelay::dropLateStarts() {
  const uint64_t now = nowMs();
  for (auto it = waitingClients_.begin(); it != waitingClients_.end();) {
    auto since = startedAt_.find(it->second);
    if (since != startedAt_.end() && now - since->second <= config_.startWindowMs) {
      ++it;
      continue;
    }
    if (since != startedAt_.end()) startedAt_.erase(since);
    it = waitingClients_.erase(it);
  }
}

void SimRelay::onStart(const std::string& dev, const std::string& peer) {
  auto device = boundDevices_.find(dev);
  if (device != boundDevices_.end()) {
    pair(peer, device->second);
    boundDevices_.erase(device);
    return;
  }
  if (waitingClients_.size() >= 1024) {
    startedAt_.erase(waitingClients_.begin()->second);
    waitingClients_.erase(waitingClients_.begin());
  }
  waitFor(waitingClients_, dev, peer);
  startedAt_.emplace(peer, nowMs());  // a resend's window runs from its first start
}

bool SimRelay::onBind(const std::string& dev, const std::string& client, const std::string& peer) {
  auto same = waitingClients_.equal_range(dev);
  auto chosen = same.first;  // no client named: the oldest waiting
  if (!client.empty())
    for (chosen = same.first; chosen != same.second && chosen->second != client; ++chosen) {
    }
  if (chosen != same.second) {
    pair(chosen->second, peer);
    startedAt_.erase(chosen->second);
    waitingClients_.erase(chosen);
    return true;
  }
  if (!client.empty()) return false;
  if (boundDevices_.size() >= 1024) boundDevices_.erase(boundDevices_.begin());
  waitFor(boundDevices_, dev, peer);
  return true;
}

void SimRelay::onAgentDatagram(const std::string& bytes, const std::string& peer) {
  dropLateStarts();
  auto paired = partner_.find(addressKey(addressOf(peer)));
  if (paired != partner_.end()) {
    sendTo(agentFd_, bytes, paired->second);
    forwarded_ += bytes.size();
    return;
  }
  SimMessage request;
  long long cseq = 0;
  if (!parseRequest(bytes, request) || !readCseq(request.header("CSeq"), cseq)) {
    // The first other sender meets a client that no device bound for. A
    // waiting client's own datagram (its channel starts once its start is
    // answered, before its device binds) waits with it: taken for a punch,
    // it paired two clients of one device with each other.
    for (const auto& waiting : waitingClients_)
      if (waiting.second == peer) return;
    for (auto it = waitingClients_.begin(); it != waitingClients_.end(); ++it) {
      if (boundDevices_.count(it->first)) continue;
      const std::string client = it->second;
      startedAt_.erase(client);
      waitingClients_.erase(it);
      pair(client, peer);
      sendTo(agentFd_, bytes, client);
      forwarded_ += bytes.size();
      return;
    }
    return;
  }
  SimRelayRecord record;
  record.peer = peer;
  const std::string token = after(request.url, "/relay/start/");
  const std::string key = after(request.url, "/relay/bind/");
  record.word = !token.empty() ? "start" : !key.empty() ? "bind" : "";
  record.token = token;
  record.dev = key;
  if (!token.empty()) bodyField(request.body, "Dev", record.dev);
  if (!key.empty()) bodyField(request.body, "Client", record.client);
  SimRule rule;
  if (ruleFor(record, rule)) {
    if (rule.action == Action::status) answer(agentFd_, peer, rule.status, cseq, rule.fields);
    return;
  }
  if (record.word == "start") {
    if (!authorised(request)) return answer(agentFd_, peer, 401, cseq, {});
    if (!tokens_.count(token)) return answer(agentFd_, peer, 403, cseq, {});
    answer(agentFd_, peer, 200, cseq, {});
    onStart(record.dev, peer);
    return;
  }
  if (record.word == "bind") {
    if (!onBind(key, record.client, peer)) return answer(agentFd_, peer, 404, cseq, {});
    answer(agentFd_, peer, 200, cseq, {});
    return;
  }
  answer(agentFd_, peer, 404, cseq, {});
}

}  // namespace sim
