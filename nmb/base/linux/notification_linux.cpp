// Notifications: one watcher and one timer structure for the whole process.
//
// The watcher is a task that occupies one worker of nmb::thread for good. It
// waits on one epoll set that holds a timerfd (set no later than the earliest
// deadline of the armed notifications) and an eventfd (raised by `fire`); both are
// non-blocking and close-on-exec. Armed notifications with a timer sit in a
// min-heap by deadline; fired ones wait in a list until the watcher takes
// them. Every delivery queues the owner's callback on the worker pool.
#define NMB_LOG_TAG "LNO"
#include "nmb/base/notification.h"

#include "nmb/base/log.h"
#include "nmb/base/nmb_thread.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <vector>

namespace {

enum : uint32_t { TAG_EVENT = 0, TAG_TIMEOUT = 1 };

std::atomic<int64_t> g_secondNs{1000000000LL};

int64_t monotonicNow() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

// One delivery of a notification, from the moment the watcher takes it out
// of the heap or the fired list until its callback has returned. Listed in
// its notification (under the watcher's lock), so that a notification being
// destroyed cancels the deliveries still queued and waits for one running on
// another thread; the record outlives the notification.
struct NotificationDelivery {
    Notification* n;       // null once cancelled (or its notification is gone)
    NotificationDelivery* next = nullptr;
    NotificationDelivery* prev = nullptr;
    bool running = false;  // the callback was called
    bool done = false;     // the callback returned (or was skipped)
    bool awaited = false;  // a destructor waits for it and deletes the record
    pthread_t thread{};    // where it runs, while running
};

struct NotificationWatcher {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // guards everything below
    pthread_cond_t deliveryDone = PTHREAD_COND_INITIALIZER;
    pthread_mutex_t startLock = PTHREAD_MUTEX_INITIALIZER;
    bool running = false;
    int epollFd = -1;
    int timerFd = -1;
    int eventFd = -1;
    int64_t programmed = 0;  // deadline the timerfd is set to (never later than the heap's first), 0 when expired
    std::vector<Notification*> heap;
    Notification* firedHead = nullptr;
    Notification* firedTail = nullptr;

    static NotificationWatcher& get() {
        static NotificationWatcher* w = new NotificationWatcher();  // lives for the process
        return *w;
    }

    // --- heap by deadline -------------------------------------------------
    bool before(size_t a, size_t b) const { return heap[a]->m_deadline < heap[b]->m_deadline; }
    void place(size_t i) { heap[i]->m_heapIndex = static_cast<int>(i); }
    void swapAt(size_t a, size_t b) {
        std::swap(heap[a], heap[b]);
        place(a);
        place(b);
    }
    void siftUp(size_t i) {
        while (i > 0) {
            size_t p = (i - 1) / 2;
            if (!before(i, p)) break;
            swapAt(i, p);
            i = p;
        }
    }
    void siftDown(size_t i) {
        for (;;) {
            size_t l = 2 * i + 1, r = l + 1, m = i;
            if (l < heap.size() && before(l, m)) m = l;
            if (r < heap.size() && before(r, m)) m = r;
            if (m == i) break;
            swapAt(i, m);
            i = m;
        }
    }
    void heapPush(Notification* n) {
        heap.push_back(n);
        place(heap.size() - 1);
        siftUp(heap.size() - 1);
    }
    void heapRemove(Notification* n) {
        if (n->m_heapIndex < 0) return;
        size_t i = static_cast<size_t>(n->m_heapIndex);
        size_t last = heap.size() - 1;
        if (i != last) {
            swapAt(i, last);
        }
        heap.pop_back();
        n->m_heapIndex = -1;
        if (i < heap.size()) {
            siftDown(i);
            siftUp(i);
        }
    }

    // --- fired list -------------------------------------------------------
    void firedPush(Notification* n) {
        n->m_nextFired = nullptr;
        n->m_prevFired = firedTail;
        if (firedTail) firedTail->m_nextFired = n;
        else firedHead = n;
        firedTail = n;
    }
    void firedRemove(Notification* n) {
        if (n->m_prevFired) n->m_prevFired->m_nextFired = n->m_nextFired;
        else if (firedHead == n) firedHead = n->m_nextFired;
        if (n->m_nextFired) n->m_nextFired->m_prevFired = n->m_prevFired;
        else if (firedTail == n) firedTail = n->m_prevFired;
        n->m_prevFired = n->m_nextFired = nullptr;
    }

