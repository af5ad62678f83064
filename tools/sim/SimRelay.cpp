// The simulated relay's sockets and serving thread: waiting, batched reading
// and forwarding, records and rules. What each request does is in
// SimRelayPairing.cpp.
#include "SimRelay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "SimCrypto.h"
#include "SimDescriptor.h"
#include "SimRelayAgent.h"
#include "platform/datagram_batch.h"

namespace sim {

// One room serves the whole life of the thread and is reused by each batch. With 64 slots its
// bytes come to 64 * 65535 = 4194240, kept on the heap and not on the thread's stack.
struct SimRelayRoom {
  static constexpr int kSlots = vxplat::kMaxDatagramBatch;
  // A coalesced run needs a whole datagram's room.
  static constexpr int kSlotBytes = 65535;
  std::vector<char> bytes = std::vector<char>(static_cast<size_t>(kSlots) * kSlotBytes);
  sockaddr_in from[kSlots] = {};
  vxplat::DatagramSlot slots[kSlots] = {};
  vxplat::DatagramBatch out;
};

SimRelay::SimRelay() = default;

// Defined here, where SimRelayAgent is a complete type, as the unique_ptrs in agents_ need to
// delete it. The thread must be joined before its member is destroyed, or the program terminates.
SimRelay::~SimRelay() { stop(); }

bool SimRelay::start(const SimRelayConfig& config, std::string& error) {
  config_ = config;
  if (config_.agentHost.empty()) config_.agentHost = config_.bindIp;
  // The last port counts, not the one after it: 256 agents from 65280 end at 65535 and fit, from
  // 65281 they do not.
  if (config_.maxAgents < 1 || config_.agentPort < 0 || config_.agentPort + config_.maxAgents - 1 > 65535) {
    error = "the agents' ports do not fit: " + std::to_string(config_.maxAgents) + " from " +
            std::to_string(config_.agentPort);
    return false;
  }
  nextAgentPort_ = config_.agentPort;
  {
    std::lock_guard<std::mutex> guard(lock_);
    records_.keepAtMost(config_.recordsKept);
  }
  // Bound before the thread starts, so serve() finds the descriptor and relayPort() is known once
  // start() returns true.
  relayFd_ = bindRelaySocket(config.bindIp, config.relayPort, relayPort_);
  if (relayFd_ < 0) {
    error = "cannot bind the relay port on " + config.bindIp;
    return false;
  }
  thread_ = std::thread(&SimRelay::serve, this);
  return true;
}

// The join comes first because the serving thread uses agents_ and relayFd_ without a lock. It may
// take a poll timeout of 50 ms and the batch under way. A second call finds nothing left to join
// or close.
void SimRelay::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  agents_.clear();
  openAgents_ = 0;
  if (relayFd_ >= 0) ::close(relayFd_);
  relayFd_ = -1;
}

bool SimRelay::addRule(const std::string& text, std::string& error) {
  SimRule rule;
  if (!parseRule(text, rule, error)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  // ruleFor takes the first match, so of two rules that match the same request the one added
  // earlier wins.
  rules_.push_back(rule);
  return true;
}

std::vector<SimRelayRecord> SimRelay::records() const {
  std::lock_guard<std::mutex> guard(lock_);
  return records_.held();
}

size_t SimRelay::recordCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return records_.total();
}

std::vector<SimRelayRecord> SimRelay::recordsSince(size_t first, size_t& missed) const {
  std::lock_guard<std::mutex> guard(lock_);
  return records_.since(first, missed);
}

// Compares with the total ever recorded, not with those still held, so dropped records count too.
// Returns false when the time ran out first.
bool SimRelay::waitForRecords(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> guard(lock_);
  return recorded_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return records_.total() >= count; });
}

void SimRelay::serve() {
  SimRelayRoom room;
  // The relay socket, then each agent's; waitAgents[i] is the agent of
  // waits[i] (null: the relay socket). Agents close only at the top of the
  // loop, so the list holds for a whole round.
  std::vector<pollfd> waits;
  std::vector<SimRelayAgent*> waitAgents;
  while (!stopping_) {
    closeExpiredAgents();
    // Rebuilt only here, so an agent opened during a round is not polled before the next one, and
    // waits and waitAgents keep the same indexes.
    if (agentsChanged_) {
      waits.assign(1, pollfd{relayFd_, POLLIN, 0});
      waitAgents.assign(1, nullptr);
      for (const auto& agent : agents_) {
        waits.push_back(pollfd{agent->fd, POLLIN, 0});
        waitAgents.push_back(agent.get());
      }
      agentsChanged_ = false;
    }
    // The timeout bounds how long a stop or an expired agent goes unnoticed while no datagram
    // comes.
    if (::poll(waits.data(), waits.size(), 50) <= 0) continue;
    for (size_t i = 0; i < waits.size(); ++i) {
      if (waits[i].revents == 0) continue;
      if (pollClosed(waits[i])) {
        std::fprintf(stderr, "simrelay: a descriptor closed, no longer served\n");
        return;
      }
      // Readable, or an error to take (a peer's port unreachable).
      serveBatch(waits[i].fd, waitAgents[i], room);
    }
  }
}

