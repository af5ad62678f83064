#include "SimDevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "SimCrypto.h"
#include "SimDescriptor.h"

namespace sim {
namespace {

std::string fromEnv(const std::string& given, const char* name) {
  if (!given.empty()) return given;
  const char* value = std::getenv(name);
  return value ? value : "";
}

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
  if (text.size() <= head.size() + tail.size()) return false;
  if (text.compare(0, head.size(), head) != 0) return false;
  if (text.compare(text.size() - tail.size(), tail.size(), tail) != 0) return false;
  std::string candidate = text.substr(head.size(), text.size() - head.size() - tail.size());
  for (char c : candidate)
    if (c == ' ' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  key = candidate;
  return true;
}

std::string deviceAnswerText(int status, const std::string& body) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Status";
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

SimDevice::~SimDevice() { stop(); }

bool SimDevice::start(const SimDeviceConfig& config, std::string& error) {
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
  stopping_ = false;
  thread_ = std::thread(&SimDevice::serve, this);
  return true;
}

void SimDevice::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::vector<SimDeviceQuery> SimDevice::queries() const {
  std::lock_guard<std::mutex> guard(lock_);
  return queries_;
}

bool SimDevice::waitForQueries(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> guard(lock_);
  return arrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                           [&] { return queries_.size() >= count; });
}

void SimDevice::serve() {
  std::vector<char> buffer(65536);
  while (!stopping_) {
    pollfd watch = {fd_, POLLIN, 0};
    const int ready = poll(&watch, 1, 5);
    if (ready > 0 && pollClosed(watch)) {
      std::fprintf(stderr, "simdevice: descriptor %d closed, no longer served\n", fd_);
      return;
    }
    if (ready <= 0 || !(watch.revents & POLLIN)) continue;
    sockaddr_in peer = {};
    socklen_t length = sizeof peer;
    ssize_t received = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                reinterpret_cast<sockaddr*>(&peer), &length);
    if (received < 0) continue;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    handle(std::string(buffer.data(), static_cast<size_t>(received)),
           std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port)));
  }
}

std::string SimDevice::wire(const std::string& text) const {
  if (config_.dialect != 2) return text;
  std::string iv = randomBytes(16);
  return iv + aesOfb(config_.mode2Key, iv, text);
}

std::string SimDevice::normalBody() const {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string blob = aesOfb(config_.devInfoKey, config_.devInfoIv, config_.devInfoJson);
  if (!blob.empty()) fields.emplace_back(dialect_->infoElement, base64Encode(blob));
  fields.emplace_back(dialect_->devVersionElement, config_.devVersion);
  return bodyText(*dialect_, fields);
}

void SimDevice::handle(const std::string& datagram, const std::string& peer) {
  std::string text = datagram;
  if (config_.dialect == 2)
    text = datagram.size() > 16 ? aesOfb(config_.mode2Key, datagram.substr(0, 16), datagram.substr(16))
                                : std::string();
  SimDeviceQuery query;
  query.peer = peer;
  bool isQuery = parseLanQuery(*dialect_, text, query.key);
  {
    std::lock_guard<std::mutex> guard(lock_);
    queries_.push_back(query);
  }
  arrived_.notify_all();
  if (!isQuery || (!config_.anyKey && query.key != config_.key)) return;

  std::string answer;
  switch (config_.script) {
    case DeviceScript::silence: return;
    case DeviceScript::garbage: answer = "\x01garbage\xff no message\r\n"; break;
    case DeviceScript::status: answer = wire(deviceAnswerText(config_.status, std::string())); break;
    case DeviceScript::noBody: answer = wire(deviceAnswerText(200, std::string())); break;
    case DeviceScript::delay:
      std::this_thread::sleep_for(std::chrono::milliseconds(config_.delayMs));
      answer = wire(deviceAnswerText(200, normalBody()));
      break;
    case DeviceScript::answer: answer = wire(deviceAnswerText(200, normalBody())); break;
  }
  sockaddr_in to;
  if (parsePeer(peer, to))
    sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace sim
