// Moves the calling thread (and everything it starts later) into a network
// namespace of its own: lo up and a veth pair with 10.201.0.1/24 and the
// default route, so links may broadcast and offer interface addresses
// without touching the host's network. The namespace ends with the process.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include "lab/NetLab.h"

namespace pellixtest {

inline ::testing::AssertionResult enterOwnNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return ::testing::AssertionFailure() << "unshare failed";
  if (!stuntest::runCommand(
          "ip link set lo up && ip link add pdl0 type veth peer name pdl1 && "
          "ip addr add 10.201.0.1/24 dev pdl0 && ip link set pdl0 up && ip link set pdl1 up && "
          "ip route add default dev pdl0"))
    return ::testing::AssertionFailure() << "the namespace's links could not be set up";
  return ::testing::AssertionSuccess();
}

}  // namespace pellixtest
