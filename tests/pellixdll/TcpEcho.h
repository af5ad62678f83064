// A TCP echo server on 127.0.0.1 (any free port), one thread per
// connection, for the tunnel's device side to reach; and the client-side
// helpers that send and read back a block.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellixtest {

// Echoes back whatever each client sends, so a test can compare what returns through the tunnel.
// start() binds and launches the accept thread, which hands each accepted socket to a worker that
// owns and closes it. These loops poll in 50 ms slices, so they notice stopping_ without needing a
// wake-up. stopping_ is never cleared, so an object serves one start() only. sendAll and
// receiveExactly are the client's half.
class TcpEcho {
 public:
  ~TcpEcho() { stop(); }

  bool start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      return false;
    port_ = ntohs(at.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
  }

  void stop() {
    stopping_ = true;
    // The acceptor is joined first: after that no worker can be added and nothing polls listener_,
    // so the swap below catches every worker and the descriptor can be closed. A second call finds
    // nothing left to do.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> guard(lock_);
      workers.swap(workers_);
    }
    for (std::thread& w : workers) w.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard<std::mutex> guard(lock_);
      workers_.emplace_back([this, fd] { echo(fd); });
    }
  }

  void echo(int fd) {
    char buffer[16384];
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      for (ssize_t done = 0; done < n;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        const ssize_t k = ::send(fd, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        if (k <= 0) break;
        done += k;
      }
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  // Counts accepted connections and never goes down when one ends.
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> workers_;
};

inline bool sendAll(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t k = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (k <= 0) return false;
    done += static_cast<size_t>(k);
  }
  return true;
}

// Up to `size` bytes read within ms (fewer when the peer closes or time is up).
inline std::string receiveExactly(int fd, size_t size, int ms) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buffer[16384];
  while (got.size() < size && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    // The cap leaves bytes beyond `size` in the socket for the next call: for 20000 bytes, a full
    // first read of 16384 is followed by a request for 3616.
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - got.size()), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace pellixtest
