// The process's thread-pool environment, pool timers and the timer queue
// (Windows build; the Linux emulation is nmb/engine/linux/threadpool.h).
//
// Every thread-pool object of the Windows layer is made in the one process
// environment of glbThreadPoolEnv(). TimerThreadPool_t calls back every
// period on a pool thread, the first call one period after start. A
// TimerQueue_t timer calls back every period until its callback answers
// false (with 0 seconds: once, at once); only the first false answer
// retires the timer, and the record of a retired timer is freed when the
// queue stops (a slow callback may still be reading it on another thread).
// Destroying a queue waits for its running callbacks; never destroy one from
// its own callback.
#pragma once

#include "nmb/base/platform.h"
#include "nmb/base/windows/srw_lock.h"

#include <atomic>
#include <cstdint>
#include <vector>

class ThreadPoolEnv_t {
public:
    ThreadPoolEnv_t();
    ~ThreadPoolEnv_t();
    ThreadPoolEnv_t(const ThreadPoolEnv_t&) = delete;
    ThreadPoolEnv_t& operator=(const ThreadPoolEnv_t&) = delete;
    PTP_CALLBACK_ENVIRON m_env;

private:
    TP_CALLBACK_ENVIRON m_record;
};
ThreadPoolEnv_t& glbThreadPoolEnv();

// Runs fn(data) on a pool thread (as possibly long-running); false when the
// pool refused the work item.
bool OS_TrySubmitThreadpoolCallback(bool (*fn)(void*), void* data);

class TimerThreadPool_t {
public:
    TimerThreadPool_t(bool (*callback)(void*), void* data, unsigned int seconds);
    ~TimerThreadPool_t();
    TimerThreadPool_t(const TimerThreadPool_t&) = delete;
    TimerThreadPool_t& operator=(const TimerThreadPool_t&) = delete;
    // False when already started or when the timer cannot be made.
    bool start();
    // Disarms, waits for a running callback, closes the timer.
    void stop();

    bool (*m_callback)(void*);
    void* m_data;
    unsigned int m_seconds;
    PTP_TIMER m_timer;
};

class TimerQueue_t {
public:
    TimerQueue_t();
    ~TimerQueue_t();
    TimerQueue_t(const TimerQueue_t&) = delete;
    TimerQueue_t& operator=(const TimerQueue_t&) = delete;

    struct Record {
        bool (*callback)(void*);
        void* data;
        TimerQueue_t* queue;
        HANDLE timer;
        // Set by the system when a retired timer's last callback ended.
        HANDLE done;
        std::atomic<bool> stopping{false};
    };
    // A timer calling callback(data) every `seconds` (0: once at once);
    // false when it cannot be made (nothing is listed then).
    bool start(bool (*callback)(void*), void* data, unsigned int seconds);
    // Retires one timer without waiting for it (callable from its callback).
    void stopTimer(Record* record);
    // Deletes every timer, waiting for running callbacks, and frees the
    // records. Not from a callback of this queue.
    void stopAll();
    // Timers listed (not yet retired).
    size_t activeCount();

private:
    HANDLE m_queue;
    SRWLock_t m_lock;
    std::vector<Record*> m_active;
    std::vector<Record*> m_retired;
};
void CALLBACK ThreadTimerQueueCB(PVOID context, BOOLEAN fired);

namespace nmb {
// Test seam: the length in milliseconds of one second of TimerThreadPool_t
// and TimerQueue_t (1000 by default).
void setTimerSecondLengthForTest(int64_t nanoseconds);
int64_t timerSecondMs();
}  // namespace nmb
