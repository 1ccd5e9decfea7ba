// The Windows build's lock types beside CS__Lock_t: slim reader/writer locks
// with their scoped guards, and the semaphore under a non-recursive
// CS__Lock_t.
//
// SRW locks are never recursive: a thread that takes one twice blocks for
// ever. They serve the locks that are never re-entered (the timer queue,
// the broker's statistics, the message pool, the context manager's id
// counter and a handle's state, message-list and socket locks). Those whose
// holder takes them again on some path stay recursive CS__Lock_t: a
// context's lock, the context pool's, the handle pool's and a message's.
//
// Re-entry check: a thread that takes again an SRWLock_t it holds (through
// lock, tryLock, lockShared or the guards over an SRWLock_t) is reported on
// standard error instead of blocking for ever. The second hold then counts
// as a nested one, given back by its own unlock, so the program goes on as
// with a recursive lock; only an exclusive take by a thread holding the
// lock shared cannot go on (the lock would have to be let go under the
// thread's readers) and ends the process after the line.
#pragma once

#include <atomic>

#include "nmb/base/platform.h"

// One SRW lock. An unlock by a thread that does not hold it (a free lock
// included) does nothing: the lock word alone cannot tell who holds the
// lock, so the exclusive holder's thread id is kept beside it and each
// thread keeps a short list of the locks it holds shared.
class SRWLock_t {
public:
    SRWLock_t() { InitializeSRWLock(&m_lock); }
    ~SRWLock_t() = default;  // SRW locks need no clean-up
    SRWLock_t(const SRWLock_t&) = delete;
    SRWLock_t& operator=(const SRWLock_t&) = delete;

    void lock() {
        DWORD me = GetCurrentThreadId();
        if (m_owner.load(std::memory_order_relaxed) == me) {
            reentered("lock");
            ++m_depth;
            return;
        }
        if (sharedHold(this)) sharedThenExclusive();
        AcquireSRWLockExclusive(&m_lock);
        m_owner.store(me, std::memory_order_relaxed);
    }
    // False when another thread holds the lock; a holder that tries again
    // is reported and refused, as the lock word answers.
    bool tryLock() {
        if (m_owner.load(std::memory_order_relaxed) == GetCurrentThreadId() || sharedHold(this)) {
            reentered("tryLock");
            return false;
        }
        if (!TryAcquireSRWLockExclusive(&m_lock)) return false;
        m_owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
        return true;
    }
    // False (and nothing done) when this thread does not hold the lock
    // exclusively.
    bool unlock() {
        if (m_owner.load(std::memory_order_relaxed) != GetCurrentThreadId()) return false;
        if (m_depth > 0) {
            --m_depth;
            return true;
        }
        m_owner.store(0, std::memory_order_relaxed);
        ReleaseSRWLockExclusive(&m_lock);
        return true;
    }
    // Shared mode (look-ups). The exclusive holder taking it shared holds
    // it once more, exclusively.
    void lockShared() {
        if (m_owner.load(std::memory_order_relaxed) == GetCurrentThreadId()) {
            reentered("lockShared");
            ++m_depth;
            return;
        }
        if (SharedHold* h = sharedHold(this)) {
            reentered("lockShared");
            ++h->depth;
            return;
        }
        AcquireSRWLockShared(&m_lock);
        addSharedHold(this);
    }
    // False (and nothing done) when this thread holds the lock in neither
    // mode.
    bool unlockShared() {
        if (m_owner.load(std::memory_order_relaxed) == GetCurrentThreadId()) return unlock();
        SharedHold* h = sharedHold(this);
        if (!h) return false;
        if (h->depth > 0) {
            --h->depth;
            return true;
        }
        h->lock = nullptr;
        ReleaseSRWLockShared(&m_lock);
        return true;
    }
    // SRW locks spin before they sleep by themselves: nothing to set (the
    // same call as CS__Lock_t's, for the locks that are either).
    void setSpin(unsigned) {}
    // The lock for the raw guards.
    SRWLOCK* native() { return &m_lock; }
    // True while some thread holds the lock, shared or exclusive.
    bool isHeld() const { return m_lock.Ptr != nullptr; }
    // Whether this thread holds the lock exclusively.
    bool heldByMe() const { return m_owner.load(std::memory_order_relaxed) == GetCurrentThreadId(); }

