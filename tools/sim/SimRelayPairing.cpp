// What the simulated relay does with each request: the relay issues agents,
// each agent takes one client's start and pairs it with the device that
// binds (or punches) there, and agents close when their time is up.
#include <cstdlib>

#include "SimCrypto.h"
#include "SimRelay.h"
#include "SimRelayAgent.h"

namespace sim {

namespace {

// The last URL part after a prefix, or "" when the URL does not start with it.
std::string after(const std::string& url, const std::string& prefix) {
  return url.compare(0, prefix.size(), prefix) == 0 ? url.substr(prefix.size()) : std::string();
}

}  // namespace

void SimRelay::onRelayDatagram(const std::string& bytes, const sockaddr_in& from) {
  SimMessage request;
  long long cseq = 0;
  if (!parseRequest(bytes, request) || !readCseq(request.header("CSeq"), cseq)) return;
  SimRelayRecord record;
  record.peer = addressText(from);
  record.word = request.url == "/relay/agent" ? "agent" : "";
  bodyField(request.body, "Dev", record.dev);
  SimRule rule;
  if (ruleFor(record, rule)) {
    if (rule.action == Action::status) answer(relayFd_, from, rule.status, cseq, rule.fields);
    return;  // every other action: no answer
  }
  if (record.word.empty()) return answer(relayFd_, from, 404, cseq, {});
  if (!authorised(request)) return answer(relayFd_, from, 401, cseq, {});
  // A resend comes within the client's relay window; the same sender and
  // CSeq later is a new client on that port (a paired agent outlives the
  // window by far), which must not get the old client's agent.
  SimRelayAgent* agent = nullptr;
  const uint64_t now = nowMs();
  for (const auto& open : agents_)
    if (open->asker == record.peer && open->askCseq == cseq &&
        (now <= open->issuedMs || now - open->issuedMs <= config_.startWindowMs))
      agent = open.get();
  if (!agent) {
    agent = openAgent();
    if (!agent) return answer(relayFd_, from, 503, cseq, {});
    agent->dev = record.dev;
    agent->asker = record.peer;
    agent->askCseq = cseq;
  }
  answer(relayFd_, from, 200, cseq,
         {{"agentAddr", config_.agentHost + ":" + std::to_string(agent->port)}, {"Token", agent->token}});
}

SimRelayAgent* SimRelay::openAgent() {
  if (static_cast<int>(agents_.size()) >= config_.maxAgents) return nullptr;
  int fd = -1, port = 0;
  if (config_.agentPort == 0) fd = bindRelaySocket(config_.bindIp, 0, port);
  // The next port after the last given: a port just closed is taken last,
  // so a late datagram for its old pair rarely meets a new one.
  for (int tried = 0; fd < 0 && config_.agentPort != 0 && tried < config_.maxAgents; ++tried) {
    const int candidate = nextAgentPort_;
    nextAgentPort_ = candidate + 1 < config_.agentPort + config_.maxAgents ? candidate + 1 : config_.agentPort;
    bool taken = false;
    for (const auto& open : agents_) taken = taken || open->port == candidate;
    if (!taken) fd = bindRelaySocket(config_.bindIp, candidate, port);
  }
  if (fd < 0) return nullptr;
  std::unique_ptr<SimRelayAgent> agent(new SimRelayAgent);
  agent->fd = fd;
  agent->port = port;
  agent->token = hex(randomBytes(8));
  agent->sinceMs = agent->issuedMs = nowMs();
  agents_.push_back(std::move(agent));
  agentsChanged_ = true;
  ++openAgents_;
  return agents_.back().get();
}

void SimRelay::closeExpiredAgents() {
  if (agents_.empty()) return;
  const uint64_t now = nowMs();
  for (auto it = agents_.begin(); it != agents_.end();) {
    SimRelayAgent& agent = **it;
    if (agent.carried) {
      agent.sinceMs = now;
      agent.carried = false;
    }
    const uint64_t limit = agent.stage == SimRelayAgent::Stage::paired ? config_.pairIdleMs : config_.startWindowMs;
    if (now <= agent.sinceMs || now - agent.sinceMs <= limit) {
      ++it;
      continue;
    }
    it = agents_.erase(it);
    agentsChanged_ = true;
    --openAgents_;
  }
}

void SimRelay::onAgentDatagram(SimRelayAgent& agent, const std::string& bytes, const sockaddr_in& from) {
  if (const sockaddr_in* to = agent.partnerOf(from)) {  // the rest of a run that paired it
    sendDatagram(agent.fd, bytes, *to);
    forwarded_ += bytes.size();
    agent.carried = true;
    return;
  }
  SimMessage request;
  long long cseq = 0;
  if (!parseRequest(bytes, request) || !readCseq(request.header("CSeq"), cseq)) {
    // The first other sender meets a started client that no device bound
    // for: the device's punch. The client's own datagrams (its channel
    // starts once its start is answered, before its device binds) wait
    // with it.
    if (agent.stage != SimRelayAgent::Stage::started || sameAddress(from, agent.client)) return;
    agent.device = from;
    agent.stage = SimRelayAgent::Stage::paired;
    agent.carried = true;
    sendDatagram(agent.fd, bytes, agent.client);
    forwarded_ += bytes.size();
    return;
  }
  SimRelayRecord record;
  record.peer = addressText(from);
  record.agentPort = agent.port;
  const std::string token = after(request.url, "/relay/start/");
  const std::string key = after(request.url, "/relay/bind/");
  record.word = !token.empty() ? "start" : !key.empty() ? "bind" : "";
  record.token = token;
  record.dev = key;
  if (!token.empty()) bodyField(request.body, "Dev", record.dev);
  SimRule rule;
  if (ruleFor(record, rule)) {
    if (rule.action == Action::status) answer(agent.fd, from, rule.status, cseq, rule.fields);
    return;
  }
  if (record.word == "start") return onStart(agent, request, cseq, from);
  if (record.word == "bind") return onBind(agent, key, cseq, from);
  answer(agent.fd, from, 404, cseq, {});
}

void SimRelay::onStart(SimRelayAgent& agent, const SimMessage& request, long long cseq, const sockaddr_in& from) {
  if (!authorised(request)) return answer(agent.fd, from, 401, cseq, {});
  if (after(request.url, "/relay/start/") != agent.token) return answer(agent.fd, from, 403, cseq, {});
  if (agent.stage == SimRelayAgent::Stage::issued) {
    agent.client = from;
    agent.stage = SimRelayAgent::Stage::started;
    agent.sinceMs = nowMs();  // its window: a resend's runs from the first start
  } else if (!sameAddress(from, agent.client)) {
    return answer(agent.fd, from, 403, cseq, {});  // the agent serves one client
  }
  answer(agent.fd, from, 200, cseq, {});
}

void SimRelay::onBind(SimRelayAgent& agent, const std::string& dev, long long cseq, const sockaddr_in& from) {
  if (agent.stage != SimRelayAgent::Stage::started || dev != agent.dev) return answer(agent.fd, from, 404, cseq, {});
  agent.device = from;
  agent.stage = SimRelayAgent::Stage::paired;
  agent.carried = true;
  answer(agent.fd, from, 200, cseq, {});
}

}  // namespace sim
