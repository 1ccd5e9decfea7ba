// The Windows build's lock types beside CS__Lock_t: slim reader/writer locks
// with their scoped guards, and the semaphore under a non-recursive
// CS__Lock_t.
//
// SRW locks are never recursive: a thread that takes one twice blocks for
// ever. They serve the locks that are never re-entered (the timer queue,
// the broker's statistics); the locks of contexts, handles, pools and
// managers are re-entered by their owners and stay recursive CS__Lock_t.
#pragma once

#include <atomic>

#include "nmb/platform.h"

// One SRW lock held exclusively. An unlock by a thread that does not hold
// it (a free lock included) does nothing: the lock word alone cannot tell
// who holds the lock, so the holder's thread id is kept beside it.
class SRWLock_t {
public:
    SRWLock_t() { InitializeSRWLock(&m_lock); }
    ~SRWLock_t() = default;  // SRW locks need no clean-up
    SRWLock_t(const SRWLock_t&) = delete;
    SRWLock_t& operator=(const SRWLock_t&) = delete;

    void lock() {
        AcquireSRWLockExclusive(&m_lock);
        m_owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
    }
    bool tryLock() {
        if (!TryAcquireSRWLockExclusive(&m_lock)) return false;
        m_owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
        return true;
    }
    // False (and nothing done) when this thread does not hold the lock.
    bool unlock() {
        if (m_owner.load(std::memory_order_relaxed) != GetCurrentThreadId()) return false;
        m_owner.store(0, std::memory_order_relaxed);
        ReleaseSRWLockExclusive(&m_lock);
        return true;
    }
    // The lock for the guards (shared look-ups take it through
    // SRWSharedLockGuard_t).
    SRWLOCK* native() { return &m_lock; }
    // True while some thread holds the lock, shared or exclusive.
    bool isHeld() const { return m_lock.Ptr != nullptr; }

private:
    SRWLOCK m_lock;
    // Thread id of the exclusive holder, 0 when none (no Windows thread
    // has id 0).
    std::atomic<DWORD> m_owner{0};
};

// Holds an SRW lock exclusively for its scope; a null lock guards nothing.
class SRWLockGuard_t {
public:
    explicit SRWLockGuard_t(SRWLOCK* lock) : m_lock(lock) {
        if (m_lock) AcquireSRWLockExclusive(m_lock);
    }
    ~SRWLockGuard_t() {
        if (m_lock) ReleaseSRWLockExclusive(m_lock);
    }
    SRWLockGuard_t(const SRWLockGuard_t&) = delete;
    SRWLockGuard_t& operator=(const SRWLockGuard_t&) = delete;

private:
    SRWLOCK* m_lock;
};

// Holds an SRW lock in shared mode for its scope (look-ups); a null lock
// guards nothing.
class SRWSharedLockGuard_t {
public:
    explicit SRWSharedLockGuard_t(SRWLOCK* lock) : m_lock(lock) {
        if (m_lock) AcquireSRWLockShared(m_lock);
    }
    ~SRWSharedLockGuard_t() {
        if (m_lock) ReleaseSRWLockShared(m_lock);
    }
    SRWSharedLockGuard_t(const SRWSharedLockGuard_t&) = delete;
    SRWSharedLockGuard_t& operator=(const SRWSharedLockGuard_t&) = delete;

private:
    SRWLOCK* m_lock;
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
