// The STUN step of icepunch: the mapped address of the punch socket, learnt
// through the STUN client component from the given server.
#pragma once

#include "IcePunchOptions.h"

namespace icepunch {

// Plain (uninverted) STUN: a public STUN server speaks nothing else.
bool learnMappedAddress(int fd, const Endpoint& server, Endpoint& mapped);

}  // namespace icepunch
