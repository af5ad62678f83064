#pragma once
// What the end-to-end case tables share: the client program a row runs (a
// row whose program is not built skips with the reason) and the platform's
// programs of this build.
#include <gtest/gtest.h>

#include <string>

#include "E2eLab.h"

namespace e2e {

struct ClientProgram {
    const char* path;     // "" when it is not built
    const char* missing;  // why, when it is not built
    // It reads the lab's shared link clock (VX_LAB_LINK_CLOCK).
    bool readsLabClock = false;
};

const ClientProgram kPellixmap{PELLIXMAP_PATH, "pellixmap is not built"};
#ifdef LABCLOCK_PELLIXMAP_PATH
// The same program with the library's sources built in, on the lab's clock.
const ClientProgram kLabPellixmap{LABCLOCK_PELLIXMAP_PATH, "e2e_pellixmap_labclock is not built", true};
#endif
const ClientProgram kTcpRelayMap{TCPRELAY_MAP_PATH,
                                 "e2e_tcprelay_map is not built (the proxy client takes no option store)", true};

// A table of cases, each with a `client` (ClientProgram).
template <class Case>
class ClientProgramTest : public testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        const ClientProgram& client = this->GetParam().client;
        const std::string reason = E2eLab::skipReason(client.path, client.missing);
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
    }
};

}  // namespace e2e
