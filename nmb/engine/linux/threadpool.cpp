// The process's callback environment, the emulated thread-pool timers (one
// thread per armed timer that sleeps and calls back) and the two small timer
// classes built on them.
#define NMB_LOG_TAG "ENG"
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nmb/engine/linux/lnx_engine.h"
#include "nmb/base/log.h"
#include "nmb/engine/linux/threadpool.h"

namespace {

// Decides who frees a timer record: the caller of CloseThreadpoolTimer or
// the timer's ending thread.
pthread_mutex_t g_timerLock = PTHREAD_MUTEX_INITIALIZER;
// Ids for records made by CreateThreadpoolTimer; records made by nmbCreateThreadTimer count on
// g_directCounter, so the same id can appear once in each sequence.
std::atomic<int> g_createCounter{0};
std::atomic<int> g_directCounter{0};
// Length in nanoseconds of one second for TimerThreadPool_t and TimerQueue_t; it is read only when
// such a timer starts, so changing it leaves running timers as they are.
std::atomic<int64_t> g_secondNs{1000000000LL};

// The FILETIME origin (1601) expressed against the Unix origin, in 100-ns units; it puts the clock
// reading into the same scale as an absolute due time.
constexpr int64_t kFiletimeUnixOffset = 116444736000000000LL;

#define TRACE(...) nmbTrace("ENG", __LINE__, __VA_ARGS__)

// Zero or negative lengths return at once; nanosleep writes the time still left back into ts, so a
// signal resumes the sleep with the rest instead of starting it over.
void sleepFor(const struct timespec& d) {
    struct timespec ts = d;
    if (ts.tv_sec < 0 || (ts.tv_sec == 0 && ts.tv_nsec <= 0)) return;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int64_t toNs(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// Negative lengths clamp to 0: with a 1 s period and a callback that ran 1.2 s, the next sleep is
// 0 and the timer fires again at once.
struct timespec fromNs(int64_t ns) {
    struct timespec t;
    if (ns < 0) ns = 0;
    t.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    t.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return t;
}

// Exactly one side frees the record: if CloseThreadpoolTimer already ran, this thread deletes it;
// otherwise it marks the record ended, so a later close deletes it or a later SetThreadpoolTimer
// may arm it again.
void endThread(ThreadTimerParam* t) {
    pthread_mutex_lock(&g_timerLock);
    if (t->m_freeOnExit) {
        pthread_mutex_unlock(&g_timerLock);
        delete t;
        return;
    }
    t->m_ended = true;
    pthread_mutex_unlock(&g_timerLock);
}

// Callers hold g_timerLock, so a thread that ends quickly blocks in endThread until the caller has
// finished setting the record up.
bool startThread(ThreadTimerParam* t) {
    pthread_t th;
    int rc = nmbCreateThread(&th, nmbThreadTimerFunc, t);
    t->m_createError = rc;
    if (rc != 0) {
        errno = rc;
        TRACE("erro %d na criacao da thread: %d", rc, t->m_id);
        return false;
    }
    return true;
}

}  // namespace

namespace nmb {
// A non-positive length restores the default of one real second.
void setTimerSecondLengthForTest(int64_t nanoseconds) { g_secondNs = nanoseconds > 0 ? nanoseconds : 1000000000LL; }
}  // namespace nmb

// Resets only the arming state; id, callback, context and environment stay as they were.
void nmbInitThreadpoolTimerParam(ThreadTimerParam* t) {
    if (t == nullptr) return;
    t->m_createError = 0;
    t->m_threadValid = false;
    t->m_inCallback = 0;
    t->m_sleeping = true;
    t->m_fires = 0;
    t->m_fireLimit = 0;
    t->m_freeOnExit = false;
    t->m_run = false;
    t->m_ended = false;
    t->m_due = timespec{0, 0};
    t->m_period = timespec{0, 0};
}

ThreadTimerParam* CreateThreadpoolTimer(NmbTimerCallback callback, void* context, ST_TP_CALLBACK_ENVIRON* env) {
    ThreadTimerParam* t = new ThreadTimerParam();
    t->m_id = ++g_createCounter;
    nmbInitThreadpoolTimerParam(t);
    t->m_callback = callback;
    t->m_context = context;
    t->m_env = env;
    return t;
}

// The first fire comes after m_due; each period is then measured from the end of the previous
// sleep, so time spent in the callback counts against it: a 1 s period with a 300 ms callback
// sleeps 700 ms.
void* nmbThreadTimerFunc(void* p) {
    ThreadTimerParam* t = static_cast<ThreadTimerParam*>(p);
    if (t == nullptr || !t->m_run.load()) {
        TRACE("Nao esta executando a Thread: %10p isRun: %d", p, t == nullptr ? -1 : 0);
        if (t) endThread(t);
        return nullptr;
    }
    t->m_inCallback = 0;
    t->m_sleeping = true;
    t->m_fires = 0;
    sleepFor(t->m_due);
    struct timespec mark;
    nmbGetTime(&mark);
    t->m_sleeping = false;
    while (t->m_run.load()) {
        ++t->m_fires;
        ++t->m_inCallback;
        if (t->m_callback) t->m_callback(nullptr, t->m_context, t);
        --t->m_inCallback;
        unsigned limit = t->m_fireLimit.load();
        // The limit is checked after the callback, so a one-shot timer (limit 1) fires exactly
        // once when it gets this far.
        if (limit != 0 && t->m_fires.load() >= limit) {
            t->m_run = false;
            break;
        }
        if (!t->m_run.load()) break;
        t->m_sleeping = true;
        struct timespec now;
        nmbGetTime(&now);
        int64_t passed = toNs(now) - toNs(mark);
        if (passed < 0) passed = 0;  // the clock went backwards: no time passed
        sleepFor(fromNs(toNs(t->m_period) - passed));
        nmbGetTime(&mark);
        t->m_sleeping = false;
    }
    endThread(t);
    return nullptr;
}

// The window argument is ignored.
void SetThreadpoolTimer(ThreadTimerParam* t, _FILETIME* due, unsigned long periodMs, unsigned long) {
    if (t == nullptr) return;
    pthread_mutex_lock(&g_timerLock);
    // A thread that has not ended still owns the record, even when it was
    // told to stop: arming again would let it fire for the new arming.
    bool running = t->m_run.load() || t->m_inCallback.load() > 0 || (t->m_threadValid && !t->m_ended);
    // While the thread lives, a null due is a stop request: with the limit and count both 1, the
    // loop ends at the limit check after the callback that runs now or runs next. A non-null due
    // is refused with a trace.
    if (running) {
        if (due != nullptr) {
            pthread_mutex_unlock(&g_timerLock);
            TRACE("Erro ao iniciar o TPT: %10p running: %d num run: %d", static_cast<void*>(t), t->m_run.load() ? 1 : 0,
                  static_cast<int>(t->m_inCallback.load()));
            return;
        }
        t->m_fireLimit = 1;
        t->m_fires = 1;
        pthread_mutex_unlock(&g_timerLock);
        return;
    }
    // periodMs 0 makes the timer one-shot; otherwise it repeats every periodMs.
    nmbInitThreadpoolTimerParam(t);
    if (periodMs > 0) {
        t->m_period.tv_sec = static_cast<time_t>(periodMs / 1000);
        t->m_period.tv_nsec = static_cast<long>(periodMs % 1000) * 1000000L;
    } else {
        t->m_fireLimit = 1;
    }
    t->m_due = timespec{0, 0};
    if (due != nullptr) {
        // Relative due: -50000000 becomes 5 s. An absolute due already in the past leaves m_due at
        // zero, so the first fire is immediate.
        int64_t v = static_cast<int64_t>((static_cast<uint64_t>(due->dwHighDateTime) << 32) | due->dwLowDateTime);
        if (v < 0) {
            int64_t rel = -v;
            t->m_due.tv_sec = static_cast<time_t>(rel / 10000000LL);
            t->m_due.tv_nsec = static_cast<long>(rel % 10000000LL) * 100L;
        } else if (v > 0) {
            struct timespec now;
            nmbGetTime(&now);
            int64_t nowFt = static_cast<int64_t>(now.tv_sec) * 10000000LL + now.tv_nsec / 100 + kFiletimeUnixOffset;
            if (v > nowFt) {
                int64_t diff = v - nowFt;
                t->m_due.tv_sec = static_cast<time_t>(diff / 10000000LL);
                t->m_due.tv_nsec = static_cast<long>(diff % 10000000LL) * 100L;
            }
        }
    }
    // Both flags are set before the thread exists, so it sees m_run true at its first check.
    t->m_run = true;
    t->m_threadValid = true;
    if (!startThread(t)) {
        // No thread: the timer is unarmed again, so that it can be armed or
        // freed later.
        t->m_run = false;
        t->m_threadValid = false;
    }
    pthread_mutex_unlock(&g_timerLock);
}

// Waits by polling every 50 ms until no callback runs; it does not wait for the thread to end.
// Called from the timer's own callback it never returns, since that callback is counted in
// m_inCallback.
void WaitForThreadpoolTimerCallbacks(ThreadTimerParam* t, bool cancelPending) {
    if (t == nullptr) return;
    if (cancelPending) t->m_run = false;
    while (t->m_inCallback.load() > 0) {
        TRACE("WAIT s:%ld n:%ld (sleep)", static_cast<long>(t->m_period.tv_sec), t->m_period.tv_nsec);
        sleepFor(timespec{0, 50 * 1000000L});
    }
}

// After this call the caller must not touch the record: it is deleted here when no thread serves
// it, otherwise the thread deletes it in endThread.
void CloseThreadpoolTimer(ThreadTimerParam* t) {
    if (t == nullptr) return;
    pthread_mutex_lock(&g_timerLock);
    if (!t->m_threadValid || t->m_ended) {
        pthread_mutex_unlock(&g_timerLock);
        delete t;
        return;
    }
    t->m_run = false;
    t->m_freeOnExit = true;
    pthread_mutex_unlock(&g_timerLock);
}

// Armed at once: fireLimit 0 repeats until m_run is cleared. Returns null, with the record
// deleted, when no thread can be made.
ThreadTimerParam* nmbCreateThreadTimer(NmbTimerCallback callback, void* context, unsigned fireLimit, long dueSeconds,
                                       long dueNanoseconds, long periodSeconds, long periodNanoseconds) {
    ThreadTimerParam* t = new ThreadTimerParam();
    t->m_id = ++g_directCounter;
    nmbInitThreadpoolTimerParam(t);
    t->m_run = true;
    t->m_fireLimit = fireLimit;
    t->m_callback = callback;
    t->m_context = context;
    t->m_env = nullptr;
    t->m_due.tv_sec = static_cast<time_t>(dueSeconds);
    t->m_due.tv_nsec = dueNanoseconds;
    t->m_period.tv_sec = static_cast<time_t>(periodSeconds);
    t->m_period.tv_nsec = periodNanoseconds;
    // m_threadValid is set under the lock so a close racing with the start sees a thread that will
    // free the record.
    pthread_mutex_lock(&g_timerLock);
    t->m_threadValid = true;
    bool ok = startThread(t);
    pthread_mutex_unlock(&g_timerLock);
    if (!ok) {
        delete t;
        return nullptr;
    }
    return t;
}

// --- environment ------------------------------------------------------------

ST_TP_CALLBACK_ENVIRON* InitializeThreadpoolEnvironment(ST_TP_CALLBACK_ENVIRON* env) {
    if (env) std::memset(env, 0, sizeof *env);
    return env;
}

void DestroyThreadpoolEnvironment(ST_TP_CALLBACK_ENVIRON* env) {
    NMB_LOG(LOG_D) << "DestroyThreadpoolEnvironment";
    if (env) std::memset(env, 0, sizeof *env);
}

// The environment lives on the heap and is zeroed by InitializeThreadpoolEnvironment.
ThreadPoolEnv_t::ThreadPoolEnv_t() : m_env(new ST_TP_CALLBACK_ENVIRON()) { InitializeThreadpoolEnvironment(m_env); }

ThreadPoolEnv_t::~ThreadPoolEnv_t() {
    DestroyThreadpoolEnvironment(m_env);
    delete m_env;
    m_env = nullptr;
}

// Built on first use and destroyed at process exit.
ThreadPoolEnv_t& glbThreadPoolEnv() {
    static ThreadPoolEnv_t env;
    return env;
}

// Never runs fn, so callers need their own fallback.
bool OS_TrySubmitThreadpoolCallback(bool (*)(void*), void*) { return false; }

// --- TimerThreadPool_t --------------------------------------------------------

TimerThreadPool_t::TimerThreadPool_t(bool (*callback)(void*), void* data, unsigned int seconds)
    : m_callback(callback), m_data(data), m_seconds(seconds), m_timer(nullptr) {}

TimerThreadPool_t::~TimerThreadPool_t() { stop(); }

// Converts m_seconds into a negative relative due in 100-ns units and a period in ms: with the
// default length, 5 s gives due -50000000 and period 5000. With 0 seconds both are zero, giving
// one call at once.
bool TimerThreadPool_t::start() {
    if (m_timer != nullptr) return false;
    m_timer = CreateThreadpoolTimer(&TimerThreadPool_t::TimerCallback, this, glbThreadPoolEnv().m_env);
    int64_t unitNs = g_secondNs.load();
    int64_t due = -(static_cast<int64_t>(m_seconds) * (unitNs / 100));
    _FILETIME ft;
    ft.dwLowDateTime = static_cast<uint32_t>(static_cast<uint64_t>(due));
    ft.dwHighDateTime = static_cast<uint32_t>(static_cast<uint64_t>(due) >> 32);
    unsigned long periodMs = static_cast<unsigned long>(static_cast<int64_t>(m_seconds) * unitNs / 1000000LL);
    SetThreadpoolTimer(m_timer, &ft, periodMs, 1000);
    return true;
}

// The order matters: the null due makes a live thread stop, the wait lets a running callback
// finish, and the close hands the record to the thread when it has not ended yet.
void TimerThreadPool_t::stop() {
    if (m_timer == nullptr) return;
    SetThreadpoolTimer(m_timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(m_timer, true);
    CloseThreadpoolTimer(m_timer);
    m_timer = nullptr;
}

// The callback's result is ignored: the timer keeps firing until stop.
void TimerThreadPool_t::TimerCallback(void*, void* context, ThreadTimerParam*) {
    TimerThreadPool_t* self = static_cast<TimerThreadPool_t*>(context);
    if (self && self->m_callback) (void)self->m_callback(self->m_data);
}

// --- TimerQueue_t -------------------------------------------------------------

namespace {
// One entry per TimerQueue_t timer; it lives until that timer's last call and is freed in
// ThreadTimerQueueCB.
struct TimerQueueEntry {
    bool (*callback)(void*);
    void* data;
    TimerQueue_t* queue;
};
}  // namespace

// The record is not kept: only the callback's false result, or the one-shot limit for 0 seconds,
// ends the timer.
bool TimerQueue_t::start(bool (*callback)(void*), void* data, unsigned int seconds) {
    TimerQueueEntry* e = new TimerQueueEntry{callback, data, this};
    int64_t ns = static_cast<int64_t>(seconds) * g_secondNs.load();
    long s = static_cast<long>(ns / 1000000000LL), n = static_cast<long>(ns % 1000000000LL);
    ThreadTimerParam* t = nmbCreateThreadTimer(ThreadTimerQueueCB, e, seconds == 0 ? 1 : 0, s, n, s, n);
    if (t == nullptr) {
        delete e;
        return false;
    }
    return true;
}

void TimerQueue_t::stopTimer(ThreadTimerParam* timer) { CloseThreadpoolTimer(timer); }

void ThreadTimerQueueCB(void*, void* context, ThreadTimerParam* timer) {
    TimerQueueEntry* e = static_cast<TimerQueueEntry*>(context);
    if (e == nullptr) return;
    bool keep = e->callback ? e->callback(e->data) : false;
    // On a one-shot timer this call is the last one anyway, so the entry must be freed now even
    // when the callback asked to continue.
    unsigned limit = timer->m_fireLimit.load();
    bool last = limit != 0 && timer->m_fires.load() >= limit;
    if (!keep || last) {
        // The timer ends after this call; its thread frees the record and
        // the entry goes with it.
        e->queue->stopTimer(timer);
        delete e;
    }
}
