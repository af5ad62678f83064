// Port events of the proxy client: a record that delivers itself to the
// owner's callback when it goes out of scope, so every return path of a port
// operation reports what happened to the port.
#pragma once

#include <cstdint>
#include <string>

#include "Utils/Delegate.h"

namespace Vornex {
namespace Tou {

enum ProxyEventType : uint32_t {
  proxyEventPortFail = 0,        // "bind socket fail", "listen socket fail"
  proxyEventAddPortSuccess = 1,  // "add port success"
  proxyEventChannelRelease = 6,  // "proxy channel release"
  proxyEventNone = 7             // initial value, never delivered
};

// (local port, ProxyEventType, text)
typedef Utils::TDelegate<void(uint16_t, uint32_t, const char*)> ProxyEventCallback;

class ProxyEvent {
 public:
  explicit ProxyEvent(const ProxyEventCallback* callback) : callback_(callback) {}
  ProxyEvent(const ProxyEvent&) = default;
  ProxyEvent& operator=(const ProxyEvent&) = default;
  ~ProxyEvent() { notify(); }

  void set(uint16_t localPort, ProxyEventType type, const char* text) {
    localPort_ = localPort;
    type_ = type;
    text_ = text;
  }

 private:
  // Unless the type is still proxyEventNone; an empty delegate is skipped.
  void notify() const {
    if (type_ == proxyEventNone || callback_ == nullptr || callback_->empty()) return;
    (*callback_)(localPort_, type_, text_.c_str());
  }

  const ProxyEventCallback* callback_;
  uint16_t localPort_ = 0xFFFF;
  uint32_t type_ = proxyEventNone;
  std::string text_;
};

}  // namespace Tou
}  // namespace Vornex
