// Notification of the Windows build (the twin of
// nmb/base/linux/notification_linux.cpp): an event with a thread-pool wait.
//
// set(s) arms the wait on the event with a relative timeout (none for 0);
// fire sets the event; the pool calls back once, on one of its threads. The
// arming's state (idle, armed, fired) and its deadline are kept under the
// notification's own lock, and the pool's callback delivers only what
// matches them: a signal only when fired, a timeout only when armed and
// past its deadline. So a callback that the pool had already started for an
// arming that was cancelled (cancel does not wait for it: it may be called
// under the context lock that callback needs) delivers nothing, and a fire
// on an idle notification is ignored, as on Linux. The destructor disarms
// and waits for a running callback: never destroy a notification from its
// own callback.
#define NMB_LOG_TAG "WNO"

#include "nmb/base/notification.h"

#include <atomic>
#include <cstdint>

#include "nmb/base/log.h"
#include "nmb/base/platform.h"

namespace {

std::atomic<int64_t> g_secondMs{1000};

// The pool's timeouts may come up to a timer tick before the deadline read
// on this clock.
constexpr int64_t kTimeoutSlackMs = 16;

int64_t nowMs() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<int64_t>(c.QuadPart / f.QuadPart * 1000 + c.QuadPart % f.QuadPart * 1000 / f.QuadPart);
}

struct WinNotification {
    PTP_WAIT wait = nullptr;
    HANDLE event = nullptr;
    SRWLOCK lock = SRWLOCK_INIT;
};

}  // namespace

// The pool's side, with access to the notification's state.
struct NotificationWatcher {
    static void CALLBACK callback(PTP_CALLBACK_INSTANCE, PVOID data, PTP_WAIT, TP_WAIT_RESULT result) {
        Notification* n = static_cast<Notification*>(data);
        WinNotification* w = static_cast<WinNotification*>(n->m_platform);
        if (!w) {
            NMB_LOG(LOG_E) << "erro, notificacao zerada no callback!";
            return;
        }
        bool timedOut = result != WAIT_OBJECT_0;
        AcquireSRWLockExclusive(&w->lock);
        bool deliver = timedOut ? (n->m_state == Notification::ARMED &&
                                   nowMs() >= n->m_deadline - kTimeoutSlackMs)
                                : n->m_state == Notification::FIRED;
        if (deliver) {
            n->m_state = Notification::IDLE;
            n->m_timedOut = timedOut;
            n->m_waiting = false;
        }
        ReleaseSRWLockExclusive(&w->lock);
        if (!deliver) return;
        NMB_LOG(LOG_D) << "notification callback";
        if (n->m_callback) n->m_callback(n);
    }
};

Notification::Notification(void (*callback)(void*), int type)
    : m_timedOut(false),
      m_waiting(false),
      m_data(nullptr),
      m_size(0),
      m_type(type),
      m_handleId(0),
      m_contextId(0),
      m_manager(nullptr),
      m_callback(callback),
      m_state(IDLE),
      m_deadline(0),
      m_heapIndex(-1),
      m_prevFired(nullptr),
      m_nextFired(nullptr) {
    WinNotification* w = new WinNotification;
    w->event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    w->wait = CreateThreadpoolWait(&NotificationWatcher::callback, this, nullptr);
    m_platform = w;
}

Notification::~Notification() {
    WinNotification* w = static_cast<WinNotification*>(m_platform);
    if (!w) return;
    if (w->wait) {
        SetThreadpoolWait(w->wait, nullptr, nullptr);
        WaitForThreadpoolWaitCallbacks(w->wait, TRUE);
        CloseThreadpoolWait(w->wait);
    }
    if (w->event) CloseHandle(w->event);
    delete w;
    m_platform = nullptr;
}

bool Notification::startWatchingEvents() { return true; }

void Notification::setSecondLengthForTest(int64_t nanoseconds) {
    g_secondMs = nanoseconds > 0 ? (nanoseconds / 1000000 > 0 ? nanoseconds / 1000000 : 1) : 1000;
}

bool Notification::pendingForTest() const {
    WinNotification* w = static_cast<WinNotification*>(m_platform);
    AcquireSRWLockShared(&w->lock);
    bool p = m_state != IDLE;
    ReleaseSRWLockShared(&w->lock);
    return p;
}

void Notification::set(int seconds) {
    WinNotification* w = static_cast<WinNotification*>(m_platform);
    if (!w || !w->wait) {
        NMB_LOG(LOG_E) << "erro, threadPoolWait zerado em notification set!";
        return;
    }
    if (!w->event) {
        NMB_LOG(LOG_E) << "erro, eventHandle zerado em notification set!";
        return;
    }
    if (seconds < 0) {
        NMB_LOG(LOG_E) << "erro " << ERROR_INVALID_PARAMETER << " em notification set";
        return;
    }
    AcquireSRWLockExclusive(&w->lock);
    if (m_state != IDLE) {
        ReleaseSRWLockExclusive(&w->lock);
        NMB_LOG(LOG_E) << "erro, notificacao ja armada";
        return;
    }
    m_state = ARMED;
    ResetEvent(w->event);
    int64_t ms = static_cast<int64_t>(seconds) * g_secondMs.load();
    // Without a timer no timeout is ever due.
    m_deadline = seconds > 0 ? nowMs() + ms : INT64_MAX;
    if (seconds > 0) {
        ULARGE_INTEGER u;
        u.QuadPart = static_cast<ULONGLONG>(-(ms * 10000));
        FILETIME due;
        due.dwLowDateTime = u.LowPart;
        due.dwHighDateTime = u.HighPart;
        SetThreadpoolWait(w->wait, w->event, &due);
    } else {
        SetThreadpoolWait(w->wait, w->event, nullptr);
    }
    ReleaseSRWLockExclusive(&w->lock);
    NMB_LOG(LOG_D) << "armou notificacao de " << seconds << " segundos";
}

void Notification::cancel() {
    m_waiting = false;
    m_timedOut = false;
    WinNotification* w = static_cast<WinNotification*>(m_platform);
    if (!w || !w->wait) {
        NMB_LOG(LOG_E) << "erro, threadpool zerada ao cancelar notificacao";
        return;
    }
    AcquireSRWLockExclusive(&w->lock);
    m_state = IDLE;
    SetThreadpoolWait(w->wait, nullptr, nullptr);
    ResetEvent(w->event);
    ReleaseSRWLockExclusive(&w->lock);
    NMB_LOG(LOG_D) << "cancelou notificacao";
}

void Notification::fire() {
    WinNotification* w = static_cast<WinNotification*>(m_platform);
    if (!w || !w->event) {
        NMB_LOG(LOG_E) << "event handle zerado ao disparar notificacao";
        return;
    }
    AcquireSRWLockExclusive(&w->lock);
    bool armed = m_state == ARMED;
    if (armed) {
        m_state = FIRED;
        SetEvent(w->event);
    }
    ReleaseSRWLockExclusive(&w->lock);
    NMB_LOG(LOG_D) << (armed ? "disparando notificacao" : "notificacao nao armada, disparo ignorado");
}
