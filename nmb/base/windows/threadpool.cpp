/*
 * Runs work items and periodic callbacks on the system pool, with periods scaled by a process-wide
 * second length. A submitted function travels in a heap record that the trampoline frees after the
 * call, or that the submitter frees when the pool refuses it. Queue-timer records move from the
 * active list to the retired one on their first false answer, and only stopAll frees them.
 */
#include "nmb/base/windows/threadpool.h"

#include <algorithm>

namespace {

std::atomic<int64_t> g_secondMs{1000};

struct SubmitRecord {
    bool (*fn)(void*);
    void* data;
};

void CALLBACK submitTrampoline(PTP_CALLBACK_INSTANCE instance, PVOID context) {
    // Lets the pool add threads while a long fn runs.
    if (instance) CallbackMayRunLong(instance);
    SubmitRecord* r = static_cast<SubmitRecord*>(context);
    r->fn(r->data);
    delete r;
}

void CALLBACK poolTimerCallback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_TIMER) {
    TimerThreadPool_t* t = static_cast<TimerThreadPool_t*>(context);
    t->m_callback(t->m_data);
}

// A relative due time in 100-ns units.
FILETIME relativeDue(int64_t ms) {
    ULARGE_INTEGER u;
    // A negative due time counts from now: 5000 ms gives -50,000,000 units of 100 ns.
    u.QuadPart = static_cast<ULONGLONG>(-(ms * 10000));
    FILETIME ft;
    ft.dwLowDateTime = u.LowPart;
    ft.dwHighDateTime = u.HighPart;
    return ft;
}

}  // namespace

namespace nmb {
void setTimerSecondLengthForTest(int64_t nanoseconds) {
    // 20,000,000 ns gives 20 ms, and 500,000 ns gives the floor of 1; zero or less restores 1000.
    g_secondMs.store(nanoseconds > 0 ? std::max<int64_t>(1, nanoseconds / 1000000) : 1000);
}
int64_t timerSecondMs() { return g_secondMs.load(); }
}  // namespace nmb

ThreadPoolEnv_t::ThreadPoolEnv_t() : m_env(&m_record) { InitializeThreadpoolEnvironment(&m_record); }

ThreadPoolEnv_t::~ThreadPoolEnv_t() { DestroyThreadpoolEnvironment(&m_record); }

ThreadPoolEnv_t& glbThreadPoolEnv() {
    // Never destroyed: pool callbacks may still run while the process ends.
    static ThreadPoolEnv_t* env = new ThreadPoolEnv_t();
    return *env;
}

bool OS_TrySubmitThreadpoolCallback(bool (*fn)(void*), void* data) {
    if (!fn) return false;
    SubmitRecord* r = new SubmitRecord{fn, data};
    if (TrySubmitThreadpoolCallback(submitTrampoline, r, glbThreadPoolEnv().m_env)) return true;
    delete r;
    return false;
}

// --- TimerThreadPool_t ------------------------------------------------------

TimerThreadPool_t::TimerThreadPool_t(bool (*callback)(void*), void* data, unsigned int seconds)
    : m_callback(callback), m_data(data), m_seconds(seconds), m_timer(nullptr) {}

TimerThreadPool_t::~TimerThreadPool_t() { stop(); }

bool TimerThreadPool_t::start() {
    if (m_timer || !m_callback) return false;
    m_timer = CreateThreadpoolTimer(poolTimerCallback, this, glbThreadPoolEnv().m_env);
    if (!m_timer) return false;
    int64_t periodMs = static_cast<int64_t>(m_seconds) * nmb::timerSecondMs();
    FILETIME due = relativeDue(periodMs);
    // The period in ms also serves as the first due time; the 1000 ms window lets the system delay
    // each call by up to a second.
    SetThreadpoolTimer(m_timer, &due, static_cast<DWORD>(periodMs), 1000);
    return true;
}

