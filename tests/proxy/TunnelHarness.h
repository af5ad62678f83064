// The tests' tunnel: the client end of tools/tunnelbench against the
// simulated device program, over PTCP.
#pragma once

#include "ProxyTestSupport.h"
#include "TunnelEnd.h"
#include "eventually.h"

namespace ProxyTest {

using namespace Vornex::Tou;

class TunnelHarness : public tunnelbench::TunnelEnd {
public:
    explicit TunnelHarness(const std::vector<std::string>& deviceOptions = {})
        : TunnelEnd(SIMDEVICE_BINARY, "ptcp", deviceOptions)
    {
    }
};

}  // namespace ProxyTest
