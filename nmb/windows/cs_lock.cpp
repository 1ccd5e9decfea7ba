// CS__Lock_t of the Windows build (the twin of nmb/linux/cs_lock.cpp).
//
// A recursive lock is a critical section without debug information; a
// non-recursive one is an unnamed semaphore of one place, which any thread
// may release (the framework releases some such locks on another thread
// than the taker). The semaphore has no name: a name derived from the
// object's address would be shared by every process that loads the library
// at the same base, joining their locks across processes.
//
// Unlocking a lock that is free does nothing (a semaphore answers 298, too
// many posts, which is not reported). The test seam of the Linux form
// (Ops over pthread calls) has no meaning here and is ignored.
#include "nmb/cs_lock.h"

#include <cstdio>

void CS__Lock_t::setOpsForTest(const Ops*) {}

CS__Lock_t::CS__Lock_t(bool recursive) { init(recursive); }

CS__Lock_t::~CS__Lock_t() {
    if (!m_init) return;
    if (m_mutex.recursive) {
        DeleteCriticalSection(&m_mutex.cs);
    } else if (m_mutex.semaphore) {
        CloseHandle(m_mutex.semaphore);
    }
}

void CS__Lock_t::init(bool recursive) {
    if (m_init) this->~CS__Lock_t();
    m_mutex.recursive = recursive;
    m_mutex.semaphore = nullptr;
    if (recursive) {
        InitializeCriticalSectionEx(&m_mutex.cs, 0, CRITICAL_SECTION_NO_DEBUG_INFO);
    } else {
        m_mutex.semaphore = CreateSemaphoreA(nullptr, 1, 1, nullptr);
        if (!m_mutex.semaphore) std::fprintf(stderr, "Error: semaphore create: %lu\n", GetLastError());
    }
    m_init = true;
    m_count = 0;
}

void CS__Lock_t::lock() {
    if (m_mutex.recursive) {
        for (unsigned i = 0; i < m_spin; ++i) {
            if (TryEnterCriticalSection(&m_mutex.cs)) {
                ++m_count;
                return;
            }
            YieldProcessor();
        }
        EnterCriticalSection(&m_mutex.cs);
        ++m_count;
        return;
    }
    // A failed wait goes on as if the lock were held, as on Linux.
    if (m_mutex.semaphore && WaitForSingleObject(m_mutex.semaphore, INFINITE) != WAIT_OBJECT_0)
        std::fprintf(stderr, "Error: semaphore wait: %lu\n", GetLastError());
    ++m_count;
}

void CS__Lock_t::unlock() {
    if (m_mutex.recursive) {
        // Only the owner may leave a critical section: a count of 0 means
        // this thread does not hold it.
        if (m_count <= 0 || m_mutex.cs.OwningThread != reinterpret_cast<HANDLE>(static_cast<uintptr_t>(GetCurrentThreadId())))
            return;
        --m_count;
        LeaveCriticalSection(&m_mutex.cs);
        return;
    }
    if (m_count > 0) --m_count;
    if (m_mutex.semaphore && !ReleaseSemaphore(m_mutex.semaphore, 1, nullptr)) {
        DWORD e = GetLastError();
        if (e != ERROR_TOO_MANY_POSTS) {
            std::printf("ReleaseSemaphore error: %lu\n", e);
            std::fflush(stdout);
        }
    }
}

bool CS__Lock_t::tryLock() {
    bool ok = m_mutex.recursive ? TryEnterCriticalSection(&m_mutex.cs) != 0
                                : (m_mutex.semaphore && WaitForSingleObject(m_mutex.semaphore, 0) == WAIT_OBJECT_0);
    if (ok) ++m_count;
    return ok;
}
