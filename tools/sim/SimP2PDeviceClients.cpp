// Several clients at once: each P2P punch, relay bind and TCP relay session
// of the device behind NAT runs on a worker thread of its own, so a client
// that vanished keeps only its own tunnel busy (until its silence ends) and
// the serving thread goes on answering the server's requests.
#include <sys/socket.h>

#include <cstring>

#include "Net/Address.h"
#include "Net/Socket.h"
#include "SimP2PDevice.h"

namespace sim {

void SimP2PDevice::startWorker(const std::function<void(Worker&)>& job) {
  std::lock_guard<std::mutex> guard(workersLock_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!(*it)->done) {
      ++it;
      continue;
    }
    (*it)->thread.join();
    it = workers_.erase(it);
  }
  workers_.emplace_back(new Worker);
  Worker& worker = *workers_.back();
  worker.thread = std::thread([&worker, job] {
    job(worker);
    worker.done = true;
  });
}

void SimP2PDevice::stopWorkers() {
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> guard(workersLock_);
    workers.swap(workers_);
  }
  // A TCP relay stream's reader ends when its stream does; the channels'
  // loops look at stopping_ on every pass.
  for (auto& worker : workers) {
    const int fd = worker->fd.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers) worker->thread.join();
}

bool SimP2PDevice::handOverSocket(Vornex::Tou::SocketPtr& handed) {
  auto& held = *static_cast<Vornex::Tou::SocketPtr*>(socket_);
  Vornex::Tou::SocketPtr fresh(new Vornex::DAZEzaruz::Socket(1));
  Vornex::DAZEzaruz::Address local(config_.bindIp.c_str(), 0);
  if (fresh->bind(local) != 0) {
    say("no socket for the next client: this punch keeps the device's own");
    return false;
  }
  handed = held;
  held = fresh;
  boundPort_ = local.getPort();
  registerOnce("/setup/device/");  // the server forwards to the new address
  say("device socket handed to the punch; serving on port " + std::to_string(boundPort_));
  return true;
}

bool SimP2PDevice::punching(const std::string& clientKey) {
  std::lock_guard<std::mutex> guard(workersLock_);
  return punching_.count(clientKey) != 0;
}

void SimP2PDevice::startPunch(const Session& session, const std::string& clientKey) {
  auto handed = std::make_shared<Vornex::Tou::SocketPtr>();
  if (!handOverSocket(*handed)) {
    // Punched on the serving thread, one client at a time, as before.
    Session own = session;
    if (punch(own, socket_)) say("session ended");
    return;
  }
  {
    std::lock_guard<std::mutex> guard(workersLock_);
    punching_.insert(clientKey);
  }
  startWorker([this, session, handed, clientKey](Worker&) {
    Session own = session;
    if (punch(own, handed.get())) say("session ended");
    std::lock_guard<std::mutex> guard(workersLock_);
    punching_.erase(clientKey);
  });
}

}  // namespace sim
