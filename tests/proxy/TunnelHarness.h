// The tests' tunnel: the client end of tools/tunnelbench against the
// simulated device program, over PTCP unless a kind is given.
#pragma once

#include "ProxyTestSupport.h"
#include "TunnelEnd.h"
#include "eventually.h"

namespace ProxyTest {

using namespace Vornex::Tou;

class TunnelHarness : public tunnelbench::TunnelEnd {
public:
    explicit TunnelHarness(const std::vector<std::string>& deviceOptions = {}, const std::string& kind = "ptcp")
        : TunnelEnd(SIMDEVICE_BINARY, kind, deviceOptions)
    {
    }
};

}  // namespace ProxyTest
