// Shared pieces of the exchange tests: the test keys on both sides, a
// simulated server on loopback, hand-made UDP and TCP peers, and shell
// commands (openssl) whose output a test compares with.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include "Memory/SharedPtr.h"
#include "Net/Socket.h"
#include "P2PSDK/LinkRecords.h"
#include "P2PSDK/QueryRequest.h"
#include "SimServer.h"
#include "Util/SignalKeys.h"

namespace harness {

const char kMode2Key[] = "Qm3xK7pL2vN8rT5w";
const char kDevInfoKey[] = "D3v1nf0K3y-0123456789abcdefghijk";
const char kDevInfoIv[] = "1v-D3v1nf0-2026!";

inline void installKeys() {
  using Vornex::Tou::CSignalKeys;
  using Vornex::Tou::SignalSecret;
  CSignalKeys::set(SignalSecret::mode2Key, kMode2Key);
  CSignalKeys::set(SignalSecret::deviceInfoKey, kDevInfoKey);
  CSignalKeys::set(SignalSecret::deviceInfoIv, kDevInfoIv);
}

inline sim::SimConfig simConfig(int dialect) {
  sim::SimConfig config;
  config.dialect = dialect;
  config.mode2Key = kMode2Key;
  config.devInfoKey = kDevInfoKey;
  config.devInfoIv = kDevInfoIv;
  config.user = "admin";
  config.password = "s3cret";
  return config;
}

// A query of the test login ("admin" / "s3cret") with WSSE.
inline Vornex::Tou::QueryRequest loginRequest(const std::string& url) {
  Vornex::Tou::QueryRequest request;
  request.url = url;
  request.useWsse = true;
  request.username = "admin";
  request.password = "s3cret";
  return request;
}

// The server record of the test login.
inline Vornex::Tou::P2PServerInfo serverRecord(int port, int dialect) {
  Vornex::Tou::P2PServerInfo server;
  server.svrAddr = "127.0.0.1";
  server.svrPort = port;
  server.username = "admin";
  server.svrPassword = "s3cret";
  server.clienType = "PC";
  server.protoType = dialect;
  return server;
}

// A simulated server started for one test.
class SimFixture : public ::testing::Test {
 protected:
  void startSim(const sim::SimConfig& config) {
    installKeys();
    std::string error;
    ASSERT_TRUE(server.start(config, error)) << error;
  }
  void rule(const std::string& text) {
    std::string error;
    ASSERT_TRUE(server.addRule(text, error)) << text << ": " << error;
  }
  sim::SimServer server;
};

// Output of a shell command.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Base64 of SHA-1 computed by the openssl program.
inline std::string opensslSha1Base64(const std::string& input) {
  char path[] = "/tmp/sigexchange-digest-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return std::string();
  if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return "";
  close(fd);
  std::string out = run(std::string("openssl dgst -sha1 -binary < ") + path + " | base64");
  unlink(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The first capture of `pattern` in `text`, or "".
inline std::string capture(const std::string& text, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : std::string();
}

// A plain POSIX UDP socket on 127.0.0.1 playing another host.
class RawUdp {
 public:
  RawUdp() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~RawUdp() { close(fd_); }
  void sendTo(const std::string& bytes, int port) {
    sockaddr_in address = loopback(port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
           sizeof address);
  }
  static sockaddr_in loopback(int port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

 private:
  int fd_;
};

// A library datagram socket bound to 127.0.0.1 on a free port.
inline Vornex::Memory::SharedPtr<Vornex::DAZEzaruz::Socket> boundUdpSocket(int& port) {
  Vornex::Memory::SharedPtr<Vornex::DAZEzaruz::Socket> socket(new Vornex::DAZEzaruz::Socket(1));
  Vornex::DAZEzaruz::Address local("127.0.0.1", 0);
  socket->bind(local);
  port = local.getPort();
  return socket;
}

// Waits until the socket has something to read (bounded).
inline bool readable(Vornex::DAZEzaruz::Socket& socket, int timeoutMs) {
  timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return socket.select(1, &tv) > 0;
}

}  // namespace harness
