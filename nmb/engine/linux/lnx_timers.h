// The engine's timers: one set per pool, a min-heap by deadline under one
// lock, served by a single timerfd in the pool's receive set (data word
// kTimerSetKey). Receive timers and the pool's accept retry live in it; no
// timer owns a descriptor, so a burst of connections with receive timers
// leaves none behind.
//
// Setting, moving or disarming a timer stores its deadline (a monotonic
// time in nanoseconds, 0 when disarmed): a few instructions, no lock in the
// common case and no system call. The heap keeps each queued timer under
// the deadline it was queued with (m_key); a timer moved later stays where
// it is. When the earliest key comes, the worker that takes the timerfd's
// event (expire) looks at the deadline the timer holds then: disarmed, it
// leaves the heap; later, it is queued again under it; due, it fires. The
// timerfd is programmed only when the earliest key moves earlier, and after
// an expiry for the next one.
//
// Arming without the lock and taking a timer out under it meet on two
// sequentially consistent atomics: the arming thread stores the deadline
// and then reads m_queued; expire clears m_queued and then reads the
// deadline. At least one of them sees the other's store, so a timer armed
// while expire takes it out is either seen by expire (queued again) or
// queued by its arming thread (the slow path, under the lock).
//
// A timer armed again for another read while expire looks at it could pair
// the former read's deadline with the new read's id, and fire that read at
// once. So arming disarms first, then stores the id, then the deadline, and
// expire reads the id, then the deadline, takes the deadline, and reads the
// id again: when it changed, nothing fires and the timer is queued again.
//
// A receive timer fires with the id of the read it guards: the read is
// claimed from the message pool by that id (a read completed or released
// meanwhile is not found and the timer's firing is dropped), so expire
// hands out ids, never pointers to timers.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "nmb/base/cs_lock.h"

namespace nmb {
namespace engine {

class TimerSet;

struct EngineTimer {
    enum Kind : uint8_t { RECEIVE = 0, ACCEPT_RETRY = 1 };
    explicit EngineTimer(Kind kind) : m_kind(kind) {}
    EngineTimer(const EngineTimer&) = delete;
    EngineTimer& operator=(const EngineTimer&) = delete;

    const Kind m_kind;
    // The time it fires at (monotonic nanoseconds), 0 when disarmed.
    std::atomic<int64_t> m_deadline{0};
    // The read it guards (a receive timer); stored before the deadline.
    std::atomic<uint32_t> m_messageId{0};
    // In the heap, and under which deadline; changed under the set's lock.
    std::atomic<bool> m_queued{false};
    std::atomic<int64_t> m_key{0};
    int m_index = -1;  // slot in the heap, under the set's lock
    // The set the timer was last armed in (a receive timer follows its
    // handle's pool); written by the timer's owner only.
    TimerSet* m_set = nullptr;
    // A receive timer's length in nanoseconds (set when configured).
    int64_t m_length = 0;
};

// What an expiry found due.
struct DueTimers {
    std::vector<uint32_t> reads;  // ids of the reads whose timers fired
    bool acceptRetry = false;
};

class TimerSet {
public:
    TimerSet() = default;
    ~TimerSet();
    TimerSet(const TimerSet&) = delete;
    TimerSet& operator=(const TimerSet&) = delete;

    // The epoll set whose workers serve the timers (the timerfd is made and
    // registered on first use).
    void attach(int recvFd) { m_recvFd = recvFd; }
    // Arms the timer to fire at the deadline (for the read of messageId);
    // 0 or an error number (the timerfd could not be made or programmed).
    int arm(EngineTimer* t, int64_t deadline, uint32_t messageId = 0);
    // Disarms the timer; its entry leaves the heap when its key comes.
    static void disarm(EngineTimer* t) { t->m_deadline.store(0); }
    // Disarms the timer and takes it out of the heap now (a timer about to
    // be destroyed, or moving to another set).
    void remove(EngineTimer* t);
    // Run by the worker woken by the timerfd: drains it, takes the due
    // timers out (ids into `due`) and programs the timerfd for the next.
    void expire(DueTimers& due);

    // How many timers are queued (for tests and reports).
    size_t queued();
    // The timerfd, -1 until the first timer was armed.
    int fd() const { return m_fd.load(); }

private:
    bool before(size_t a, size_t b) const { return m_heap[a]->m_key.load() < m_heap[b]->m_key.load(); }
    void place(size_t i) { m_heap[i]->m_index = static_cast<int>(i); }
    void up(size_t i);
    void down(size_t i);
    void push(EngineTimer* t, int64_t key);
    void erase(EngineTimer* t);
    // Programs the timerfd for the earliest key when it is earlier than what
    // it holds; 0 or an error number. Under the lock.
    int program(bool fired);
    int openLocked();

    CS__Lock_t m_lock{false};
    std::vector<EngineTimer*> m_heap;
    std::atomic<int> m_fd{-1};
    int m_recvFd = -1;
    int64_t m_programmed = 0;  // the timerfd's deadline, 0 when unset or past
};

// The engine's clock (monotonic nanoseconds).
int64_t monotonicNs();

}  // namespace engine
}  // namespace nmb