void TimerThreadPool_t::stop() {
    if (!m_timer) return;
    // Disarm first so no new call is queued; the wait cancels pending calls and lets a running one
    // end, so closing afterwards leaves nothing reading this object.
    SetThreadpoolTimer(m_timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(m_timer, TRUE);
    CloseThreadpoolTimer(m_timer);
    m_timer = nullptr;
}

// --- TimerQueue_t -----------------------------------------------------------

TimerQueue_t::TimerQueue_t() : m_queue(CreateTimerQueue()) {}

TimerQueue_t::~TimerQueue_t() {
    stopAll();
    if (m_queue) DeleteTimerQueueEx(m_queue, INVALID_HANDLE_VALUE);
}

bool TimerQueue_t::start(bool (*callback)(void*), void* data, unsigned int seconds) {
    if (!m_queue || !callback) return false;
    Record* r = new Record;
    r->callback = callback;
    r->data = data;
    r->queue = this;
    r->timer = nullptr;
    r->done = nullptr;
    DWORD ms = static_cast<DWORD>(static_cast<int64_t>(seconds) * nmb::timerSecondMs());
    // With 0 seconds the due time and the period are both 0: one call at once.
    ULONG flags = seconds == 0 ? WT_EXECUTEONLYONCE : WT_EXECUTELONGFUNCTION;
    // Listed before the timer exists: its first call may come at once.
    BOOL ok;
    {
        SRWLockGuard_t guard(m_lock.native());
        m_active.push_back(r);
        // The timer is made under the lock, so a first callback's stopTimer waits here and then
        // finds the record with its timer handle already set.
        ok = CreateTimerQueueTimer(&r->timer, m_queue, ThreadTimerQueueCB, r, ms, ms, flags);
        if (!ok) m_active.pop_back();
    }
    if (!ok) {
        delete r;
        return false;
    }
    return true;
}

void TimerQueue_t::stopTimer(Record* r) {
    // The exchange lets only the first stop of a record go on; a record that stopAll already took
    // is no longer listed and is left to it.
    if (!r || r->stopping.exchange(true)) return;
    SRWLockGuard_t guard(m_lock.native());
    auto it = std::find(m_active.begin(), m_active.end(), r);
    if (it != m_active.end()) {
        m_active.erase(it);
        m_retired.push_back(r);
        // No wait: this may run inside the timer's own callback. The event
        // tells stopAll when the record is no longer read.
        r->done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (r->timer) DeleteTimerQueueTimer(m_queue, r->timer, r->done);
    }
}

void TimerQueue_t::stopAll() {
    std::vector<Record*> active;
    std::vector<Record*> retired;
    {
        SRWLockGuard_t guard(m_lock.native());
        // Swapping empties both lists under the lock, so a later stopTimer finds nothing and
        // leaves every record to this pass.
        active.swap(m_active);
        retired.swap(m_retired);
    }
    for (Record* r : active) {
        r->stopping = true;
        // INVALID_HANDLE_VALUE makes the delete wait for a running callback, after which the
        // record can be freed.
        if (r->timer) DeleteTimerQueueTimer(m_queue, r->timer, INVALID_HANDLE_VALUE);
    }
    for (Record* r : active) delete r;
    for (Record* r : retired) {
        if (r->done) {
            WaitForSingleObject(r->done, INFINITE);
            CloseHandle(r->done);
        }
        delete r;
    }
}

size_t TimerQueue_t::activeCount() {
    SRWSharedLockGuard_t guard(m_lock.native());
    return m_active.size();
}

void CALLBACK ThreadTimerQueueCB(PVOID context, BOOLEAN) {
    TimerQueue_t::Record* r = static_cast<TimerQueue_t::Record*>(context);
    // Calls already queued when the timer was retired end here without touching the callback.
    if (r->stopping.load()) return;
    if (!r->callback(r->data)) r->queue->stopTimer(r);
}