    // --- deliveries of a notification -----------------------------------
    void deliveryLink(NotificationDelivery* d) {
        Notification* n = d->n;
        d->prev = nullptr;
        d->next = static_cast<NotificationDelivery*>(n->m_deliveries);
        if (d->next) d->next->prev = d;
        n->m_deliveries = d;
    }
    void deliveryUnlink(NotificationDelivery* d) {
        Notification* n = d->n;
        if (d->prev) d->prev->next = d->next;
        else n->m_deliveries = d->next;
        if (d->next) d->next->prev = d->prev;
        d->next = d->prev = nullptr;
    }

    // Runs one delivery (on a worker, or on the watcher when it could not be
    // queued): nothing when it was cancelled meanwhile.
    static void runDelivery(void* p) {
        NotificationWatcher& w = get();
        NotificationDelivery* d = static_cast<NotificationDelivery*>(p);
        pthread_mutex_lock(&w.lock);
        Notification* n = d->n;
        void (*callback)(void*) = n ? n->m_callback : nullptr;
        if (n) {
            d->running = true;
            d->thread = pthread_self();
        }
        pthread_mutex_unlock(&w.lock);
        if (callback) {
            try {
                callback(n);
            } catch (...) {
            }
        }
        pthread_mutex_lock(&w.lock);
        // The callback may have destroyed its notification: then d->n is null.
        if (d->n) w.deliveryUnlink(d);
        d->n = nullptr;
        d->done = true;
        bool awaited = d->awaited;
        if (awaited) pthread_cond_broadcast(&w.deliveryDone);
        pthread_mutex_unlock(&w.lock);
        if (!awaited) delete d;
    }

    // Takes a notification out of whatever it waits in; lock held.
    void detach(Notification* n) {
        if (n->m_state == Notification::ARMED) heapRemove(n);
        else if (n->m_state == Notification::FIRED) firedRemove(n);
        n->m_state = Notification::IDLE;
    }

    // Brings the timerfd forward to the earliest deadline; lock held. A
    // deadline that moved later (a timer re-armed on every message, or
    // cancelled) leaves the timerfd where it is: it then wakes the watcher
    // early, which finds nothing due and sets it again. That wake-up is one
    // per timer period instead of a system call per re-arm.
    void program() {
        int64_t want = heap.empty() ? 0 : heap[0]->m_deadline;
        if (want == 0 || timerFd < 0) return;
        if (programmed != 0 && want >= programmed) return;
        struct itimerspec spec = {};
        if (want != 0) {
            if (want <= 0) want = 1;
            spec.it_value.tv_sec = static_cast<time_t>(want / 1000000000LL);
            spec.it_value.tv_nsec = static_cast<long>(want % 1000000000LL);
        }
        if (timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
            NMB_LOG(LOG_E) << "erro " << errno << " em timerfd_settime de notificacao fd=" << timerFd;
            programmed = 0;
            return;
        }
        programmed = want;
    }

    bool start() {
        pthread_mutex_lock(&startLock);
        if (running) {
            pthread_mutex_unlock(&startLock);
            return true;
        }
        if (epollFd < 0) {
            int ep = epoll_create1(EPOLL_CLOEXEC);
            int tf = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
            int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            int err = errno;
            bool ok = ep >= 0 && tf >= 0 && ev >= 0;
            if (ok) {
                struct epoll_event e = {};
                e.events = EPOLLIN;
                e.data.u64 = TAG_EVENT;
                ok = epoll_ctl(ep, EPOLL_CTL_ADD, ev, &e) == 0;
                e.data.u64 = TAG_TIMEOUT;
                ok = ok && epoll_ctl(ep, EPOLL_CTL_ADD, tf, &e) == 0;
                if (!ok) err = errno;
            }
            if (!ok) {
                NMB_LOG(LOG_E) << "erro " << err << " ao criar epoll de notificacao";
                if (ep >= 0) close(ep);
                if (tf >= 0) close(tf);
                if (ev >= 0) close(ev);
                pthread_mutex_unlock(&startLock);
                return false;
            }
            pthread_mutex_lock(&lock);
            epollFd = ep;
            timerFd = tf;
            eventFd = ev;
            pthread_mutex_unlock(&lock);
            NMB_LOG(LOG_D) << "epoll de notificacao: fd=" << ep;
        }
        running = nmb::thread::run(&NotificationWatcher::watch, this);
        if (!running) {
            NMB_LOG(LOG_E) << "erro ao iniciar a monitoracao de notificacoes";
        }
        pthread_mutex_unlock(&startLock);
        return running;
    }

