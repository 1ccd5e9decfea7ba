// Wraps a thread-pool timer that fires once, a number of seconds after start, and calls the stored
// callback with the stored data. Stop disarms it, waits for a running callback and frees it. The
// length of a second is shared by all timers and can be replaced for tests.
#define NMB_LOG_TAG "WTI"

#include "gateway/windows/oneshot_timer.h"

#include "nmb/base/log.h"
#include "nmb/base/windows/threadpool.h"

namespace gateway {

namespace {
std::atomic<unsigned> g_secondMs{1000};
}

// Zero is taken as the default 1000.
void OneShotTimer_t::setSecondMsForTest(unsigned ms) { g_secondMs.store(ms > 0 ? ms : 1000); }

OneShotTimer_t::OneShotTimer_t(void (*callback)(void*)) : m_callback(callback) {}

OneShotTimer_t::~OneShotTimer_t() { stop(); }

void CALLBACK OneShotTimer_t::fired(PTP_CALLBACK_INSTANCE, PVOID self, PTP_TIMER) {
    OneShotTimer_t* t = static_cast<OneShotTimer_t*>(self);
    if (t->m_callback) t->m_callback(t->m_data);
}

bool OneShotTimer_t::start(unsigned seconds, void* data) {
    if (m_timer) {
        NMB_LOG(LOG_E) << "error when starting timer";
        return false;
    }
    m_data = data;
    m_timer = CreateThreadpoolTimer(fired, this, glbThreadPoolEnv().m_env);
    if (!m_timer) {
        NMB_LOG(LOG_E) << "error when starting timer";
        return false;
    }
    ULARGE_INTEGER u;
    // A negative due time is relative, in 100-nanosecond units: 15 seconds at 1000 ms gives 15 ×
    // 1000 × 10000 = 150,000,000 units, stored negated.
    u.QuadPart = static_cast<ULONGLONG>(-(static_cast<LONGLONG>(seconds) * g_secondMs.load() * 10000));
    FILETIME due;
    due.dwLowDateTime = u.LowPart;
    due.dwHighDateTime = u.HighPart;
    SetThreadpoolTimer(m_timer, &due, 0, 0);
    return true;
}

void OneShotTimer_t::stop() {
    if (!m_timer) return;
    SetThreadpoolTimer(m_timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(m_timer, TRUE);
    CloseThreadpoolTimer(m_timer);
    m_timer = nullptr;
}

}  // namespace gateway
