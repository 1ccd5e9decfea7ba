// The engine's timer sets (see lnx_timers.h): the heap, the lazy arming and
// the expiry run by the worker that takes the timerfd's event.
#define NMB_LOG_TAG "ENG"
#include "nmb/engine/linux/lnx_timers.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "nmb/engine/linux/lnx_engine.h"
#include "nmb/engine/linux/lnx_engine_internal.h"
#include "nmb/base/log.h"

namespace nmb {
namespace engine {

int64_t monotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

TimerSet::~TimerSet() {
    int fd = m_fd.exchange(-1);
    if (fd >= 0) close(fd);
}

void TimerSet::up(size_t i) {
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!before(i, parent)) break;
        std::swap(m_heap[i], m_heap[parent]);
        place(i);
        place(parent);
        i = parent;
    }
}

void TimerSet::down(size_t i) {
    for (;;) {
        size_t l = 2 * i + 1, r = l + 1, least = i;
        if (l < m_heap.size() && before(l, least)) least = l;
        if (r < m_heap.size() && before(r, least)) least = r;
        if (least == i) return;
        std::swap(m_heap[i], m_heap[least]);
        place(i);
        place(least);
        i = least;
    }
}

void TimerSet::push(EngineTimer* t, int64_t key) {
    t->m_key.store(key);
    m_heap.push_back(t);
    place(m_heap.size() - 1);
    up(m_heap.size() - 1);
    t->m_queued.store(true);
}

void TimerSet::erase(EngineTimer* t) {
    size_t i = static_cast<size_t>(t->m_index);
    size_t last = m_heap.size() - 1;
    if (i != last) {
        m_heap[i] = m_heap[last];
        place(i);
    }
    m_heap.pop_back();
    if (i < m_heap.size()) {
        up(i);
        down(static_cast<size_t>(m_heap[i]->m_index));
    }
    t->m_index = -1;
    t->m_queued.store(false);
}

int TimerSet::openLocked() {
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        NMB_LOG(LOG_E) << "erro " << err << " ao criar timer do engine";
        return err;
    }
    // Edge-triggered and kept: each expiry wakes one worker.
    if (detail::epollCtl(m_recvFd, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLET, kTimerSetKey) != 0) {
        int err = errno;
        NMB_LOG(LOG_E) << "erro " << err << " ao registrar timer do engine";
        close(fd);
        return err;
    }
    m_fd.store(fd);
    return 0;
}

int TimerSet::program(bool fired) {
    if (m_heap.empty()) {
        if (fired) m_programmed = 0;
        return 0;
    }
    int64_t top = m_heap[0]->m_key.load();
    if (!fired && m_programmed != 0 && m_programmed <= top) return 0;
    struct itimerspec spec = {};
    spec.it_value.tv_sec = static_cast<time_t>(top / 1000000000LL);
    spec.it_value.tv_nsec = static_cast<long>(top % 1000000000LL);
    if (timerfd_settime(m_fd.load(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
        int err = errno;
        NMB_LOG(LOG_E) << "*** erro em timerfd_settime";
        m_programmed = 0;
        return err;
    }
    m_programmed = top;
    return 0;
}

int TimerSet::arm(EngineTimer* t, int64_t deadline, uint32_t messageId) {
    if (deadline <= 0) deadline = 1;
    // Disarmed before the read changes: an expiry that reads the old
    // deadline and then the new read's id sees the id change (see expire).
    t->m_deadline.store(0);
    t->m_messageId.store(messageId);
    t->m_deadline.store(deadline);
    // Queued under an earlier deadline: the expiry queues it again.
    if (t->m_queued.load() && t->m_key.load() <= deadline) return 0;
    CS__Guard_t g(m_lock);
    if (m_fd.load() < 0) {
        int err = openLocked();
        if (err != 0) {
            t->m_deadline.store(0);
            return err;
        }
    }
    if (!t->m_queued.load()) {
        push(t, deadline);
    } else if (t->m_key.load() > deadline) {
        t->m_key.store(deadline);
        up(static_cast<size_t>(t->m_index));
    }
    return program(false);
}

void TimerSet::remove(EngineTimer* t) {
    CS__Guard_t g(m_lock);
    t->m_deadline.store(0);
    if (t->m_queued.load()) erase(t);
}

void TimerSet::expire(DueTimers& due) {
    int fd = m_fd.load();
    if (fd >= 0) {
        uint64_t count;
        if (read(fd, &count, sizeof count) < 0) {
            // Nothing to read: another worker took this expiry.
        }
    }
    CS__Guard_t g(m_lock);
    const int64_t now = monotonicNs();
    while (!m_heap.empty() && m_heap[0]->m_key.load() <= now) {
        EngineTimer* t = m_heap[0];
        erase(t);
        const uint32_t id = t->m_messageId.load();
        int64_t d = t->m_deadline.load();
        if (d == 0) continue;  // disarmed
        if (d > now) {
            push(t, d);  // moved later
            continue;
        }
        if (!t->m_deadline.compare_exchange_strong(d, 0)) {
            // Armed again meanwhile.
            if (d != 0) push(t, d);
            continue;
        }
        if (t->m_messageId.load() != id) {
            // Armed again for another read while this looked: the deadline
            // taken may be that read's, and the id read before it the
            // former's. Nothing fires now: the deadline is put back (unless
            // the arming thread stored its own meanwhile) and the timer is
            // queued again under it, to be looked at once more.
            int64_t back = 0;
            if (t->m_deadline.compare_exchange_strong(back, d)) back = d;
            if (back != 0) push(t, back);
            continue;
        }
        // A read posted meanwhile armed it again: the read this firing was
        // for is over.
        int64_t again = t->m_deadline.load();
        if (again != 0) {
            push(t, again);
            continue;
        }
        if (t->m_kind == EngineTimer::RECEIVE)
            due.reads.push_back(id);
        else
            due.acceptRetry = true;
    }
    program(true);
}

size_t TimerSet::queued() {
    CS__Guard_t g(m_lock);
    return m_heap.size();
}

}  // namespace engine
}  // namespace nmb
