// The device's side of the TCP relay: the forwarded "tcprelay-channel" is
// answered to the server, then the device connects to the agent the server
// named, binds the token with path 20 and echoes the raw stream, or carries
// the tunnel on it as a TCP-relay channel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "P2PSDK/LinkRecords.h"
#include "PTCP/ChannelTypes.h"
#include "Net/Socket.h"

#include "SimP2PDevice.h"
#include "SimWake.h"
#include "SimWire.h"

namespace sim {

namespace {

// bodyField's result is dropped, so a caller has only the text to go by, as answerTcpRelay does
// when it tests the agent and the token for empty.
std::string bodyValue(const std::string& body, const char* name) {
  std::string value;
  bodyField(body, name, value);
  return value;
}

int connectTo(const std::string& agent) {
  const size_t colon = agent.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  const int port = std::atoi(agent.c_str() + colon + 1);
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, agent.substr(0, colon).c_str(), &to.sin_addr) != 1)
    return -1;
  to.sin_port = htons(static_cast<uint16_t>(port));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A failed socket() skips this branch and its own -1 is returned below.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stream send may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns
// a peer that has gone into a failed send, where SIGPIPE could end the process.
bool sendAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void SimP2PDevice::answerTcpRelay(const std::string& text) {
  SimMessage request;
  parseRequest(text, request);
  long long cseq = 0;
  readCseq(request.header("CSeq"), cseq);
  const std::string& body = request.body;
  if (!relayRequestProven("tcprelay", body, cseq)) return;
  // The 200 goes out before the agent and token are looked at, so a proven request lacking either
  // is still answered, but starts no session.
  sendToServer(answerText(200, cseq, std::string(), std::string()));
  const std::string agent = bodyValue(body, "Agent");
  const std::string token = bodyValue(body, "Token");
  const std::string client = bodyValue(body, "ClientIP") + ":" + bodyValue(body, "ClientPort");
  if (agent.empty() || token.empty()) return;
  // Captured by copy, so the session does not depend on this call's locals.
  startWorker([this, agent, token, client](Worker& worker) { tcpRelaySession(worker, agent, token, client); });
}

void SimP2PDevice::tcpRelaySession(Worker& worker, const std::string& agent, const std::string& token,
                                   const std::string& client) {
  int fd = connectTo(agent);
  worker.fd = fd;
  if (fd < 0) {
    say("cannot reach the TCP relay agent");
    return;
  }
  const std::string body = "<body><Token>" + token + "</Token></body>";
  const std::string bind = "POST /tcprelay/device-bind HTTP/1.1\r\nCSeq: 1\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string answer;
  // Read byte by byte up to the blank line: a larger read could swallow the first stream bytes
  // behind the answer, which belong to the echo or the tunnel. 4096 bytes bound an answer that
  // never ends.
  char c = 0;
  if (sendAll(fd, bind.data(), bind.size()))
    while (answer.size() < 4096 && answer.find("\r\n\r\n") == std::string::npos &&
           ::recv(fd, &c, 1, 0) == 1)
      answer += c;
  // An answer cut short or empty compares unequal, so an agent that closed early counts as a
  // refusal too.
  const bool bound = answer.compare(0, 12, "HTTP/1.1 200") == 0;
  say(bound ? "tcprelay bound" : "the agent refused the device bind");
  if (bound && config_.serveTunnel) {
    tunnelOverStream(fd, agent, client);
  } else if (bound) {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // Ends on the peer's close (0), an error or a failed send; a chunk that was not sent whole
      // is not counted.
      if (n <= 0 || !sendAll(fd, chunk, static_cast<size_t>(n))) break;
      echoed_ += static_cast<uint64_t>(n);
    }
    say("closed after echoing " + std::to_string(echoed_.load()) + " bytes");
  }
  // Cleared before the close, since the system may give the same number to the next descriptor
  // opened.
  worker.fd = -1;
  ::close(fd);
}

void SimP2PDevice::tunnelOverStream(int fd, const std::string& agent, const std::string& client) {
  using namespace Vornex::Tou;
  SimWake wake;  // outlives the channel, whose callbacks signal it
  // The channel's socket must not close the stream: the session closes it.
  SocketPtr stream(new Vornex::DAZEzaruz::Socket(fd, false));
  stream->setConnected(true);  // adopted connections are not marked connected by themselves
  Vornex::DAZEzaruz::ConnInfo path{};
  path.fd = fd;
  // The colon is there: connectTo found it in the same text before this stream existed.
  const size_t colon = agent.rfind(':');
  std::snprintf(path.remote.ip, sizeof path.remote.ip, "%s", agent.substr(0, colon).c_str());
  path.remote.port = std::atoi(agent.c_str() + colon + 1);
  P2PChannelPtr channel;
  CP2pChannelMng::create(channel, 0, config_.channelBufferBytes, config_.channelBufferBytes,
                         wake.readable(), &path, stream, config_.key.c_str(), linkThroughTcpRelay,
                         0, transTypePtcp, "sim", "", 0, true, 0);
  if (!channel || !channel->listen()) {
    say("TCP-relay channel unavailable");
  } else {
    tunnelOver(channel, stream, path, "tcp", wake, client);
  }
  // Also reached when listen() failed, so a channel that was created but never carried a tunnel
  // has its timer stopped and is removed.
  if (channel) {
    channel->stopRecvTimer();
    CP2pChannelMng::removeChannel(channel);
  }
}

}  // namespace sim
