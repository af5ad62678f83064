#include "platform/debug_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace vxplat {

namespace {

bool stderrShowsStdout() {
    struct stat out, err;
    if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return false;
    return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

void defaultSink(const char* text, void*) {
    static const bool duplicate = stderrShowsStdout();
    if (!duplicate) std::fputs(text, stderr);
}

struct SinkSlot {
    std::mutex lock;
    DebugOutputSink sink = defaultSink;
    void* user = nullptr;
};

// Constant-initialised and never destroyed: usable by every thread that logs
// during load, exit or unload, and nothing on the heap.
SinkSlot g_sinkSlot;

SinkSlot& sinkSlot() { return g_sinkSlot; }

}  // namespace

void outputDebugString(const char* text) {
    if (text == nullptr) return;
    SinkSlot& slot = sinkSlot();
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.sink(text, slot.user);
}

void setDebugOutputSink(DebugOutputSink sink, void* user) {
    SinkSlot& slot = sinkSlot();
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.sink = sink != nullptr ? sink : defaultSink;
    slot.user = sink != nullptr ? user : nullptr;
}

}  // namespace vxplat
