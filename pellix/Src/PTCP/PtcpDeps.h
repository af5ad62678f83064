// Infrastructure types the PTCP engine uses: the packet buffer, the lock,
// the log front-end and the gather element of the socket layer.
#pragma once

#include "Infra3/Mutex.h"
#include "Infra3/TouLog.h"
#include "Memory/Packet.h"
#include "Net/IoVec.h"