    // How many re-entries were reported in this process.
    static unsigned long reentries() { return s_reentries.load(); }

private:
    // A lock this thread holds shared, and its nested holds.
    struct SharedHold {
        const SRWLock_t* lock;
        unsigned depth;
    };
    // Locks held shared at once by one thread that are checked; more are
    // taken unchecked.
    static constexpr int kSharedHolds = 8;
    static SharedHold* sharedHold(const SRWLock_t* lock) {
        for (SharedHold& h : t_shared)
            if (h.lock == lock) return &h;
        return nullptr;
    }
    static void addSharedHold(const SRWLock_t* lock) {
        for (SharedHold& h : t_shared)
            if (!h.lock) {
                h = {lock, 0};
                return;
            }
    }
    // The report of a re-entry (nmb/base/windows/cs_lock.cpp).
    void reentered(const char* how);
    [[noreturn]] void sharedThenExclusive();

    SRWLOCK m_lock;
    // Thread id of the exclusive holder, 0 when none (no Windows thread
    // has id 0).
    std::atomic<DWORD> m_owner{0};
    // Nested holds of the exclusive holder after a reported re-entry.
    unsigned m_depth = 0;
    static inline thread_local SharedHold t_shared[kSharedHolds] = {};
    static inline std::atomic<unsigned long> s_reentries{0};
};

// Holds an SRW lock exclusively for its scope; a null lock guards nothing.
// Over an SRWLock_t it takes it through lock(), with the re-entry check.
class SRWLockGuard_t {
public:
    explicit SRWLockGuard_t(SRWLOCK* lock) : m_raw(lock) {
        if (m_raw) AcquireSRWLockExclusive(m_raw);
    }
    explicit SRWLockGuard_t(SRWLock_t& lock) : m_lock(&lock) { m_lock->lock(); }
    ~SRWLockGuard_t() {
        if (m_lock) m_lock->unlock();
        else if (m_raw) ReleaseSRWLockExclusive(m_raw);
    }
    SRWLockGuard_t(const SRWLockGuard_t&) = delete;
    SRWLockGuard_t& operator=(const SRWLockGuard_t&) = delete;

private:
    SRWLOCK* m_raw = nullptr;
    SRWLock_t* m_lock = nullptr;
};

// Holds an SRW lock in shared mode for its scope (look-ups); a null lock
// guards nothing. Over an SRWLock_t it takes it through lockShared(), with
// the re-entry check.
class SRWSharedLockGuard_t {
public:
    explicit SRWSharedLockGuard_t(SRWLOCK* lock) : m_raw(lock) {
        if (m_raw) AcquireSRWLockShared(m_raw);
    }
    explicit SRWSharedLockGuard_t(SRWLock_t& lock) : m_lock(&lock) { m_lock->lockShared(); }
    ~SRWSharedLockGuard_t() {
        if (m_lock) m_lock->unlockShared();
        else if (m_raw) ReleaseSRWLockShared(m_raw);
    }
    SRWSharedLockGuard_t(const SRWSharedLockGuard_t&) = delete;
    SRWSharedLockGuard_t& operator=(const SRWSharedLockGuard_t&) = delete;

private:
    SRWLOCK* m_raw = nullptr;
    SRWLock_t* m_lock = nullptr;
};

// A counting semaphore of this process, without a name, which any thread
// may release. lastError: 0 success, -1 time-out, -2 another wait result,
// else the system error.
class CS__LockSem_t {
public:
    // count places, all free; a negative count means 2147483647.
    explicit CS__LockSem_t(int count);
    ~CS__LockSem_t();
    CS__LockSem_t(const CS__LockSem_t&) = delete;
    CS__LockSem_t& operator=(const CS__LockSem_t&) = delete;

    // Closes a previous semaphore and makes a new one: 0 or the error.
    int open(int count);
    void close();
    // Takes one place: 0, -1 when ms passed first, -2 for another wait
    // result, else the system error.
    int wait(int ms);
    int wait();
    // Gives one place back: 0, or the error (ERROR_TOO_MANY_POSTS when
    // every place is free, not reported).
    int post();

    int lastError() const { return m_lastError.load(std::memory_order_relaxed); }
    HANDLE handle() const { return m_handle; }

private:
    int waitFor(DWORD ms);

    HANDLE m_handle = nullptr;
    std::atomic<int> m_lastError{0};
};
