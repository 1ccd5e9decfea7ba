// Thread-pool I/O and timer calls under the names of the Windows thread-pool
// interface. On Linux they are emulated: an I/O pool is a completion engine
// over epoll with its own self-sizing workers (nmb/engine/linux/lnx_engine.h), and
// a timer is a thread of its own that sleeps and calls back.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "nmb/base/cs_lock.h"
#include "nmb/core/nmb_types.h"

struct ThreadPoolInt;
struct ThreadTimerParam;

// Callback environment: three machine words, zero after initialisation.
struct ST_TP_CALLBACK_ENVIRON {
    uintptr_t m_words[3];
};

// Completion callback of an I/O pool. Part of the pool's key; the Linux
// engine never calls it (completions go to the framework itself).
typedef void (*NmbIoCallback)(void* instance, void* context, void* overlapped, unsigned long result,
                              unsigned long* bytes, struct ThreadPool* io);

// The binding of one socket to its pool (the I/O object).
struct ThreadPool {
    ThreadPool(ThreadPoolInt* pool, int fd, bool sharedFd) : m_pool(pool), m_fd(fd), m_sharedFd(sharedFd) {}
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    ThreadPoolInt* m_pool;
    int m_fd;  // the socket; -1 after CancelThreadpoolIo
    // m_fd belongs to another handle (an accepting handle shares its
    // listener's socket until a connection is accepted): this record never
    // takes it out of the engine nor closes it.
    bool m_sharedFd;
    // The socket is in the pool's receive set (registered once, kept: the
    // readiness engine), under its handle's key.
    bool m_inRecvSet = false;
};

// --- I/O calls ----------------------------------------------------------
// A new record for the socket on the pool of (callback, context), made with
// 8 workers (between 8 and 10) when it does not exist yet; null when the
// pool cannot be made.
ThreadPool* CreateThreadpoolIo(int socket, NmbIoCallback callback, void* context,
                               ST_TP_CALLBACK_ENVIRON* env);
// The pool of (callback, context), found or made; null on failure.
ThreadPoolInt* CreateThreadpoolInt(int defThreads, int minThreads, int maxThreads, bool startEngine,
                                   NmbIoCallback callback, void* context, ST_TP_CALLBACK_ENVIRON* env);
// Runs the pool's self-sizing step (operations arm themselves).
void StartThreadpoolIo(ThreadPool* io);
// Takes the socket out of the pool's engine; the record's socket becomes -1.
void CancelThreadpoolIo(ThreadPool* io);
// Drops the record's reference to its pool and frees the record.
void CloseThreadpoolIo(ThreadPool* io);

// --- environment --------------------------------------------------------
ST_TP_CALLBACK_ENVIRON* InitializeThreadpoolEnvironment(ST_TP_CALLBACK_ENVIRON* env);
void DestroyThreadpoolEnvironment(ST_TP_CALLBACK_ENVIRON* env);

// Holder of the process's callback environment.
class ThreadPoolEnv_t {
public:
    ThreadPoolEnv_t();
    ~ThreadPoolEnv_t();
    ThreadPoolEnv_t(const ThreadPoolEnv_t&) = delete;
    ThreadPoolEnv_t& operator=(const ThreadPoolEnv_t&) = delete;
    ST_TP_CALLBACK_ENVIRON* m_env;
};
ThreadPoolEnv_t& glbThreadPoolEnv();

// Runs nothing on Linux and returns false.
bool OS_TrySubmitThreadpoolCallback(bool (*fn)(void*), void* data);

// --- timers -------------------------------------------------------------
// A due time: 100-ns units, negative relative to now, positive absolute
// since 1601-01-01 UTC, zero at once.
struct _FILETIME {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
};

typedef void (*NmbTimerCallback)(void* instance, void* context, ThreadTimerParam* timer);

// One emulated timer, served by a thread of its own while armed.
struct ThreadTimerParam {
    int m_id;
    pthread_t m_thread;
    bool m_threadValid;                 // m_thread names a thread (-1 in the other builds)
    std::atomic<bool> m_run;            // the thread keeps firing
    std::atomic<bool> m_sleeping;       // the thread waits for its next fire
    bool m_freeOnExit;                  // the thread frees the record (under the timer lock)
    bool m_ended;                       // the thread has ended (under the timer lock)
    int m_createError;
    std::atomic<unsigned> m_fires;      // callbacks started
    std::atomic<unsigned> m_fireLimit;  // 0 unlimited, 1 one shot
    std::atomic<uint64_t> m_inCallback; // callbacks running now
    struct timespec m_period;
    struct timespec m_due;
    NmbTimerCallback m_callback;
    void* m_context;
    ST_TP_CALLBACK_ENVIRON* m_env;
};

ThreadTimerParam* CreateThreadpoolTimer(NmbTimerCallback callback, void* context,
                                        ST_TP_CALLBACK_ENVIRON* env);
void SetThreadpoolTimer(ThreadTimerParam* timer, _FILETIME* due, unsigned long periodMs,
                        unsigned long window);
void WaitForThreadpoolTimerCallbacks(ThreadTimerParam* timer, bool cancelPending);
void CloseThreadpoolTimer(ThreadTimerParam* timer);
ThreadTimerParam* nmbCreateThreadTimer(NmbTimerCallback callback, void* context, unsigned fireLimit,
                                       long dueSeconds, long dueNanoseconds, long periodSeconds,
                                       long periodNanoseconds);
void nmbInitThreadpoolTimerParam(ThreadTimerParam* timer);
void* nmbThreadTimerFunc(void* timer);

// A periodic timer: the first call after `seconds`, then every `seconds`.
class TimerThreadPool_t {
public:
    TimerThreadPool_t(bool (*callback)(void*), void* data, unsigned int seconds);
    ~TimerThreadPool_t();
    TimerThreadPool_t(const TimerThreadPool_t&) = delete;
    TimerThreadPool_t& operator=(const TimerThreadPool_t&) = delete;
    // False when already started.
    bool start();
    void stop();
    static void TimerCallback(void* instance, void* context, ThreadTimerParam* timer);

    bool (*m_callback)(void*);
    void* m_data;
    unsigned int m_seconds;
    ThreadTimerParam* m_timer;
};

// Timers that fire every `seconds` until their callback returns false (with
// 0 seconds: once, at once).
class TimerQueue_t {
public:
    bool start(bool (*callback)(void*), void* data, unsigned int seconds);
    void stopTimer(ThreadTimerParam* timer);
};
void ThreadTimerQueueCB(void* instance, void* context, ThreadTimerParam* timer);

namespace nmb {
// Test seam: the length in nanoseconds of one second of TimerThreadPool_t
// and TimerQueue_t (1000000000 by default).
void setTimerSecondLengthForTest(int64_t nanoseconds);
}  // namespace nmb
