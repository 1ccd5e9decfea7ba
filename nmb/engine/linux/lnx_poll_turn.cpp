#include "nmb/engine/linux/lnx_poll_turn.h"

#include <sched.h>

#include <chrono>

namespace nmb {
namespace engine {

int PollTurn::usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

void PollTurn::setRunCap(int cap) {
    std::lock_guard<std::mutex> g(m_lock);
    m_runCap = cap;
}

bool PollTurn::enter(const std::atomic<bool>& run, bool many, bool handling) {
    std::unique_lock<std::mutex> l(m_lock);
    if (handling) --m_handling;
    if (!run.load()) return false;
    if (m_promoted > 0) {
        // Another poller is wanted: this one answers, before any parked
        // worker wakes to.
        --m_promoted;
    } else if (m_polling != 0 && (!many || !roomToRun())) {
        if (!park(l, run)) return false;
    }
    ++m_polling;
    return true;
}

bool PollTurn::park(std::unique_lock<std::mutex>& l, const std::atomic<bool>& run) {
    ++m_parked;
    bool watching = false;
    uint64_t seen = 0;
    bool toPoll = false;
    for (;;) {
        if (!run.load()) break;
        if (m_promoted > 0) {
            --m_promoted;
            toPoll = true;
            break;
        }
        if (m_polling == 0 && !m_active) {
            // Nobody polls and no watch is kept (the last poller left for
            // good, or the pool starts): this one polls.
            toPoll = true;
            break;
        }
        if (!watching && !m_watched && m_active) {
            watching = true;
            m_watched = true;
            m_watchWanted = false;
            seen = m_rounds;
        }
        if (!watching) {
            ++m_sleepers;
            m_sleep.wait(l);
            --m_sleepers;
            m_watchWanted = false;
            continue;
        }
        m_watch.wait_for(l, std::chrono::nanoseconds(m_stallNs.load()));
        if (m_promoted > 0 || !run.load()) continue;
        if (m_rounds != seen) {
            seen = m_rounds;
            continue;
        }
        if (m_polling == 0) {
            // No wait came back for a whole interval and nobody waits: the
            // workers are all held in handlers. This one polls.
            toPoll = true;
            break;
        }
        // A poller waited a whole interval for nothing: the pool is idle,
        // and the watch ends until a wait brings events again.
        m_active = false;
        m_watched = false;
        watching = false;
    }
    if (watching) m_watched = false;
    --m_parked;
    return toPoll;
}

void PollTurn::promoteOne() {
    ++m_promoted;
    if (m_sleepers > 0)
        m_sleep.notify_one();
    else
        m_watch.notify_one();
}

void PollTurn::left(int events) {
    std::lock_guard<std::mutex> g(m_lock);
    --m_polling;
    ++m_handling;
    ++m_rounds;
    if (events <= 0) return;
    m_active = true;
    if (m_polling != 0 || m_parked == m_promoted) return;
    if (events > 1) {
        if (!roomToRun()) return;
        // More work than this worker: another polls while it handles it.
        if (m_promoted == 0) promoteOne();
    } else if (!m_watched && !m_watchWanted && m_sleepers > 0) {
        // Nobody polls and nobody watches (the pool wakes from idle): a
        // parked worker takes the watch.
        m_watchWanted = true;
        m_sleep.notify_one();
    }
}

void PollTurn::handOver(bool running) {
    std::lock_guard<std::mutex> g(m_lock);
    if (running) --m_handling;
    if (m_polling == 0 && m_promoted == 0 && m_parked > 0) promoteOne();
}

void PollTurn::wakeAll() {
    std::lock_guard<std::mutex> g(m_lock);
    m_sleep.notify_all();
    m_watch.notify_all();
}

PollTurn::State PollTurn::state() {
    std::lock_guard<std::mutex> g(m_lock);
    return State{m_polling, m_parked, m_watched, m_promoted, m_handling, m_rounds};
}

}  // namespace engine
}  // namespace nmb
