// Threads and sleeping.
#pragma once
#include <pthread.h>
#include <stdint.h>

typedef pthread_t nolt_thread_t;
typedef void (*nolt_thread_func)(void *arg);

// The library's version constant, recorded by every new connection.
uint32_t nolt_version(void);

// Starts function(arg) on a new thread; the name is only kept for the OS
// (cut to 15 characters). 0, or -1 after the fatal line.
int nolt_thread_create(nolt_thread_t *out, nolt_thread_func function, void *arg, const char *name);
// Waits for the thread to end; non-zero when it was joined.
int nolt_thread_join(nolt_thread_t thread);
uint64_t nolt_thread_self(void);
// Sleeps that many microseconds; 0 or less only yields the processor.
int nolt_usleep(int64_t us);
