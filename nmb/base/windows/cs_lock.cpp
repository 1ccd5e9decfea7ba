// CS__Lock_t of the Windows build (the twin of nmb/base/linux/cs_lock.cpp), and
// CS__LockSem_t.
//
// A recursive lock is a critical section without debug information; a
// non-recursive one is a CS__LockSem_t of one place, which any thread may
// release (the framework releases some such locks on another thread than
// the taker). The semaphore has no name: a name derived from the object's
// address would be shared by every process that loads the library at the
// same base, joining their locks across processes.
//
// Unlocking a lock that is free does nothing (a semaphore answers 298, too
// many posts, which is not reported). The test seam of the Linux form
// (Ops over pthread calls) has no meaning here and is ignored.
#include "nmb/base/cs_lock.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "nmb/base/windows/srw_lock.h"

// --- SRWLock_t ---------------------------------------------------------------

void SRWLock_t::reentered(const char* how) {
    s_reentries.fetch_add(1);
    std::fprintf(stderr, "SRW lock %p taken again by the thread that holds it (%s, thread %lu)\n",
                 static_cast<void*>(this), how, static_cast<unsigned long>(GetCurrentThreadId()));
    std::fflush(stderr);
}

void SRWLock_t::sharedThenExclusive() {
    reentered("lock while holding it shared");
    std::abort();
}

// --- CS__LockSem_t ----------------------------------------------------------

CS__LockSem_t::CS__LockSem_t(int count) { open(count); }

CS__LockSem_t::~CS__LockSem_t() { close(); }

void CS__LockSem_t::close() {
    if (!m_handle) return;
    if (!CloseHandle(m_handle)) {
        DWORD e = GetLastError();
        if (e != 0) std::fprintf(stderr, "@@@ Deletando SEM close: %10p ret: %d\n", m_handle, static_cast<int>(e));
    }
    m_handle = nullptr;
}

int CS__LockSem_t::open(int count) {
    close();
    if (count < 0) count = INT_MAX;
    m_handle = CreateSemaphoreA(nullptr, count, count, nullptr);
    if (!m_handle) {
        int e = static_cast<int>(GetLastError());
        m_lastError = e;
        std::fprintf(stderr, "Error: semaphore create: %d\n", e);
        return e;
    }
    m_lastError = 0;
    return 0;
}

int CS__LockSem_t::waitFor(DWORD ms) {
    int r;
    switch (WaitForSingleObject(m_handle, ms)) {
    case WAIT_OBJECT_0: r = 0; break;
    case WAIT_TIMEOUT: r = -1; break;
    case WAIT_FAILED: r = static_cast<int>(GetLastError()); break;
    default: r = -2; break;
    }
    m_lastError = r;
    return r;
}

int CS__LockSem_t::wait(int ms) { return waitFor(ms < 0 ? INFINITE : static_cast<DWORD>(ms)); }

int CS__LockSem_t::wait() { return waitFor(INFINITE); }

int CS__LockSem_t::post() {
    if (ReleaseSemaphore(m_handle, 1, nullptr)) {
        m_lastError = 0;
        return 0;
    }
    int e = static_cast<int>(GetLastError());
    m_lastError = e;
    if (e != ERROR_TOO_MANY_POSTS) {
        std::printf("ReleaseSemaphore error: %d\n", e);
        std::fflush(stdout);
    }
    return e;
}

// --- CS__Lock_t -------------------------------------------------------------

void CS__Lock_t::setOpsForTest(const Ops*) {}

CS__Lock_t::CS__Lock_t(bool recursive) { init(recursive); }

CS__Lock_t::~CS__Lock_t() {
    if (!m_init) return;
    if (m_mutex.sem) {
        delete m_mutex.sem;
        m_mutex.sem = nullptr;
    } else {
        DeleteCriticalSection(&m_mutex.cs);
    }
}

void CS__Lock_t::init(bool recursive) {
    if (m_init) this->~CS__Lock_t();
    m_mutex.recursive = recursive;
    m_mutex.sem = nullptr;
    if (recursive) {
        InitializeCriticalSectionEx(&m_mutex.cs, 0, CRITICAL_SECTION_NO_DEBUG_INFO);
    } else {
        ZeroMemory(&m_mutex.cs, sizeof m_mutex.cs);
        m_mutex.sem = new CS__LockSem_t(1);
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
    if (m_mutex.sem->handle()) {
        int r = m_mutex.sem->wait();
        if (r != 0) std::fprintf(stderr, "Error: semaphore wait: %d\n", r);
    }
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
    if (m_mutex.sem->handle()) m_mutex.sem->post();
}

bool CS__Lock_t::tryLock() {
    bool ok = m_mutex.recursive ? TryEnterCriticalSection(&m_mutex.cs) != 0
                                : (m_mutex.sem->handle() && m_mutex.sem->wait(0) == 0);
    if (ok) ++m_count;
    return ok;
}