    bool isRunning() {
        pthread_mutex_lock(&startLock);
        bool r = running;
        pthread_mutex_unlock(&startLock);
        return r;
    }

    void deliver(NotificationDelivery* d, bool timedOut) {
        if (timedOut) {
            NMB_LOG(LOG_D) << "recebeu evento de timeout fd=" << timerFd;
        } else {
            NMB_LOG(LOG_D) << "recebeu evento de notificacao fd=" << eventFd;
        }
        NMB_LOG(LOG_D) << "iniciando thread da aplicacao";
        if (!nmb::thread::run(&NotificationWatcher::runDelivery, d)) {
            // Not queued (memory running out): the delivery is made on this
            // thread, so that it is not lost and the watcher goes on.
            NMB_LOG(LOG_E) << "erro ao iniciar thread da aplicacao";
            runDelivery(d);
        }
        if (timedOut) {
            NMB_LOG(LOG_D) << "processou evento de timeout";
        } else {
            NMB_LOG(LOG_D) << "processou evento de notificacao";
        }
    }

    // Delivers every fired notification and every one whose time has run out.
    void deliverDue() {
        pthread_mutex_lock(&lock);
        for (;;) {
            Notification* n = firedHead;
            bool timedOut = false;
            if (n != nullptr) {
                firedRemove(n);
            } else if (!heap.empty() && heap[0]->m_deadline <= monotonicNow()) {
                n = heap[0];
                heapRemove(n);
                timedOut = true;
            } else {
                break;
            }
            NotificationDelivery* d = new (std::nothrow) NotificationDelivery{n};
            if (!d) {
                // Memory running out: the notification goes back where it
                // was and is taken again after a pause.
                if (timedOut) heapPush(n);
                else firedPush(n);
                pthread_mutex_unlock(&lock);
                usleep(1000);
                pthread_mutex_lock(&lock);
                continue;
            }
            deliveryLink(d);
            n->m_state = Notification::IDLE;
            n->m_timedOut = timedOut;
            n->m_waiting = false;
            pthread_mutex_unlock(&lock);
            deliver(d, timedOut);
            pthread_mutex_lock(&lock);
        }
        program();
        pthread_mutex_unlock(&lock);
    }

