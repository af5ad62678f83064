// A program that loads a library with PellixDll's load-time table, watches
// the table through the observer seam, drives the library a little, unloads
// it, and does it all twice. It prints what it saw, one fact per line, for
// the test that runs it; it exits 0 only when it could do all of it (and,
// under the sanitizers, when nothing leaked).
//
//   pellix_load_child <library> [probe]
//
// "probe": the library carries the load probe's test exports; otherwise the
// library's own flat export nolt_strerror is called once per round.

#include "../../pellix/P2PDll/LoadTableObserver.h"
#include "peer/StunResponder.h"

#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

int threadCount() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
}

template <class F>
F symbol(void* library, const char* name) {
    void* found = dlsym(library, name);
    if (found == nullptr) std::printf("missing %s\n", name);
    return reinterpret_cast<F>(found);
}

bool driveProbe(void* library) {
    auto touLogLine = symbol<int (*)(char*, int)>(library, "probe_touLogLine");
    auto libraryVersion = symbol<void (*)(char*, int, int*)>(library, "probe_libraryVersion");
    auto timerFires = symbol<int (*)()>(library, "probe_timerFires");
    auto natDriverTicks = symbol<int (*)()>(library, "probe_natDriverTicks");
    auto stunBinding = symbol<int (*)(const char*, int, char*, int)>(library, "probe_stunBinding");
    auto channels = symbol<int (*)(int)>(library, "probe_channels");
    auto tcpChannel = symbol<int (*)()>(library, "probe_tcpChannel");
    auto udpClientThread = symbol<int (*)()>(library, "probe_udpClientThread");
    auto deviceInfoLookup = symbol<int (*)()>(library, "probe_deviceInfoLookup");
    auto proxyPoolRuns = symbol<int (*)()>(library, "probe_proxyPoolRuns");
    auto portBlocks = symbol<void (*)(int*, int*)>(library, "probe_portBlocks");
    auto census = symbol<void (*)(long*, long*)>(library, "probe_census");
    auto heldClientFree = symbol<int (*)()>(library, "probe_heldClientFree");
    if (!touLogLine || !libraryVersion || !timerFires || !natDriverTicks || !stunBinding || !channels || !tcpChannel ||
        !udpClientThread || !deviceInfoLookup || !proxyPoolRuns || !portBlocks || !census || !heldClientFree)
        return false;

    char text[512];
    touLogLine(text, sizeof text);
    std::printf("touLog %s", text);
    int numbers[7];
    libraryVersion(text, sizeof text, numbers);
    std::printf("version %s %d.%d.%d %d %04d-%02d-%02d\n", text, numbers[0], numbers[1], numbers[2], numbers[3],
                numbers[4], numbers[5], numbers[6]);
    std::printf("timer %d\n", timerFires());
    std::printf("natdriver %d\n", natDriverTicks());
    {
        stuntest::StunResponder responder(stuntest::answerEach());
        const int port = stunBinding("127.0.0.1", responder.port(), text, sizeof text);
        std::printf("stun %s %s\n", port > 0 ? "mapped" : "failed", port > 0 ? text : "");
    }
    std::printf("ptcp %d\n", channels(0));
    std::printf("nolt %d\n", channels(1));
    std::printf("tcp %d\n", tcpChannel());
    std::printf("udpclient %d\n", udpClientThread());
    std::printf("deviceinfo %d\n", deviceInfoLookup());
    std::printf("proxypool %d\n", proxyPoolRuns());
    int first = 0, second = 0;
    portBlocks(&first, &second);
    std::printf("portblocks %d %d\n", first, second);
    long alive = 0, gone = 0;
    census(&alive, &gone);
    std::printf("census %ld %ld\n", alive, gone);
    // Last: the unload follows while the free thread is still in the library.
    std::printf("heldfree %d\n", heldClientFree());
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void pellixLoadTableObserver(int event, int order,
                                                                                const char* object) {
    if (event == pellixLoadEntryBuilt) {
        std::printf("built %d %s\n", order, object);
    } else {
        std::printf("released %d threads %d\n", order, threadCount());
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <library> [probe]\n", argv[0]);
        return 2;
    }
    const bool probe = argc > 2 && std::strcmp(argv[2], "probe") == 0;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A sanitizer may keep a thread of its own, started with the first thread
    // of the process: start one first, so that the threads left at release
    // can be compared with those the program had before loading.
    std::thread([] {}).join();
    std::printf("baseline threads %d\n", threadCount());
    for (int round = 1; round <= 2; ++round) {
        std::printf("round %d\n", round);
        void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            std::printf("dlopen failed: %s\n", dlerror());
            return 3;
        }
        std::printf("loaded\n");
        if (probe && !driveProbe(library)) return 4;
        if (!probe) {
            // The first export call, after every entry was built.
            auto strerror = symbol<const char* (*)(int)>(library, "nolt_strerror");
            if (strerror == nullptr) return 4;
            std::printf("export nolt_strerror %s\n", strerror(0) != nullptr ? "answered" : "null");
        }
        std::printf("unloading threads %d\n", threadCount());
        if (dlclose(library) != 0) {
            std::printf("dlclose failed: %s\n", dlerror());
            return 5;
        }
        // Still mapped after dlclose means something pinned it (unique symbols).
        void* still = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
        std::printf("unloaded %s\n", still == nullptr ? "yes" : "no");
        if (still != nullptr) dlclose(still);
    }
    std::printf("done\n");
    return 0;
}
