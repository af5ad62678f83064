// The STUN step of icepunch: the mapped address of the punch socket, learnt
// through the STUN client component from the given server.
#pragma once

#include "IcePunchOptions.h"

namespace icepunch {

// Plain (uninverted) STUN: a public STUN server speaks nothing else.
// Waits at most timeoutMs (the STUN client takes 1..10000).
bool learnMappedAddress(int fd, const Endpoint& server, int timeoutMs, Endpoint& mapped);

}  // namespace icepunch