    static void watch(void* self) {
        NotificationWatcher& w = *static_cast<NotificationWatcher*>(self);
        for (;;) {
            NMB_LOG(LOG_D) << "inicio da monitoracao de evt/timeout fd=" << w.epollFd;
            struct epoll_event e;
            int n = epoll_wait(w.epollFd, &e, 1, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                NMB_LOG(LOG_E) << "erro " << errno << " em Notification epoll_wait";
                sleep(1);
                continue;
            }
            if (n == 0) {
                NMB_LOG(LOG_E) << "erro, epoll_wait com zero Notification eventos!";
                sleep(1);
                continue;
            }
            uint64_t count = 0;
            if (e.data.u64 == TAG_EVENT) {
                // Non-blocking: a count already taken is not an error.
                if (read(w.eventFd, &count, sizeof count) != sizeof count && errno != EAGAIN) {
                    NMB_LOG(LOG_E) << "erro ao ler notificacao";
                }
            } else if (e.data.u64 == TAG_TIMEOUT) {
                if (read(w.timerFd, &count, sizeof count) != sizeof count && errno != EAGAIN) {
                    NMB_LOG(LOG_E) << "erro ao ler timeout de notificacao";
                }
                pthread_mutex_lock(&w.lock);
                w.programmed = 0;  // expired: it must be set again
                pthread_mutex_unlock(&w.lock);
            } else {
                NMB_LOG(LOG_E) << "erro, epoll_wait com Notification tag invalida!";
                sleep(1);
                continue;
            }
            w.deliverDue();
        }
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
    NotificationWatcher::get().start();
}

Notification::~Notification() {
    NotificationWatcher& w = NotificationWatcher::get();
    pthread_mutex_lock(&w.lock);
    w.detach(this);
    w.program();
    // Deliveries still queued are cancelled; one running on another thread
    // is waited for (its callback holds this notification). One running on
    // this thread is the caller itself: its callback destroys the
    // notification it was given.
    NotificationDelivery* awaited = nullptr;  // chained through `next`
    for (NotificationDelivery* d = static_cast<NotificationDelivery*>(m_deliveries); d;) {
        NotificationDelivery* next = d->next;
        d->n = nullptr;
        d->next = d->prev = nullptr;
        if (d->running && !pthread_equal(d->thread, pthread_self())) {
            d->awaited = true;
            d->next = awaited;
            awaited = d;
        }
        d = next;
    }
    m_deliveries = nullptr;
    while (awaited) {
        NotificationDelivery* d = awaited;
        awaited = d->next;
        while (!d->done) pthread_cond_wait(&w.deliveryDone, &w.lock);
        delete d;
    }
    pthread_mutex_unlock(&w.lock);
}

bool Notification::startWatchingEvents() { return NotificationWatcher::get().start(); }

void Notification::setSecondLengthForTest(int64_t nanoseconds) {
    g_secondNs = nanoseconds > 0 ? nanoseconds : 1000000000LL;
}

bool Notification::pendingForTest() const {
    NotificationWatcher& w = NotificationWatcher::get();
    pthread_mutex_lock(&w.lock);
    bool p = m_state != IDLE;
    pthread_mutex_unlock(&w.lock);
    return p;
}

void Notification::set(int seconds) {
    NotificationWatcher& w = NotificationWatcher::get();
    if (!w.isRunning() && !w.start()) {
        NMB_LOG(LOG_E) << "erro em setNotification: fd invalido" << " event_fd:" << w.eventFd
                       << " timer_fd:" << w.timerFd;
        return;
    }
    pthread_mutex_lock(&w.lock);
    if (m_state != IDLE) {
        int ep = w.epollFd, ev = w.eventFd;
        pthread_mutex_unlock(&w.lock);
        NMB_LOG(LOG_E) << "erro " << EEXIST << " em Notification EPOLL_CTL_ADD epoll_fd=" << ep
                       << " eventControl.fd=" << ev;
        return;
    }
    if (seconds < 0) {
        pthread_mutex_unlock(&w.lock);
        NMB_LOG(LOG_E) << "erro " << EINVAL << " em Notification EPOLL_CTL_ADD";
        return;
    }
    m_state = ARMED;
    if (seconds > 0) {
        m_deadline = monotonicNow() + static_cast<int64_t>(seconds) * g_secondNs.load();
        w.heapPush(this);
        w.program();
    }
    int tf = w.timerFd, ev = w.eventFd;
    pthread_mutex_unlock(&w.lock);
    NMB_LOG(LOG_D) << "armou timeout fd=" << tf << " event fd=" << ev;
}

void Notification::cancel() {
    m_waiting = false;
    m_timedOut = false;
    NotificationWatcher& w = NotificationWatcher::get();
    pthread_mutex_lock(&w.lock);
    bool hadTimer = m_heapIndex >= 0;
    w.detach(this);
    if (hadTimer) w.program();
    int tf = w.timerFd, ev = w.eventFd;
    pthread_mutex_unlock(&w.lock);
    NMB_LOG(LOG_D) << "cancelou timeout fd=" << tf;
    NMB_LOG(LOG_D) << "cancelou notificacao fd=" << ev;
}

void Notification::fire() {
    NMB_LOG(LOG_D) << "-->" << "Notification::fire";
    NotificationWatcher& w = NotificationWatcher::get();
    pthread_mutex_lock(&w.lock);
    int tf = w.timerFd, ev = w.eventFd;
    if (m_state != ARMED) {
        pthread_mutex_unlock(&w.lock);
        NMB_LOG(LOG_D) << "notificacao nao armada, disparo ignorado fd=" << ev;
        NMB_LOG(LOG_D) << "<--" << "Notification::fire";
        return;
    }
    bool hadTimer = m_heapIndex >= 0;
    w.heapRemove(this);
    if (hadTimer) w.program();
    m_state = FIRED;
    w.firedPush(this);
    uint64_t one = 1;
    bool written = write(ev, &one, sizeof one) == sizeof one;
    pthread_mutex_unlock(&w.lock);
    NMB_LOG(LOG_D) << "retirando monitoracao de timeout fd=" << tf;
    NMB_LOG(LOG_D) << "disparando evento fd=" << ev;
    // A full counter (EAGAIN) still wakes the watcher: it is readable.
    if (!written && errno != EAGAIN) {
        NMB_LOG(LOG_E) << "erro ao disparar notificacao fd=" << ev;
    }
    NMB_LOG(LOG_D) << "<--" << "Notification::fire";
}
