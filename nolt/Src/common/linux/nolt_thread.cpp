/*
 * Starts, joins and names pthreads, and sleeps. nolt_thread_create hands function and argument to
 * the new thread in a heap block, which threadMain copies and frees before it calls the function.
 * A successful start must be joined through the handle written to out.
 */
#include "common/linux/nolt_thread.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <time.h>

#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_error.h"
#include "common/linux/nolt_log.h"
#include "platform/thread.h"

namespace {

struct StartBlock {
    nolt_thread_func function;
    void *arg;
};

void *threadMain(void *p) {
    // Copied first so the block can be freed here, however long the function runs.
    StartBlock block = *static_cast<StartBlock *>(p);
    nolt_free(p);
    vxplat::markLibraryThread();
    block.function(block.arg);
    return nullptr;
}

}  // namespace

uint32_t nolt_version(void) { return 0x20100; }

int nolt_thread_create(nolt_thread_t *out, nolt_thread_func function, void *arg, const char *name) {
    auto *block = static_cast<StartBlock *>(nolt_malloc(sizeof(StartBlock)));
    if (block == nullptr) {
        NOLT_LOG(NOLT_LOG_FATAL, "nolt_thread_create error %d:%s\n", nolt_wsa_from_errno(ENOMEM), "");
        return -1;
    }
    block->function = function;
    block->arg = arg;
    int rc = pthread_create(out, nullptr, threadMain, block);
    if (rc != 0) {
        // No thread started, so the block still belongs to this call.
        nolt_free(block);
        // pthread_create returns its error code, so rc is logged and not errno.
        NOLT_LOG(NOLT_LOG_FATAL, "nolt_thread_create error %d:%s\n", nolt_wsa_from_errno(rc), "");
        return -1;
    }
    if (name != nullptr) {
        char osName[16];
        strncpy(osName, name, sizeof(osName) - 1);
        osName[sizeof(osName) - 1] = '\0';
        pthread_setname_np(*out, osName);
    }
    return 0;
}

int nolt_thread_join(nolt_thread_t thread) { return pthread_join(thread, nullptr) == 0 ? 1 : 0; }

uint64_t nolt_thread_self(void) { return static_cast<uint64_t>(pthread_self()); }

int nolt_usleep(int64_t us) {
    if (us <= 0) {
        sched_yield();
        return 0;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    // nanosleep writes the unslept time back into ts, so an interrupted sleep continues with the
    // rest and does not start over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
}
