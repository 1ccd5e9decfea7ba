// Process-wide pool of worker threads for short tasks (Linux build).
//
// A task is a function and a data pointer; `nmb::thread::run` queues it and a
// free worker runs it, in the order of submission. The pool starts itself on
// the first `run`, sizes itself from six settings (the environment variables
// NMB_THREAD_INIT_THREADS, NMB_THREAD_MIN_THREADS, NMB_THREAD_MAX_THREADS,
// NMB_THREAD_MAX_LOAD_FACTOR, NMB_THREAD_GROWTH_FACTOR and
// NMB_THREAD_MAX_IDLE_TIME replace the defaults), grows by a percentage of
// its size when most workers are busy and lets workers above the minimum
// leave after an idle time.
#pragma once

#include <cstdint>

namespace nmb {
namespace thread {

struct work {
    void (*fn)(void*);
    void* data;
};

// Queues the task (and starts the pool on first use). False when the pool
// cannot start (nothing queued) or a counter error happened after queuing.
bool run(void (*fn)(void*), void* data);

// Starts the pool once; true at once when it already runs.
bool createThreadPool();

void setInitThreads(int16_t n);
void setMinThreads(int16_t n);
void setMaxThreads(int16_t n);
void setMaxLoadFactor(int16_t n);
void setGrowthFactor(int16_t n);
void setMaxThreadpoolIdleTime(unsigned int seconds);

// Blocks the caller until another thread calls release with the handle that
// block stored through its argument.
void block(void** handle);
void release(void* handle);

// How many workers a growth step adds: 0 when the pool must not grow. A pool
// without workers counts as fully busy.
int growthStep(unsigned threads, int freeThreads, int maxThreads, int maxLoadFactor, int growthFactor);

// A look at the pool for tests and reports.
struct Stats {
    unsigned threads;   // workers alive
    int freeThreads;    // workers neither running nor promised a task
    unsigned queued;    // tasks waiting for a worker
    int16_t initThreads, minThreads, maxThreads, maxLoadFactor, growthFactor;
    unsigned maxIdleTime;
};
Stats stats();

}  // namespace thread
}  // namespace nmb
