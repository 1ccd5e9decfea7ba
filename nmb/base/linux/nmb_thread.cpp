// Process-wide worker pool for short tasks.
#define NMB_LOG_TAG "LTH"
#include "nmb/base/nmb_thread.h"

#include "nmb/base/log.h"

#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <exception>
#include <new>
#include <string>

namespace nmb {
namespace thread {
namespace {

// Settings: defaults, replaced by the environment when the pool starts.
int16_t nInitThreads = 2;
int16_t nMinThreads = 5;
int16_t nMaxThreads = 64;
int16_t maxLoadFactor = 80;
int16_t growthFactor = 20;
unsigned int maxThreadpoolIdleTime = 120;

bool threadpoolIsRunning = false;
pthread_mutex_t startMutex = PTHREAD_MUTEX_INITIALIZER;

// The queue and its hand-over. tpMutex guards workQueue; every queued task
// posts tpSemaf once and every taken task consumes one token.
std::deque<work>* workQueue = nullptr;
pthread_mutex_t tpMutex = PTHREAD_MUTEX_INITIALIZER;
sem_t tpSemaf;

// cMutex guards the counters. The free count is derived from exact counts,
// so that it never drifts above the number of idle workers after a burst:
// free = workers - tasks running - tasks queued.
pthread_mutex_t cMutex = PTHREAD_MUTEX_INITIALIZER;
uint16_t nThreads = 0;
unsigned nRunning = 0;
unsigned nQueued = 0;

int freeCount() { return static_cast<int>(nThreads) - static_cast<int>(nRunning) - static_cast<int>(nQueued); }

void lockCounters() {
    int rc = pthread_mutex_lock(&cMutex);
    if (rc != 0) {
        NMB_LOG(LOG_E) << "error locking mutex to lock counter: " << rc;
    }
}

bool unlockCounters() {
    int rc = pthread_mutex_unlock(&cMutex);
    if (rc != 0) {
        NMB_LOG(LOG_E) << "error unlocking mutex to release counter: " << rc;
        return false;
    }
    return true;
}

// One setting from the environment: a decimal number within [lo, hi]. A
// text that is not a number, or a value out of range, keeps the default
// and is reported.
template <typename T>
void readSetting(const char* name, T& setting, long lo, long hi) {
    const char* text = std::getenv(name);
    if (text == nullptr) return;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    bool number = end != text && errno == 0;
    while (number && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
    if (!number || *end != '\0' || v < lo || v > hi) {
        NMB_LOG(LOG_W) << "valor invalido em " << name << "=\"" << text << "\" (aceito de " << lo << " a " << hi
                       << "), mantido " << static_cast<long>(setting);
        return;
    }
    setting = static_cast<T>(v);
}

void* workFunc(void*);

// Starts one worker; the counters are raised by the caller under cMutex.
bool startWorker() {
    ++nThreads;
    pthread_t t;
    int rc = pthread_create(&t, nullptr, workFunc, nullptr);
    if (rc != 0) {
        --nThreads;
        NMB_LOG(LOG_E) << "error creating thread: " << rc;
        return false;
    }
    rc = pthread_detach(t);
    if (rc != 0) {
        NMB_LOG(LOG_E) << "error detaching thread: " << rc;
        return false;
    }
    return true;
}

// Runs one task. An exception that left the task (memory running out in a
// notification's delivery) would end the host process: it ends the task.
void runTask(const work& w) {
    try {
        w.fn(w.data);
    } catch (const std::exception& e) {
        try {
            NMB_LOG(LOG_E) << "tarefa terminou com excecao: " << e.what();
        } catch (...) {
        }
    }
}

// Takes the first queued task, if any.
bool takeTask(work& w) {
    bool got = false;
    pthread_mutex_lock(&tpMutex);
    if (workQueue != nullptr && !workQueue->empty()) {
        w = workQueue->front();
        workQueue->pop_front();
        got = true;
    }
    pthread_mutex_unlock(&tpMutex);
    return got;
}

void* workFunc(void*) {
    lockCounters();
    for (;;) {
        bool token = false;
        if (nThreads > static_cast<uint16_t>(nMinThreads)) {
            struct timespec deadline;
            if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
                NMB_LOG(LOG_E) << "erro " << errno << " em clock_gettime";
                unlockCounters();
                while (sem_wait(&tpSemaf) != 0) {
                }
                token = true;
            } else {
                deadline.tv_sec += static_cast<time_t>(maxThreadpoolIdleTime);
                unlockCounters();
                if (sem_timedwait(&tpSemaf, &deadline) == 0) {
                    token = true;
                } else {
                    int err = errno;
                    lockCounters();
                    if (err == EINTR) {
                        NMB_LOG(LOG_W) << "EINTR t=" << nThreads << " f=" << freeCount();
                        continue;
                    }
                    if (err == ETIMEDOUT) {
                        // A task queued meanwhile keeps the worker: its token is
                        // still in the semaphore.
                        if (nThreads > static_cast<uint16_t>(nMinThreads) && nQueued == 0) {
                            --nThreads;
                            NMB_LOG(LOG_D) << "matou thread t=" << nThreads << " f=" << freeCount();
                            unlockCounters();
                            return nullptr;
                        }
                        continue;
                    }
                    NMB_LOG(LOG_E) << "erro " << err << " em sem_timedwait";
                    unlockCounters();
                    ::sleep(1);
                    lockCounters();
                    continue;
                }
            }
        } else {
            unlockCounters();
            while (sem_wait(&tpSemaf) != 0) {
            }
            token = true;
        }
        (void)token;
        work w{nullptr, nullptr};
        bool got = takeTask(w);
        lockCounters();
        if (got) {
            --nQueued;
            ++nRunning;
            unlockCounters();
            if (w.fn != nullptr) runTask(w);
            lockCounters();
            --nRunning;
        }
    }
}

}  // namespace

int growthStep(unsigned threads, int freeThreads, int maxThreads, int maxLoad, int growth) {
    if (maxThreads != 0 && threads >= static_cast<uint16_t>(maxThreads)) return 0;
    int busy = 100;  // a pool without workers is fully busy
    if (threads > 0) {
        int f = freeThreads < 0 ? 0 : freeThreads;
        busy = static_cast<int>((static_cast<long>(threads) - f) * 100 / static_cast<long>(threads));
    }
    if (busy < maxLoad) return 0;
    long step = static_cast<long>(threads) * growth / 100;
    if (step < 0) return 0;
    if (step == 0) step = 1;
    return static_cast<int>(step);
}

bool createThreadPool() {
    pthread_mutex_lock(&startMutex);
    if (threadpoolIsRunning) {
        pthread_mutex_unlock(&startMutex);
        return true;
    }
    readSetting("NMB_THREAD_INIT_THREADS", nInitThreads, 1, 1024);
    readSetting("NMB_THREAD_MIN_THREADS", nMinThreads, 0, 1024);
    readSetting("NMB_THREAD_MAX_THREADS", nMaxThreads, 0, SHRT_MAX);
    readSetting("NMB_THREAD_MAX_LOAD_FACTOR", maxLoadFactor, 1, 100);
    readSetting("NMB_THREAD_GROWTH_FACTOR", growthFactor, 1, 1000);
    readSetting("NMB_THREAD_MAX_IDLE_TIME", maxThreadpoolIdleTime, 1, 86400);
    // Values set through the setters are not checked; keep them usable.
    if (nInitThreads < 1) nInitThreads = 1;
    NMB_LOG(LOG_D) << "nInitThreads=" << nInitThreads;
    NMB_LOG(LOG_D) << "nMinThreads=" << nMinThreads;
    NMB_LOG(LOG_D) << "nMaxThreads=" << nMaxThreads;
    NMB_LOG(LOG_D) << "maxLoadFactor=" << maxLoadFactor;
    NMB_LOG(LOG_D) << "growthFactor=" << growthFactor;
    NMB_LOG(LOG_D) << "maxThreadpoolIdleTime=" << maxThreadpoolIdleTime;

    if (workQueue == nullptr) {
        int rc = sem_init(&tpSemaf, 0, 0);
        if (rc != 0) {
            NMB_LOG(LOG_E) << "error creating semaphore tpSemaf: " << errno;
            pthread_mutex_unlock(&startMutex);
            return false;
        }
        workQueue = new (std::nothrow) std::deque<work>();
        if (workQueue == nullptr) {
            sem_destroy(&tpSemaf);
            pthread_mutex_unlock(&startMutex);
            return false;
        }
    }
    pthread_mutex_lock(&tpMutex);
    lockCounters();
    bool ok = true;
    for (int i = 0; i < nInitThreads && ok; ++i) ok = startWorker();
    unlockCounters();
    pthread_mutex_unlock(&tpMutex);
    if (ok) threadpoolIsRunning = true;
    pthread_mutex_unlock(&startMutex);
    return ok;
}

bool run(void (*fn)(void*), void* data) {
    if (!createThreadPool()) return false;
    // Memory running out while queueing fails this task only: the queue's
    // lock is given back and nothing is counted.
    pthread_mutex_lock(&tpMutex);
    try {
        workQueue->push_back(work{fn, data});
    } catch (...) {
        pthread_mutex_unlock(&tpMutex);
        try {
            NMB_LOG(LOG_E) << "sem memoria para enfileirar tarefa";
        } catch (...) {
        }
        return false;
    }
    pthread_mutex_unlock(&tpMutex);
    lockCounters();
    ++nQueued;
    unlockCounters();
    sem_post(&tpSemaf);

    int rc = pthread_mutex_lock(&cMutex);
    if (rc != 0) {
        NMB_LOG(LOG_E) << "error locking mutex to lock counter: " << rc;
        return false;
    }
    bool ok = true;
    int step = growthStep(nThreads, freeCount(), nMaxThreads, maxLoadFactor, growthFactor);
    for (int i = 0; i < step && ok; ++i) ok = startWorker();
    if (!unlockCounters()) ok = false;
    return ok;
}

void setInitThreads(int16_t n) { nInitThreads = n; }
void setMinThreads(int16_t n) { nMinThreads = n; }
void setMaxThreads(int16_t n) { nMaxThreads = n; }
void setMaxLoadFactor(int16_t n) { maxLoadFactor = n; }
void setGrowthFactor(int16_t n) { growthFactor = n; }
void setMaxThreadpoolIdleTime(unsigned int seconds) { maxThreadpoolIdleTime = seconds; }

void block(void** handle) {
    sem_t s;
    sem_init(&s, 0, 0);
    if (handle != nullptr) __atomic_store_n(handle, static_cast<void*>(&s), __ATOMIC_RELEASE);
    while (sem_wait(&s) != 0) {
    }
    sem_destroy(&s);
}

void release(void* handle) {
    if (handle != nullptr) sem_post(static_cast<sem_t*>(handle));
}

Stats stats() {
    Stats s{};
    lockCounters();
    s.threads = nThreads;
    s.freeThreads = freeCount();
    s.queued = nQueued;
    unlockCounters();
    s.initThreads = nInitThreads;
    s.minThreads = nMinThreads;
    s.maxThreads = nMaxThreads;
    s.maxLoadFactor = maxLoadFactor;
    s.growthFactor = growthFactor;
    s.maxIdleTime = maxThreadpoolIdleTime;
    return s;
}

}  // namespace thread
}  // namespace nmb
