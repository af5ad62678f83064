// An ICE agent that records what the link hands it and reports when the test
// says so; registered as the "ICEAgent" factory, replacing the real one.
#pragma once

#include <cstring>

#include "Component/Component.h"
#include "ICEAgent/ICEAgent.h"

namespace linktest {

using Vornex::DAZEzaruz::ConnInfo;
using Vornex::DAZEzaruz::ConnInfoHandler;
using Vornex::DAZEzaruz::ICEConfig;
using Vornex::DAZEzaruz::IICEAgent;

// What the last agent saw, and how the next one behaves.
struct FakeIceRecord {
  ICEConfig config;
  bool configured = false;
  bool inverted = false;
  bool started = false;
  bool startResult = true;
  bool tooManyFds = false;
  ConnInfoHandler handler;
  int live = 0;
  void clear() { *this = FakeIceRecord(); }
};

inline FakeIceRecord& fakeIce() {
  static FakeIceRecord record;
  return record;
}

class FakeIceAgent : public IICEAgent {
 public:
  FakeIceAgent() { ++fakeIce().live; }
  ~FakeIceAgent() override { --fakeIce().live; }
  void destroy() override { delete this; }
  bool getVersion(Vornex::Infra::VersionInfo&) override { return true; }
  bool setConfig(const ICEConfig& config) override {
    fakeIce().config = config;
    fakeIce().configured = true;
    return true;
  }
  bool setConnInfoHandler(const ConnInfoHandler& handler, void*) override {
    fakeIce().handler = handler;
    return true;
  }
  bool startConnectCheck() override {
    fakeIce().started = true;
    return fakeIce().startResult;
  }
  bool enableByteInversion() override {
    fakeIce().inverted = true;
    return true;
  }
  bool isTooManyFds() override { return fakeIce().tooManyFds; }
};

class FakeIceFactory : public IICEAgent::IFactory {
 public:
  const char* clsid() override { return "Local"; }
  Vornex::Component::IUnknown* create() override { return new FakeIceAgent; }
};

// Registers the fake over the real factory (a later registration replaces).
inline FakeIceFactory* installFakeIceFactory() {
  static FakeIceFactory factory;
  Vornex::DAZEzaruz::ensureICEAgentFactory();
  Vornex::Component::registerFactory(&factory, "ICEAgent");
  return &factory;
}

}  // namespace linktest
