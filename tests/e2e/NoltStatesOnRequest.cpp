// Built only into the lab's own client program (e2e_pellixmap_labclock):
// when VX_LAB_NOLT_STATES names a file, the program answers each request the
// lab makes by creating FILE.ask with how many of its nolt links are in each
// state (a line "STATE COUNT" per state, NOLT_STATUS_* values), written aside
// and renamed to FILE, then takes the request away. The lab asks only while
// the program maps, so the library is up.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/nolt_united.h"
#include "nolt/nolt.h"

namespace {

constexpr int kStates = NOLT_STATUS_HS_TIMEOUT + 1;

void answer(const std::string& path)
{
    int counts[kStates];
    nolt_united_state_counts(counts, kStates);
    const std::string aside = path + ".new";
    FILE* out = std::fopen(aside.c_str(), "w");
    if (out == nullptr) return;
    for (int state = 0; state < kStates; ++state) std::fprintf(out, "%d %d\n", state, counts[state]);
    std::fclose(out);
    std::rename(aside.c_str(), path.c_str());
}

void answerRequests(const std::string path)
{
    const std::string ask = path + ".ask";
    for (;;) {
        ::usleep(50000);
        if (::access(ask.c_str(), F_OK) != 0) continue;
        answer(path);
        ::unlink(ask.c_str());
    }
}

struct StartedFromEnvironment {
    StartedFromEnvironment()
    {
        const char* path = std::getenv("VX_LAB_NOLT_STATES");
        if (path == nullptr || *path == '\0') return;
        // Runs until the process ends.
        std::thread(answerRequests, std::string(path)).detach();
    }
};

const StartedFromEnvironment g_started;

}  // namespace
