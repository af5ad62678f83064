// Built only into the lab's own builds of the client programs: when
// VX_LAB_LINK_CLOCK names a clock file of the lab (SharedLinkClock), every
// link time of the process is read from it. Installed before main, so no
// reading comes from another clock first. A file that cannot be opened ends
// the program: a lab that asked for its clock must not run on another.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Net/LinkClock.h"
#include "SharedLinkClock.h"

namespace {

labclock::SharedLinkClock* g_clock = nullptr;

uint64_t readLabClock() { return g_clock->nowMs(); }

struct InstalledFromEnvironment {
    InstalledFromEnvironment()
    {
        const char* path = std::getenv("VX_LAB_LINK_CLOCK");
        if (path == nullptr || *path == '\0') return;
        std::string error;
        // Kept for the whole process: threads still read it while exit runs.
        g_clock = labclock::SharedLinkClock::open(path, error).release();
        if (g_clock == nullptr) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(2);
        }
        Vornex::Tou::setLinkClock(&readLabClock);
    }
};

const InstalledFromEnvironment g_installed;

}  // namespace