void SimRelay::serveBatch(int fd, SimRelayAgent* agent, SimRelayRoom& room) {
  for (int i = 0; i < SimRelayRoom::kSlots; ++i) {
    vxplat::DatagramSlot& slot = room.slots[i];
    // Each slot has its own stretch of the buffer: slot 2 starts at byte 2 * 65535 = 131070.
    slot.buf = room.bytes.data() + static_cast<size_t>(i) * SimRelayRoom::kSlotBytes;
    slot.size = SimRelayRoom::kSlotBytes;
    slot.from = reinterpret_cast<sockaddr*>(&room.from[i]);
    slot.fromLen = sizeof room.from[i];
  }
  const int got = vxplat::recvDatagrams(fd, room.slots, SimRelayRoom::kSlots);
  if (got <= 0) return;
  uint64_t carried = 0;
  // Counted before they leave, so whoever received them sees them counted.
  auto flush = [&] {
    forwarded_ += carried;
    carried = 0;
    room.out.flush(fd);
  };
  for (int i = 0; i < got; ++i) {
    const vxplat::DatagramSlot& slot = room.slots[i];
    // Looked up anew for each slot, so once a request in this batch has paired the agent, later
    // slots from either end are forwarded. The relay socket has no agent, so its datagrams are all
    // handled as requests.
    const sockaddr_in* to = agent ? agent->partnerOf(room.from[i]) : nullptr;
    if (to) {
      vxplat::forEachDatagram(slot, [&](const char* data, int len) {
        vxplat::WSABUF piece{static_cast<unsigned long>(len), const_cast<char*>(data)};
        room.out.add(&piece, 1, reinterpret_cast<const sockaddr*>(to), sizeof *to);
        carried += static_cast<uint64_t>(len);
      });
      agent->carried = true;
      continue;
    }
    // A request or a punch: what was read before it leaves first.
    flush();
    // A coalesced slot is split again, so that each request is read by itself.
    vxplat::forEachDatagram(slot, [&](const char* data, int len) {
      const std::string bytes(data, static_cast<size_t>(len));
      if (agent) onAgentDatagram(*agent, bytes, room.from[i]);
      else onRelayDatagram(bytes, room.from[i]);
    });
  }
  flush();
}

// The digest is computed again from the request's own fields and the configured password, then
// compared. A missing or unreadable header and another user name fail before that.
bool SimRelay::authorised(const SimMessage& request) const {
  const Dialect& d = *dialectTexts(0);
  WsseFields wsse;
  const std::string* value = request.header(d.wsseHeader);
  return value && parseWsse(*value, wsse) && wsse.username == config_.user &&
         wsse.digest == wsseDigest(d, wsse, config_.password);
}

// Counts run per word: the third "start" gets count 3, however many binds came between, and rules
// are matched against that number. The record is copied into the ring here, so its other fields
// must be filled in before the call. Without a match, rule is left as it was.
bool SimRelay::ruleFor(SimRelayRecord& record, SimRule& rule) {
  std::lock_guard<std::mutex> guard(lock_);
  record.count = ++counts_[record.word];
  records_.push(record);
  recorded_.notify_all();
  for (const SimRule& r : rules_)
    if (r.matches(record.word, record.count)) {
      rule = r;
      return true;
    }
  return false;
}

void SimRelay::answer(int fd, const sockaddr_in& to, int status, long long cseq,
                      const std::vector<std::pair<std::string, std::string>>& fields) {
  const std::string body = fields.empty() ? std::string() : bodyText(*dialectTexts(0), fields);
  // Only a 401 carries the current time.
  sendDatagram(fd, answerText(status, cseq, body, status == 401 ? isoUtc(std::time(nullptr)) : ""), to);
}

// The steady clock does not jump when the system time is set, so only differences between two
// readings mean anything. A configured clock replaces it, which lets the windows pass without
// waiting.
uint64_t SimRelay::nowMs() const {
  if (config_.clockMs) return config_.clockMs();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace sim
