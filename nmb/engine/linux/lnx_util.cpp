// Time and trace helpers of the engine, thread creation and the
// self-sizing rule of the engine's pools.
#define NMB_LOG_TAG "ENG"
#include <pthread.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "nmb/engine/linux/lnx_engine.h"
#include "nmb/base/nmb_errors.h"

// Process-wide defaults used by CreateThreadpoolIo: default, minimum and maximum workers per pool.
int nimbo_num_def_threads_pool = 8;
int nimbo_num_min_threads_pool = 8;
int nimbo_num_max_threads_pool = 10;
// Busy share, in percent, above which decideSizing grows a pool.
int nimbo_porcent_max_threads_uso = 70;
// Seconds after the last busy peak before a pool may shrink.
int nimbo_tempo_espera_remover_thread = 60;
// Rounds of 50 ms that nmbRemoveAllThread waits for workers to leave.
int nimbo_num_wait_thread_running = 20;
int nimbo_num_wait_thread_emuso = 20;

namespace {

// Whole seconds of monotonic time, falling back to wall-clock seconds when clock_gettime fails.
uint64_t realUptime() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) return static_cast<uint64_t>(ts.tv_sec);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec);
}

// Can be replaced by setUptimeForTest; the atomic lets a swap and a sizing step run together.
std::atomic<uint64_t (*)()> g_uptime{realUptime};

}  // namespace

// --- time and trace ---------------------------------------------------------

uint64_t nmbHostUptime() { return g_uptime.load()(); }

void nmbGetTime(struct timespec* ts) {
    if (ts == nullptr) return;
    if (clock_gettime(CLOCK_REALTIME, ts) == 0) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    ts->tv_sec = tv.tv_sec;
    // Microseconds converted to nanoseconds.
    ts->tv_nsec = tv.tv_usec * 1000L;
}

// Writes YYMMDD-HHMMSS, 13 characters and a NUL, so buf needs room for 14 bytes.
char* nimboPutFormattedDateTime(char* buf) {
    time_t now = time(nullptr);
    struct tm t;
    if (localtime_r(&now, &t) == nullptr) std::memset(&t, 0, sizeof t);
    char tmp[64];
    // tm_year counts from 1900, so a year value of 124 gives "24".
    snprintf(tmp, sizeof tmp, "%02d%02d%02d-%02d%02d%02d", static_cast<int>((t.tm_year - 100LL) % 100), t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    std::memcpy(buf, tmp, 13);
    buf[13] = '\0';
    return buf;
}

void nmbTrace(const char* tag, int line, const char* fmt, ...) {
    char prefix[14];  // built per line: no buffer shared between threads
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fprintf(stderr, "%s %s%04d %010lu| %s\n", nimboPutFormattedDateTime(prefix), tag, line,
            static_cast<unsigned long>(pthread_self()), text);
}

#define TRACE(...) nmbTrace("ENG", __LINE__, __VA_ARGS__)

namespace nmb {
namespace engine {

SizingDecision decideSizing(int64_t threads, int64_t busy, uint64_t now, uint64_t lastGrow,
                            int minThreads, int maxThreads, int minUsePercent) {
    SizingDecision d{SizingDecision::NONE, false};
    if (threads <= 0) {
        d.action = SizingDecision::RESET_COUNT;
        return d;
    }
    // Integer division truncates: 7 busy of 10 gives 70, which is not above a 70 limit.
    int64_t percent = busy * 100 / threads;
    if (percent > nimbo_porcent_max_threads_uso) {
        d.setLastGrow = true;
        if (threads < maxThreads) d.action = SizingDecision::GROW;
        return d;
    }
    // For example, 9 workers, minimum 8, no busy worker, 61 seconds since the last peak and a 60
    // second wait give SHRINK.
    if (now > lastGrow + static_cast<uint64_t>(nimbo_tempo_espera_remover_thread) && threads > minThreads &&
        percent < minUsePercent)
        d.action = SizingDecision::SHRINK;
    return d;
}

// Null puts the real clock back.
void setUptimeForTest(uint64_t (*fn)()) { g_uptime = fn ? fn : realUptime; }

}  // namespace engine
}  // namespace nmb

int nmbCreateThread(pthread_t* thread, void* (*fn)(void*), void* arg) {
    pthread_t t;
    int rc = pthread_create(&t, nullptr, fn, arg);
    if (rc != 0) {
        nimbo_errno = 100028;
        TRACE("%ld | %lu | %lu | par: %10p | create ret: %d", static_cast<long>(time(nullptr)),
              static_cast<unsigned long>(pthread_self()), 0UL, arg, rc);
        return rc;
    }
    rc = pthread_detach(t);
    // EINVAL is not treated as an error here.
    if (rc != 0 && rc != EINVAL) {
        // The thread runs but cannot be detached: it is left running rather
        // than cancelled (a cancelled worker could hold locks).
        nimbo_errno = 100029;
        TRACE("pthread_detach: %lu err: %d", static_cast<unsigned long>(t), rc);
    }
    // The handle is written only when the thread was created, and only when a place for it was
    // given.
    if (thread) *thread = t;
    return 0;
}

