// simstun: the platform's NAT probe service. On PORTS consecutive UDP ports it
// answers each probe ("ZUVUZ /p2p/stun/probe HTTP/1.1", body <seq>) with the
// sender's address as seen: ip, port (the source port, or --mapped-port) and
// the probe's seq. Every probe is printed, one line each:
//   probe <local port> <sender ip>:<sender port> seq <seq>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "SimDescriptor.h"
#include "SimWire.h"

namespace {

// Binds a run of UDP sockets, one per port, and serves them all from a single poll loop in one
// thread. A datagram is parsed, checked for the probe URL and a seq, printed, and answered from
// the socket it came in on; whatever fails a check is dropped without a line or an answer. The
// position of a socket in fds stands for its port, so entries keep their places for the whole run.
const char kUsage[] =
    "usage: simstun [options]\n"
    "  --bind IP            address to listen on (default 127.0.0.1)\n"
    "  --port N             first UDP port (default 3478)\n"
    "  --ports N            number of consecutive ports, 1..256 (default 3)\n"
    "  --mapped-port N      answer this port instead of the one seen (default: the one seen)\n"
    "  --seconds N          stop after N seconds (default: run until interrupted)\n";

volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

// The text between <name> and </name>, or empty.
std::string element(const std::string& text, const std::string& name) {
  // For the name seq and the text "<seq>17</seq>", start moves from 0 to 5, end is 7, and the two
  // characters "17" come back.
  std::string open = "<" + name + ">";
  size_t start = text.find(open);
  if (start == std::string::npos) return std::string();
  start += open.size();
  // The search begins after the opening tag, so a closing tag that stands earlier in the text
  // cannot be matched.
  size_t end = text.find("</" + name + ">", start);
  return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bindIp = "127.0.0.1";
  int port = 3478, ports = 3, mappedPort = 0, seconds = 0;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const char* value = argv[++i];
    if (option == "--bind") bindIp = value;
    else if (option == "--port") port = std::atoi(value);
    else if (option == "--ports") ports = std::atoi(value);
    else if (option == "--mapped-port") mappedPort = std::atoi(value);
    else if (option == "--seconds") seconds = std::atoi(value);
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // The last port is port + ports - 1: with three ports, 65533 is the highest first port accepted.
  // Port 0 is refused, since consecutive ports need a known first one.
  if (ports < 1 || ports > 256 || port < 1 || port + ports - 1 > 65535) {
    std::fputs("simstun: ports out of range\n", stderr);
    return 2;
  }
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  const sim::Dialect& d = *sim::dialectTexts(0);
  std::vector<pollfd> fds;
  for (int i = 0; i < ports; ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port + i));
    // The order of the tests matters: inet_pton fills in the address that bind then uses, and
    // returns 1 only for a valid dotted IPv4 address.
    if (fd < 0 || inet_pton(AF_INET, bindIp.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      std::fprintf(stderr, "simstun: cannot bind %s:%d\n", bindIp.c_str(), port + i);
      return 1;
    }
    // Entry i belongs to port + i; the probe line below works out the local port from that.
    fds.push_back({fd, POLLIN, 0});
  }
  std::printf("simstun listening on %s:%d..%d\n", bindIp.c_str(), port, port + ports - 1);
  std::fflush(stdout);
  const time_t end = seconds > 0 ? time(nullptr) + seconds : 0;
  while (!gStop && (end == 0 || time(nullptr) < end)) {
    // The 100 ms limit brings the loop back to test gStop and the end time even when no probe
    // comes. A signal that interrupts poll gives -1 and takes the same way back.
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (pollfd& entry : fds)
      if (sim::pollClosed(entry)) {
        std::fprintf(stderr, "simstun: descriptor %d closed, no longer served\n", entry.fd);
        entry.fd = -1;  // poll skips it from now on
      }
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      char buffer[4096];
      sockaddr_in from = {};
      // recvfrom overwrites the length with the size of the sender's address, so it is set afresh
      // for each datagram.
      socklen_t length = sizeof from;
      // A datagram longer than the buffer is cut to 4096 bytes; the rest of it is discarded.
      ssize_t got = recvfrom(fds[i].fd, buffer, sizeof buffer, 0,
                             reinterpret_cast<sockaddr*>(&from), &length);
      if (got <= 0) continue;
      sim::SimMessage request;
      if (!sim::parseRequest(std::string(buffer, static_cast<size_t>(got)), request) ||
          request.url != "/p2p/stun/probe")
        continue;
      std::string seq = element(request.body, "seq");
      if (seq.empty()) continue;
      char ip[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      int seen = ntohs(from.sin_port);
      std::printf("probe %d %s:%d seq %s\n", port + static_cast<int>(i), ip, seen, seq.c_str());
      std::fflush(stdout);
      // --mapped-port changes the answer but not the printed line: with 5000 given, a probe from
      // port 40000 is printed with 40000 and answered with 5000.
      std::string answer = sim::answerText(
          200, 0,
          sim::bodyText(d, {{"ip", ip},
                            {"port", std::to_string(mappedPort > 0 ? mappedPort : seen)},
                            {"seq", seq}}),
          std::string());
      // Sending on the receiving socket makes the probed port the source of the answer, which a
      // NAT that filters by port needs to let it through.
      sendto(fds[i].fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
             sizeof from);
    }
  }
  for (auto& p : fds) close(p.fd);
  return 0;
}
