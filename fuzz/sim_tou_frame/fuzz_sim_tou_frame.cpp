// The simulated device's reader of tunnel messages: a message is taken only
// whole and at its exact size, and a session request is read within it.
#include <cstdlib>

#include "FuzzSupport.h"
#include "SimTunnelFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sim::SimTouFrame frame;
    if (!sim::simTouParse(data, size, frame)) return 0;
    if (frame.body.size() + 12 != size) abort();
    sim::SimSyn syn;
    if (sim::simTouReadSyn(frame, syn) && syn.handshake && frame.body.size() < 16) abort();
    return 0;
}
