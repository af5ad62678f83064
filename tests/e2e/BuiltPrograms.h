// The platform programs of this build, for a test target that has the
// SIM*_PATH definitions (VX_E2E_PROGRAMS in CMakeLists.txt).
#pragma once

#include "E2eLab.h"

namespace e2e {

inline Programs builtPrograms()
{
    return {SIMSERVER_PATH, SIMSTUN_PATH, SIMRELAY_PATH, SIMTCPAGENT_PATH, SIMDEVICE_PATH};
}

}  // namespace e2e
